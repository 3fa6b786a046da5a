// Relay port pool: taking, giving back, and strangers at idle ports.
#include "center/RelayPortPool.h"

#include "platform/net/AsyncSocket.h"

#include <QRandomGenerator>

#include <cerrno>

namespace {
// Only one connection is ever wanted per session; a few more wait to be told apart from it.
constexpr int kListenBacklog = 4;
// Strangers closed in one wake-up of an idle port.
constexpr int kStrangersPerWake = 16;
} // namespace

RelayPortPool::RelayPortPool(const RelayPortRange& range,
                             std::function<SocketAddress(quint16)> addressFor, int maxIdle)
    : m_range(range), m_addressFor(std::move(addressFor)), m_maxIdle(size_t(qMax(0, maxIdle))) {}

RelayPortPool::~RelayPortPool() = default;

RelayPortPool::Port RelayPortPool::take(int* error) {
    if (m_idle.empty())
        return open(error);
    const size_t pick = QRandomGenerator::global()->bounded(quint32(m_idle.size()));
    std::swap(m_idle[pick], m_idle.back());
    Port port = std::move(m_idle.back());
    m_idle.pop_back();
    port.socket->setListener(nullptr);
    return port;
}

void RelayPortPool::give(Port port) {
    if (!port.socket || !port.socket->isOpen() || m_idle.size() >= m_maxIdle)
        return; // closed as it goes out of scope
    // Its last owner took a connection, which re-armed the announcement: one still waiting
    // is announced to the pool.
    port.socket->setListener(this);
    m_idle.push_back(std::move(port));
}

RelayPortPool::Port RelayPortPool::open(int* error) {
    Port port;
    port.socket = std::make_unique<ListenSocket>();
    // The legs' keepalive, inherited by each accepted leg instead of set on it.
    port.socket->setStandardKeepAlive();
    quint16 p = 0;
    *error = 0;
    for (int tried = 0; tried < m_range.triesPerPick(); ++tried) {
        p = m_range.next(p);
        if (port.socket->open(m_addressFor(p), kListenBacklog)) {
            port.number = p;
            return port;
        }
        *error = port.socket->lastError();
        if (*error != EADDRINUSE)
            break;
    }
    port.socket.reset();
    return port;
}

void RelayPortPool::notifyOnAcceptReady(ListenSocket* socket) {
    for (int i = 0; i < kStrangersPerWake; ++i) {
        AsyncSocket stranger;
        if (!socket->accept(stranger))
            return;
        stranger.ShutDown(AsyncSocket::Both);
        stranger.Close();
    }
}
