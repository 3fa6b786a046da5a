// Resolves a Center host name off the event-loop thread and hands the addresses back on it.
// Owns one lookup at a time; destroying or restarting it drops the answer of the old lookup.
#pragma once

#include "platform/net/SocketAddress.h"

#include <QObject>

#include <functional>
#include <memory>

class HostResolver {
public:
    // error: 0, a getaddrinfo code (negative) or errno; addresses empty on failure.
    using Callback = std::function<void(const QList<SocketAddress>& addresses, int error)>;

    HostResolver();
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // A numeric host is answered at once, inside this call; a name is looked up on a worker
    // thread and answered later from the event loop.
    void start(const QString& host, quint16 port, Callback callback);
    void cancel();

    static QString errorText(int error);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<QObject> m_receiver;
};
