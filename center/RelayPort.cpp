// Relay port: bind, listen, and the one-connection, right-address rule.
#include "center/RelayPort.h"

#include <QString>

namespace {
// Connections a port takes in one wake-up: strangers are closed, the expected one ends it.
constexpr int kAcceptsPerWake = 16;
} // namespace

RelayPort::RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer)
    : m_listener(listener), m_index(index), m_expected(expectedPeer) {
    m_socket.kind = QStringLiteral("RelayPort");
    m_socket.index = index;
    m_socket.parent = this;
}

RelayPort::~RelayPort() {
    close();
}

bool RelayPort::open(const SocketAddress& address, int* error) {
    const bool ok = m_socket.Open(address.family()) &&
                    (address.addressBytes().size() != 16 || m_socket.SetV6Only(false)) &&
                    m_socket.SetReuseAddress() && m_socket.Bind(address) && m_socket.Listen(4);
    if (!ok) {
        *error = m_socket.lastError();
        m_socket.Close();
        return false;
    }
    m_port = m_socket.localAddress().port();
    return true;
}

void RelayPort::close() {
    m_socket.parent = nullptr;
    m_socket.Close();
}

void RelayPort::notifyOnAccept(int, QString) {
    for (int i = 0; i < kAcceptsPerWake && m_socket.isOpen(); ++i) {
        auto leg = std::make_unique<CTcpSockStream>();
        if (!m_socket.Accept(*leg))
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
