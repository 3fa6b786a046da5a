// Scripted control connections on one epoll set.
#include "bench/support/ControlSwarm.h"

#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Packs the generation into the upper 32 bits and the index into the lower: index 3 in generation
// 2 becomes 0x0000000200000003. runUntil takes both apart again and drops an event whose
// generation is no longer the connection's own.
uint64_t tag(int index, uint32_t generation) {
    return (uint64_t(generation) << 32) | uint32_t(index);
}
} // namespace

ControlSwarm::ControlSwarm(int port) : m_port(port), m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

ControlSwarm::~ControlSwarm() {
    for (Conn& c : m_conns)
        if (c.fd >= 0)
            ::close(c.fd);
    ::close(m_epoll);
}

int ControlSwarm::open(const char* source) {
    m_conns.emplace_back();
    m_conns.back().source = source;
    const int index = int(m_conns.size()) - 1;
    start(index);
    return index;
}

void ControlSwarm::reopen(int index) {
    close(index);
    start(index);
}

void ControlSwarm::start(int index) {
    Conn& c = m_conns[size_t(index)];
    // The generation and the source must outlive the reset below. A generation that began at 0
    // again could match events still tagged for an earlier socket under this index.
    const uint32_t generation = c.generation + 1;
    const char* source = c.source;
    c = Conn();
    c.generation = generation;
    c.source = source;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    // The port stays 0, so the system picks the local port and only the address is fixed.
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, c.source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(m_port));
    // EINPROGRESS is the normal result of a non-blocking connect; the outcome arrives later as an
    // epoll event in onReady.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        // No hook is called from here, because open() has not yet returned the index to its
        // caller. runUntil makes the report.
        c.failed = true;
        m_failed.push_back(index);
        return;
    }
    c.fd = fd;
    epoll_event ev{};
    // Edge-triggered for both directions and registered once. flush and receive therefore work
    // until the socket says EAGAIN; stopping earlier could leave data waiting with no new event to
    // announce it.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = tag(index, c.generation);
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
}

void ControlSwarm::close(int index) {
    Conn& c = m_conns[size_t(index)];
    if (c.fd >= 0)
        ::close(c.fd); // leaves the epoll set with it
    c.fd = -1;
    c.connected = false;
    // Withdraws a report that is still due: the index may remain in m_failed, but runUntil skips
    // it once this flag is clear.
    c.failed = false;
    c.in.clear();
    c.out.clear();
    ++c.generation;
}

void ControlSwarm::writeTo(int index, const QByteArray& bytes) {
    Conn& c = m_conns[size_t(index)];
    if (c.fd < 0)
        return;
    // Bytes given before the connection is up stay queued; onReady flushes them on the event that
    // marks it connected.
    c.out.append(bytes);
    if (c.connected)
        flush(index);
}

