// Non-blocking TCP socket on the shared epoll set: readiness bookkeeping and the notification
// rules.
#include "platform/net/AsyncSocket.h"

#include "platform/base/Trace.h"
#include "platform/net/RelayPipe.h"
#include "platform/net/SocketLingerer.h"

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One descriptor held back for the moment accept() finds none left: given up for an instant,
// it lets a listener take the waiting client off its backlog and close it, so that client is
// refused at once instead of waiting in the backlog while it is announced again and again.
int g_reserveFd = -1;

void holdReserve() {
    if (g_reserveFd < 0)
        g_reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts the oldest waiting client on `listenFd` and closes it. True when a client was
// refused or nobody waits any more; false when even the reserve could not make room.
bool refuseWaitingClient(int listenFd) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && g_reserveFd >= 0) {
        ::close(g_reserveFd);
        g_reserveFd = -1;
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const bool done = fd >= 0 || !AsyncSocket::isShortage(errno);
    if (fd >= 0)
        ::close(fd);
    holdReserve();
    return done;
}

void traceShortage(const char* where, int error) {
    Trace::write("Error:AsyncSocket::%s() descriptors ran out err=%d\n", where, error);
}

} // namespace

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
    for (Delivery* d = m_delivery; d; d = d->outer)
        d->alive = false;
    closeDescriptor();
}

bool AsyncSocket::isWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

bool AsyncSocket::isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool AsyncSocket::fail(int error) {
    m_lastError = error;
    return false;
}

void AsyncSocket::adopt(int fd, Phase phase, bool keepAliveSet) {
    closeDescriptor();
    m_fd = fd;
    m_phase = phase;
    m_readArmed = phase == Phase::Connected;
    m_writeArmed = false;
    m_closeAnnounced = false;
    m_peerEnded = false;
    m_sendShut = false;
    m_urgentBroken = false;
    m_acceptResting = false;
    m_acceptRest.reset();
    m_hangupParked = false;
    m_watchHangup = false;
    m_hangupAnnounced = false;
    if (phase != Phase::Idle && m_keepAlive.idleSeconds > 0 && !keepAliveSet)
        applyKeepAlive();
    ReadinessSet::watch(m_watch, fd, this, &AsyncSocket::ready);
    updateWatchers();
}

void AsyncSocket::closeDescriptor() {
    // Out of the set before the number can be reused; events already fetched for it are
    // dropped by the set.
    ReadinessSet::unwatch(m_watch);
    m_acceptRest.reset(); // closing or reopening the socket cancels a rest
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_phase = Phase::Idle;
    m_readArmed = m_writeArmed = false;
}

bool AsyncSocket::wantsRead() const {
    if (m_phase == Phase::Listening)
        return m_readArmed && !m_acceptResting;
    return m_phase == Phase::Connected && m_readArmed && !m_readPaused && !m_closeAnnounced;
}

bool AsyncSocket::wantsWrite() const {
    return m_phase == Phase::Connecting || (m_phase == Phase::Connected && m_writeArmed);
}

bool AsyncSocket::wantsUrgent() const {
    return m_phase == Phase::Connected && !m_closeAnnounced && !m_urgentBroken && !m_hangupParked;
}

void AsyncSocket::updateWatchers() {
    if (m_fd < 0)
        return;
    uint32_t events = 0;
    if (wantsRead())
        events |= EPOLLIN | EPOLLRDHUP;
    if (wantsWrite())
        events |= EPOLLOUT;
    if (wantsUrgent())
        events |= EPOLLPRI;
    if (wantsHangup())
        events |= EPOLLRDHUP;
    ReadinessSet::setInterest(m_watch, events);
}

bool AsyncSocket::wantsHangup() const {
    return m_watchHangup && !m_hangupAnnounced && m_phase == Phase::Connected &&
           !m_closeAnnounced && !wantsRead();
}

void AsyncSocket::watchHangup(bool on) {
    m_watchHangup = on;
    updateWatchers();
}

// The set hands back the pointer adopt() gave it. Not seen by UBSan's vptr check, which would
// open a pipe to look at a type it has not met yet and, when descriptors have run out (which
// sockets must survive), report the socket as an invalid object.
__attribute__((no_sanitize("vptr"))) void AsyncSocket::ready(void* self, uint32_t events) {
    static_cast<AsyncSocket*>(self)->onReady(events);
}

