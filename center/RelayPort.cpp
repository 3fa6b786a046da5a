// Relay port: the one-connection, right-address rule.
#include "center/RelayPort.h"

#include "relay/CTcpSockStream.h"

namespace {
// Connections a port takes in one wake-up: strangers are closed, the expected one ends it.
constexpr int kAcceptsPerWake = 16;
} // namespace

RelayPort::RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer,
                     RelayPortPool* pool)
    : m_listener(listener), m_index(index), m_expected(expectedPeer), m_pool(pool) {}

RelayPort::~RelayPort() {
    close();
}

bool RelayPort::open(int* error) {
    m_port = m_pool->take(error);
    if (!m_port.socket)
        return false;
    m_port.socket->setListener(this);
    return true;
}

void RelayPort::close() {
    if (!m_port.socket)
        return;
    m_port.socket->setListener(nullptr);
    if (m_tookLeg)
        m_pool->give(std::move(m_port));
    m_port = {}; // closes a socket that did not go back
}

void RelayPort::notifyOnAcceptReady(ListenSocket* socket) {
    for (int i = 0; i < kAcceptsPerWake && m_port.socket; ++i) {
        auto leg = std::make_unique<CTcpSockStream>();
        if (!socket->accept(*leg))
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
        m_tookLeg = true;
        close();
        m_listener->notifyOnRelayLeg(this, std::move(leg)); // may delete this: last statement
        return;
    }
}
