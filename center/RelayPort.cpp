// Relay port: bind, listen, and the one-connection, right-address rule.
#include "center/RelayPort.h"

#include "relay/CTcpSockStream.h"

namespace {
// Connections a port takes in one wake-up: strangers are closed, the expected one ends it.
constexpr int kAcceptsPerWake = 16;
// Only one connection is ever wanted; a few more wait to be told apart from it.
constexpr int kListenBacklog = 4;
} // namespace

RelayPort::RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer)
    : m_listener(listener), m_index(index), m_expected(expectedPeer), m_socket(this) {
    // The legs' keepalive, inherited by the accepted leg instead of set on it.
    m_socket.setStandardKeepAlive();
}

RelayPort::~RelayPort() {
    close();
}

bool RelayPort::open(const SocketAddress& address, int* error) {
    if (!m_socket.open(address, kListenBacklog)) {
        *error = m_socket.lastError();
        return false;
    }
    m_port = m_socket.port();
    return true;
}

void RelayPort::close() {
    m_socket.setListener(nullptr);
    m_socket.close();
}

void RelayPort::notifyOnAcceptReady(ListenSocket*) {
    for (int i = 0; i < kAcceptsPerWake && m_socket.isOpen(); ++i) {
        auto leg = std::make_unique<CTcpSockStream>();
        if (!m_socket.accept(*leg))
            return; // nobody else waiting; the next one is announced
        const SocketAddress from = leg->peerAddress();
        if (!from.isValid())
            continue; // reset before it was taken: not a leg, and nobody to blame
        if (!from.sameHost(m_expected)) {
            leg->ShutDown(AsyncSocket::Both);
            leg->Close();
            m_listener->notifyOnRelayRefused(this, from);
            continue;
        }
        close();
        m_listener->notifyOnRelayLeg(this, std::move(leg)); // may delete this: last statement
        return;
    }
}