// One kernel event may carry several kinds; each goes to its handler only while that kind is
// still wanted (interest changes reach the kernel after the batch), and nothing follows a
// handler that deleted the socket.
//
// The delivery record lives on this stack frame and m_delivery points to it only while the
// handlers run: it is restored before a live socket returns, and a deleted socket has no
// m_delivery left to dangle. GCC's optimiser cannot see the second case and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
void AsyncSocket::onReady(uint32_t events) {
    const bool broken = events & (EPOLLERR | EPOLLHUP);
    const bool hangup = (events & EPOLLRDHUP || broken) && wantsHangup();
    const Phase phase = m_phase;
    Delivery delivery;
    delivery.outer = m_delivery;
    m_delivery = &delivery;
    bool delivered = false;
    if ((events & EPOLLPRI) && wantsUrgent()) {
        delivered = true;
        urgentReady(); // may delete this
    }
    if (delivery.alive && (events & EPOLLOUT || broken) && wantsWrite()) {
        delivered = true;
        writeReady(); // may delete this
    }
    // A connect that completed just now is read from the next event on.
    if (delivery.alive && (events & (EPOLLIN | EPOLLRDHUP) || broken) && m_phase == phase &&
        wantsRead()) {
        delivered = true;
        readReady(!(events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))); // may delete this
    }
    if (!delivery.alive)
        return;
    m_delivery = delivery.outer;
    if (broken && !delivered && m_fd >= 0) {
        m_hangupParked = true;
        updateWatchers();
    }
    // Level-triggered: announced once, then no longer asked for.
    if (hangup && wantsHangup()) {
        m_hangupAnnounced = true;
        updateWatchers();
        OnPeerHangup(); // may delete this: last statement
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool AsyncSocket::Connect(const QList<SocketAddress>& addresses) {
    closeDescriptor();
    m_connectAddresses = addresses;
    m_connectIndex = 0;
    if (addresses.isEmpty())
        return fail(EDESTADDRREQ);
    return startConnect();
}

// Tries the addresses from m_connectIndex on. True: connected at once. False: pending (would
// block) or every address failed at once (lastError holds the last error).
bool AsyncSocket::startConnect() {
    int error = EHOSTUNREACH;
    for (; m_connectIndex < m_connectAddresses.size(); ++m_connectIndex) {
        const SocketAddress& a = m_connectAddresses.at(m_connectIndex);
        const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            if (isShortage(error))
                traceShortage("Connect", error);
            continue;
        }
        if (::connect(fd, static_cast<const sockaddr*>(a.data()), a.length()) == 0) {
            adopt(fd, Phase::Connected);
            m_lastError = 0;
            return true;
        }
        error = errno;
        if (error == EINPROGRESS) {
            adopt(fd, Phase::Connecting);
            return fail(EINPROGRESS);
        }
        ::close(fd);
    }
    return fail(error);
}

void AsyncSocket::connectFinished() {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        error = errno;
    if (error == 0) {
        m_phase = Phase::Connected;
        m_readArmed = true;
        updateWatchers();
        OnTransportConnect(0); // may delete this
        return;
    }
    connectAddressFailed(error);
}

// The current address failed with `error`: on to the next, or the attempt's end.
void AsyncSocket::connectAddressFailed(int error) {
    closeDescriptor();
    ++m_connectIndex;
    if (m_connectIndex < m_connectAddresses.size()) {
        if (startConnect()) {
            OnTransportConnect(0); // may delete this
            return;
        }
        if (m_lastError == EINPROGRESS)
            return;
        error = m_lastError;
    }
    m_lastError = error;
    OnTransportConnect(error); // may delete this
}

qsizetype AsyncSocket::connectAddressesLeft() const {
    if (m_phase != Phase::Connecting)
        return 0;
    return std::max<qsizetype>(0, m_connectAddresses.size() - m_connectIndex - 1);
}

SocketAddress AsyncSocket::connectingAddress() const {
    if (m_phase != Phase::Connecting || m_connectIndex >= m_connectAddresses.size())
        return SocketAddress();
    return m_connectAddresses.at(m_connectIndex);
}

bool AsyncSocket::skipConnectAddress() {
    if (connectAddressesLeft() == 0)
        return false;
    connectAddressFailed(ETIMEDOUT); // may delete this
    return true;
}

bool AsyncSocket::Open(int family) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (isShortage(errno))
            traceShortage("Open", errno);
        return fail(errno);
    }
    adopt(fd, Phase::Idle);
    return true;
}

bool AsyncSocket::SetReuseAddress() {
    const int one = 1;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return fail(errno);
    return true;
}

bool AsyncSocket::SetV6Only(bool on) {
    const int value = on ? 1 : 0;
    if (::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) < 0)
        return fail(errno);
    return true;
}

bool AsyncSocket::Bind(const SocketAddress& address) {
    if (m_fd < 0)
        return fail(EBADF);
    if (::bind(m_fd, static_cast<const sockaddr*>(address.data()), address.length()) < 0)
        return fail(errno);
    return true;
}