void ControlSwarm::flush(int index) {
    Conn& c = m_conns[size_t(index)];
    while (c.fd >= 0 && c.outAt < c.out.size()) {
        const ssize_t w =
            ::send(c.fd, c.out.constData() + c.outAt, size_t(c.out.size() - c.outAt), MSG_NOSIGNAL);
        if (w > 0) {
            // A partial send only moves the offset: with 600 of 1000 bytes taken, outAt is 600 and
            // the next send offers the last 400.
            c.outAt += w;
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        return lose(index);
    }
    if (c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
    }
}

// Closes before it calls the hook, so a hook may reopen the same index at once without the new
// connection being closed again here.
void ControlSwarm::lose(int index) {
    close(index);
    if (m_hooks.lost)
        m_hooks.lost(index);
}

// False when the connection ended (and was reported).
bool ControlSwarm::receive(int index) {
    char buf[65536];
    for (;;) {
        // Looked up afresh in each round: a hook may call open(), which can move the elements of
        // m_conns and leave older references dangling.
        Conn& c = m_conns[size_t(index)];
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            lose(index);
            return false;
        }
        if (r < 0)
            return true;
        c.in.append(buf, r);
        // Remembered so that the frame loop notices when a reply or a hook has closed or reopened
        // this connection, whose input buffer is then no longer the one being cut.
        const uint32_t generation = c.generation;
        for (;;) {
            Conn& now = m_conns[size_t(index)];
            if (now.generation != generation)
                return false; // a hook closed or reopened it
            const qsizetype have = now.in.size() - now.inAt;
            if (have < kControlHeaderLength)
                break;
            const ControlFrameView head(now.in.constData() + now.inAt, have);
            const quint32 length = head.frameLength();
            // A length below the header's would not carry inAt past the frame, and with 0 the loop
            // would not advance at all. One above the reassembly window would let the buffer grow
            // without a useful bound. Either ends the connection.
            if (length < quint32(kControlHeaderLength) ||
                length > quint32(kControlReassemblyWindow)) {
                lose(index);
                return false;
            }
            // The frame is still incomplete; its bytes stay in the buffer until a later recv
            // brings the rest.
            if (have < qsizetype(length))
                break;
            const ControlFrameView frame(now.in.constData() + now.inAt, qsizetype(length));
            now.inAt += qsizetype(length);
            if (frame.type() == Probe)
                writeTo(index, ControlMessageCodec::build(ProbeAnswerMsg{}));
            else if (frame.type() == Echo)
                writeTo(index, ControlMessageCodec::buildEchoReply(frame));
            if (m_hooks.frame)
                m_hooks.frame(index, frame);
        }
        Conn& now = m_conns[size_t(index)];
        // Consumed bytes are dropped once per recv, not once per frame. If 100 bytes held two
        // frames of 40, the last 20 move to the front and inAt returns to 0.
        if (now.inAt == now.in.size()) {
            now.in.clear();
            now.inAt = 0;
        } else if (now.inAt > 0) {
            now.in.remove(0, now.inAt);
            now.inAt = 0;
        }
    }
}

void ControlSwarm::onReady(int index, uint32_t events) {
    Conn& c = m_conns[size_t(index)];
    const uint32_t generation = c.generation;
    // The first writable event without an error or hang-up means that the connect succeeded. A
    // refused one falls through to the check below and is reported lost without ever having been
    // connected.
    if (!c.connected && (events & EPOLLOUT) && !(events & (EPOLLERR | EPOLLHUP))) {
        c.connected = true;
        if (m_hooks.connected)
            m_hooks.connected(index);
    }
    // The connected hook may have closed or reopened this index, and the remaining events belong
    // to the old socket.
    if (m_conns[size_t(index)].generation != generation || m_conns[size_t(index)].fd < 0)
        return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        if (!m_conns[size_t(index)].connected) {
            lose(index);
            return;
        }
        if (!receive(index))
            return;
    }
    if (m_conns[size_t(index)].generation == generation && (events & EPOLLOUT))
        flush(index);
}

bool ControlSwarm::runUntil(const std::function<bool()>& done, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    epoll_event ready[512];
    for (;;) {
        while (!m_failed.empty()) {
            const int index = m_failed.back();
            m_failed.pop_back();
            // An index can be listed twice if it was reopened and failed again before this run;
            // the first entry clears the flag, so the loss is reported once.
            if (m_conns[size_t(index)].failed) {
                m_conns[size_t(index)].failed = false;
                if (m_hooks.lost)
                    m_hooks.lost(index);
            }
        }
        // Tested before the deadline, so a timeout of 0 still returns true when the condition
        // already holds.
        if (done())
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        // A failed start waits a little before its report, so a hook that reopens at once
        // cannot spin while the system has no port to give.
        const int wait = m_failed.empty() ? int(std::min<long long>(left, 50)) : 10;
        const int n = ::epoll_wait(m_epoll, ready, 512, wait);
        for (int e = 0; e < n; ++e) {
            const int index = int(uint32_t(ready[e].data.u64));
            const uint32_t generation = uint32_t(ready[e].data.u64 >> 32);
            // A hook run for an earlier event of this batch may have closed or replaced this
            // connection.
            if (m_conns[size_t(index)].generation == generation && m_conns[size_t(index)].fd >= 0)
                onReady(index, ready[e].events);
        }
    }
}
