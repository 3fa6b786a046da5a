// A listening TCP socket: opened, bound and listening in one call, announcing waiting
// connections through the shared epoll set and handing each one over as a non-blocking socket.
// Owns its descriptor; does not own its listener.
//
// Every place that listens goes through open(), so an IPv6 wildcard takes IPv4 peers too and a
// restarted listener gets its port back from connections in TIME_WAIT the same way everywhere.
#pragma once

#include "platform/net/AsyncSocket.h"
#include "platform/net/ListenSocketListener.h"

#include <limits>

class ListenSocket : private AsyncSocket {
public:
    // The step open() stopped at.
    enum class Step { None, Open, Options, Bind, Listen };

    // As many waiting connections as the system allows (it caps a backlog at
    // net.core.somaxconn), for a port where a burst of clients must not lose SYNs.
    static constexpr int kLargestBacklog = std::numeric_limits<int>::max();

    explicit ListenSocket(ListenSocketListener* listener = nullptr);
    ~ListenSocket() override;

    // Opens a socket of the address's family, turns IPV6_V6ONLY off on an IPv6 one, sets
    // SO_REUSEADDR (before the bind: on Linux it has no effect afterwards), binds to `address`
    // (its port 0 = ephemeral) and listens with `backlog`. False when a step failed: the socket
    // is closed again, lastError() holds the errno and failedStep() the step.
    bool open(const SocketAddress& address, int backlog);
    // Keepalive for the connections it accepts (see AsyncSocket::SetKeepAlive): set once here,
    // inherited by each, instead of five system calls per accepted connection. Call before
    // open() or while open.
    bool setKeepAlive(int idleSeconds, int intervalSeconds, int count) {
        return SetKeepAlive(idleSeconds, intervalSeconds, count);
    }
    bool setStandardKeepAlive() { return SetStandardKeepAlive(); }
    // Connections are handed over only once their first bytes have arrived (or, for one that
    // stays silent, after about `seconds`): for a protocol whose client speaks first, so that
    // a crowd of silent connections waits in the kernel instead of filling the queue of those
    // ready to be taken. Call while open.
    bool setDeferAccept(int seconds);
    // Takes the oldest waiting connection into `into` (which must not be open) as a connected
    // non-blocking socket, and re-arms the announcement of the next one. False with lastError()
    // "would block" when nobody is waiting (see AsyncSocket::Accept for running out of
    // descriptors).
    bool accept(AsyncSocket& into);
    // Stops listening; connections still waiting are refused by the system. Nothing is
    // announced afterwards.
    void close();

    void setListener(ListenSocketListener* listener) { m_listener = listener; }
    bool isOpen() const { return AsyncSocket::isOpen(); }
    int lastError() const { return AsyncSocket::lastError(); }
    Step failedStep() const { return m_failedStep; }
    SocketAddress localAddress() const { return AsyncSocket::localAddress(); }
    int descriptor() const { return AsyncSocket::descriptor(); }
    // The bound port (the one the system chose for port 0); 0 while closed.
    quint16 port() const { return isOpen() ? localAddress().port() : 0; }

private:
    void OnAccept(int errorCode) override;
    bool failAt(Step step);

    ListenSocketListener* m_listener;
    Step m_failedStep = Step::None;
};