bool AsyncSocket::Listen(int backlog) {
    if (m_fd < 0)
        return fail(EBADF);
    if (::listen(m_fd, backlog) < 0)
        return fail(errno);
    holdReserve();
    m_phase = Phase::Listening;
    m_readArmed = true;
    updateWatchers();
    return true;
}

bool AsyncSocket::Accept(AsyncSocket& into) {
    if (m_phase != Phase::Listening)
        return fail(EINVAL);
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int error = errno;
    if (fd < 0 && isShortage(error)) {
        restAccepting(error);
        return fail(error);
    }
    m_readArmed = true; // the next waiting client is announced after each Accept
    updateWatchers();
    if (fd < 0)
        return fail(error);
    // Linux copies the listener's keepalive and user time-out into each connection it accepts.
    into.adopt(fd, Phase::Connected,
               m_keepAlive.idleSeconds > 0 && into.m_keepAlive == m_keepAlive);
    return true;
}

// The client whose turn it was must not be announced again (its owner has already acted on
// its announcement, a connect service by asking the Center for a session): it is refused, and
// the listener rests, because the next client would most likely meet the same shortage.
void AsyncSocket::restAccepting(int error) {
    const bool refused = refuseWaitingClient(m_fd);
    Trace::write("Error:AsyncSocket::Accept() descriptors ran out err=%d, waiting client %s, "
                 "listener paused %d ms\n",
                 error, refused ? "refused" : "kept until it can be refused", kAcceptRestMs);
    m_readArmed = true;
    m_acceptResting = true;
    updateWatchers();
    startAcceptRest(!refused);
}

void AsyncSocket::startAcceptRest(bool refuseFirst) {
    // Bound to a context of the socket's own: closing or reopening the socket cancels the rest.
    if (!m_acceptRest)
        m_acceptRest = std::make_unique<QObject>();
    QTimer::singleShot(kAcceptRestMs, m_acceptRest.get(),
                       [this, refuseFirst] { resumeAccepting(refuseFirst); });
}

void AsyncSocket::resumeAccepting(bool refuseFirst) {
    if (refuseFirst && !refuseWaitingClient(m_fd)) {
        startAcceptRest(true);
        return;
    }
    m_acceptResting = false;
    updateWatchers();
}

// Both kinds of read (recv, or splice into a pipe): the state checks before the system call
// and the bookkeeping after it.
template <typename Read>
qint64 AsyncSocket::receiveWith(qint64 length, Read read) {
    if (m_phase != Phase::Connected)
        return fail(ENOTCONN), -1;
    if (length <= 0) {
        m_readArmed = true;
        updateWatchers();
        return 0;
    }
    const qint64 n = read();
    if (n > 0) {
        m_readArmed = true;
    } else if (n == 0) {
        m_closeAnnounced = true; // the caller has seen the end itself
        m_peerEnded = true;
    } else if (isWouldBlock(errno)) {
        m_readArmed = true;
        m_lastError = errno;
    } else {
        m_closeAnnounced = true;
        m_lastError = errno;
    }
    updateWatchers();
    return n;
}

// Both kinds of write (send, or splice out of a pipe), likewise.
template <typename Write>
qint64 AsyncSocket::sendWith(qint64 length, Write write) {
    if (m_phase != Phase::Connected)
        return fail(ENOTCONN), -1;
    if (length <= 0)
        return 0;
    const qint64 n = write();
    if (n >= 0)
        return n;
    m_lastError = errno;
    if (isWouldBlock(m_lastError)) {
        m_writeArmed = true;
        updateWatchers();
    }
    return -1;
}

qint64 AsyncSocket::Receive(void* buffer, qint64 length) {
    return receiveWith(length, [&] { return ::recv(m_fd, buffer, size_t(length), MSG_DONTWAIT); });
}

