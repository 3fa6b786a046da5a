// A listening port that answers no connect: its accept queue is full (backlog 0 and one
// connection that is never accepted), so the kernel drops the SYNs of every later connect, as
// it does for a host that went away. Owns the listener and the connection that fills it.
#pragma once

#include "platform/net/AsyncSocket.h"
#include "platform/net/SocketAddress.h"

#include <QTcpSocket>

class SilentListener {
public:
    // On 127.0.0.1 at an ephemeral port, or at `address` (e.g. 127.0.0.2:port).
    explicit SilentListener(const SocketAddress& address = SocketAddress::loopbackV4(0));

    // True when the port listens and its queue is full.
    bool isSilent() const { return m_silent; }
    SocketAddress address() const { return m_listener.localAddress(); }
    quint16 port() const { return m_listener.localAddress().port(); }

private:
    AsyncSocket m_listener;
    QTcpSocket m_filler;
    bool m_silent = false;
};
