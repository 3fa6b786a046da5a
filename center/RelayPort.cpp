// Relay port: the one-connection, right-address rule.
#include "center/RelayPort.h"

#include "center/CenterTls.h"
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
    for (Handshake& h : m_handshakes) {
        h.leg->parent = nullptr;
        h.leg->Abort();
    }
    m_handshakes.clear();
    if (!m_port.socket)
        return;
    m_port.socket->setListener(nullptr);
    if (m_tookLeg)
        m_pool->give(std::move(m_port));
    m_port = {}; // closes a socket that did not go back
}

void RelayPort::requireTls(CenterTls* tls, const QString& nodeName) {
    m_tls = tls;
    m_nodeName = nodeName;
}

void RelayPort::notifyOnAcceptReady(ListenSocket* socket) {
    m_finished.clear(); // refused legs whose notifications have long returned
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
            m_listener->notifyOnRelayRefused(this, from, QStringLiteral("address"));
            continue;
        }
        if (m_tls) {
            startHandshake(std::move(leg), from);
            continue;
        }
        m_tookLeg = true;
        close();
        m_listener->notifyOnRelayLeg(this, std::move(leg)); // may delete this: last statement
        return;
    }
}

void RelayPort::startHandshake(std::unique_ptr<CTcpSockStream> leg, const SocketAddress& from) {
    if (int(m_handshakes.size()) >= kMaxHandshakes) {
        leg->Abort();
        m_listener->notifyOnRelayRefused(this, from, QStringLiteral("too many TLS handshakes"));
        return;
    }
    leg->index = m_nextHandshake++;
    leg->parent = this;
    if (!leg->startServer(m_tls->context(), TlsSocket::Admit::TlsOnly)) {
        leg->Abort();
        m_listener->notifyOnRelayRefused(this, from, leg->errorText());
        return;
    }
    m_handshakes.push_back({std::move(leg), from});
}

RelayPort::Handshake RelayPort::takeHandshake(int index) {
    for (auto it = m_handshakes.begin(); it != m_handshakes.end(); ++it) {
        if (it->leg->index != index)
            continue;
        Handshake h = std::move(*it);
        m_handshakes.erase(it);
        h.leg->parent = nullptr;
        return h;
    }
    return {};
}

void RelayPort::notifyOnConnect(int index, QString) {
    auto [leg, from] = takeHandshake(index);
    if (!leg)
        return;
    if (leg->peerCommonName() != m_nodeName) {
        const QString reason = QStringLiteral("TLS certificate is for \"%1\", not %2")
                                   .arg(leg->peerCommonName(), m_nodeName);
        leg->Abort();
        m_finished.push_back(std::move(leg)); // this runs inside the leg's own notification
        m_listener->notifyOnRelayRefused(this, from, reason);
        return;
    }
    leg->index = m_index;
    m_tookLeg = true;
    close();
    // The leg is the listener's from here; this runs inside its notification, which touches
    // nothing of it afterwards.
    m_listener->notifyOnRelayLeg(this, std::move(leg)); // may delete this: last statement
}

void RelayPort::notifyOnClose(int index, QString) {
    refuseHandshake(index, QStringLiteral("closed during the TLS handshake"));
}

void RelayPort::notifyOnError(int index, QString, int) {
    auto [leg, from] = takeHandshake(index);
    if (!leg)
        return;
    const QString reason = leg->errorText();
    m_finished.push_back(std::move(leg)); // this runs inside the leg's own notification
    m_listener->notifyOnRelayRefused(this, from, QStringLiteral("TLS: %1").arg(reason));
}

void RelayPort::refuseHandshake(int index, const QString& reason) {
    auto [leg, from] = takeHandshake(index);
    if (!leg)
        return;
    leg->Abort();
    m_finished.push_back(std::move(leg)); // this runs inside the leg's own notification
    m_listener->notifyOnRelayRefused(this, from, reason);
}