qint64 AsyncSocket::ReceiveInto(RelayPipe& pipe, qint64 length) {
    if (!canSplice())
        return fail(EOPNOTSUPP), -1;
    return receiveWith(length, [&] {
        return ::splice(m_fd, nullptr, pipe.writeEnd(), nullptr, size_t(length),
                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
}

qint64 AsyncSocket::Send(const void* buffer, qint64 length) {
    return sendWith(
        length, [&] { return ::send(m_fd, buffer, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

qint64 AsyncSocket::SendFrom(RelayPipe& pipe, qint64 length) {
    if (!canSplice())
        return fail(EOPNOTSUPP), -1;
    return sendWith(length, [&] {
        return ::splice(pipe.readEnd(), nullptr, m_fd, nullptr, size_t(length),
                        SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
}

void AsyncSocket::ShutDown(ShutdownHow how) {
    if (m_fd >= 0 &&
        ::shutdown(m_fd, how == Receives ? SHUT_RD
                         : how == Sends  ? SHUT_WR
                                         : SHUT_RDWR) == 0 &&
        how != Receives)
        m_sendShut = true;
}

void AsyncSocket::Close() {
    closeDescriptor();
}

void AsyncSocket::Abort() {
    if (m_fd >= 0) {
        const linger reset{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    closeDescriptor();
}

void AsyncSocket::CloseGracefully() {
    CloseGracefully(QByteArray());
}

// Both ends already said they are done (this side's end is sent, the peer's read) and nothing
// waits to be written: what the lingerer would do comes down to a plain close, so it is done
// here, without handing over, watching and draining the descriptor.
void AsyncSocket::CloseGracefully(const QByteArray& pending) {
    if (m_phase != Phase::Connected || (pending.isEmpty() && m_sendShut && m_peerEnded))
        return Close();
    const int fd = m_fd;
    m_fd = -1; // handed over, not closed
    closeDescriptor();
    SocketLingerer::adopt(fd, pending);
}

void AsyncSocket::pauseRead() {
    m_readPaused = true;
    updateWatchers();
}

void AsyncSocket::resumeRead() {
    m_readPaused = false;
    m_readArmed = true;
    updateWatchers();
}

bool AsyncSocket::SetKeepAlive(int idleSeconds, int intervalSeconds, int count) {
    m_keepAlive = {idleSeconds, intervalSeconds, count};
    return m_fd < 0 || applyKeepAlive();
}

bool AsyncSocket::SetNoDelay() {
    const int one = 1;
    if (m_fd < 0)
        return fail(EBADF);
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        return fail(errno);
    return true;
}

bool AsyncSocket::applyStoredKeepAlive() {
    return m_keepAlive.idleSeconds <= 0 || applyKeepAlive();
}

bool AsyncSocket::applyKeepAlive() {
    const int one = 1;
    const KeepAlive& k = m_keepAlive;
    const unsigned userTimeoutMs = unsigned(k.idleSeconds + k.intervalSeconds * k.count) * 1000u;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, sizeof k.idleSeconds) < 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds,
                     sizeof k.intervalSeconds) < 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count) < 0 ||
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) < 0)
        return fail(errno);
    return true;
}

SocketAddress AsyncSocket::peerAddress() const {
    SocketAddress a;
    socklen_t len = SocketAddress::capacity();
    if (m_fd >= 0 && ::getpeername(m_fd, static_cast<sockaddr*>(a.data()), &len) == 0)
        a.setLength(len);
    return a;
}

SocketAddress AsyncSocket::localAddress() const {
    SocketAddress a;
    socklen_t len = SocketAddress::capacity();
    if (m_fd >= 0 && ::getsockname(m_fd, static_cast<sockaddr*>(a.data()), &len) == 0)
        a.setLength(len);
    return a;
}

// `surelyData`: the kernel reported readable bytes and no end or error, so no probe is needed.
void AsyncSocket::readReady(bool surelyData) {
    m_readArmed = false;
    updateWatchers();
    if (m_phase == Phase::Listening) {
        OnAccept(0); // may delete this
        return;
    }
    if (m_phase != Phase::Connected || m_closeAnnounced)
        return;
    if (surelyData) {
        OnTransportReceive(0); // may delete this
        return;
    }
    char probe;
    const ssize_t n = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        OnTransportReceive(0); // may delete this
        return;
    }
    const int error = n == 0 ? 0 : errno;
    if (n < 0 && isWouldBlock(error)) {
        m_readArmed = true;
        updateWatchers();
        return;
    }
    m_peerEnded = n == 0;
    m_closeAnnounced = true;
    updateWatchers();
    OnTransportClose(error); // may delete this
}

void AsyncSocket::writeReady() {
    if (m_phase == Phase::Connecting) {
        connectFinished();
        return;
    }
    m_writeArmed = false;
    updateWatchers();
    OnTransportSend(0); // may delete this
}

void AsyncSocket::urgentReady() {
    // Urgent data is not part of any stream we relay: drop it so the watcher does not spin.
    char discard;
    if (::recv(m_fd, &discard, 1, MSG_OOB | MSG_DONTWAIT) < 0 && !isWouldBlock(errno))
        m_urgentBroken = true;
    updateWatchers();
    OnOutOfBandData(0); // may delete this
}

void AsyncSocket::OnReceive(int) {}
void AsyncSocket::OnSend(int) {}
void AsyncSocket::OnConnect(int) {}
void AsyncSocket::OnClose(int) {}
void AsyncSocket::OnAccept(int) {}
void AsyncSocket::OnOutOfBandData(int) {}
