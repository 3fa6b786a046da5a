// Loopback sockets, sources and sinks shared by the benchmarks.
#include "bench/support/LoopbackTraffic.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace LoopbackTraffic {
namespace {
const char* programName = "bench";

// An epoll set watching every socket (made non-blocking) for `events`; each event carries the
// socket's index in `fds`.
int watchAll(const std::vector<int>& fds, uint32_t events) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        setNonBlocking(fds[i]);
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    return ep;
}

// Works every socket of `fds` that is ready for `events` until each is done, or until nothing
// is ready for `idleMs`. `serve(i)` works socket i as far as it goes without blocking and says
// whether it is done; a socket that is done is closed.
template <class Serve>
void pump(const std::vector<int>& fds, uint32_t events, int idleMs, Serve serve) {
    // The callers pass no EPOLLET, so a socket that `serve` left part way is reported again by the
    // next wait.
    const int ep = watchAll(fds, events);
    size_t open = fds.size();
    epoll_event ready[256];
    while (open > 0) {
        // The idle limit starts anew with each wait: it bounds a standstill of all sockets, not
        // the length of the transfer.
        const int n = ::epoll_wait(ep, ready, 256, idleMs);
        if (n <= 0)
            break;
        for (int e = 0; e < n; ++e) {
            const size_t i = ready[e].data.u64;
            if (serve(i)) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                ::close(fds[i]);
                --open;
            }
        }
    }
    ::close(ep);
}
} // namespace

// Keeps the pointer, not a copy, so the text must stay valid as long as die() may be called.
void setProgramName(const char* name) {
    programName = name;
}

// Prints the text for errno, so it belongs directly after the failed call, before another call can
// change the value.
void die(const char* what) {
    fprintf(stderr, "%s: %s: %s\n", programName, what, strerror(errno));
    exit(1);
}

int listenLoopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system chooses a free one, which portOf reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0)
        die("listen");
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Lets the system choose a port for a short-lived listener and returns its number; the port is not
// reserved afterwards.
int freePort() {
    const int fd = listenLoopback();
    const int port = portOf(fd);
    ::close(fd);
    return port;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    // Only a refused connection is tried again, up to 200 times with 10 ms between, so a listener
    // has about two seconds to appear.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (errno != ECONNREFUSED)
            break;
        usleep(10000); // a relay may still be starting; this is the benchmark, not the agent
    }
    die("connect");
}

// Returns -1 when no connection arrives in time.
int acceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void runSources(std::vector<int> fds, qint64 bytesEach, int idleMs) {
    static char chunk[256 * 1024];
    memset(chunk, 0x5a, sizeof chunk);
    // Bytes still to send per socket. With 600 KiB each, the sends ask for at most 256, 256 and 88
    // KiB, fewer bytes at a time when the socket takes only part.
    std::vector<qint64> left(fds.size(), bytesEach);
    pump(fds, EPOLLOUT, idleMs, [&](size_t i) {
        while (left[i] > 0) {
            const ssize_t w = ::send(fds[i], chunk, size_t(std::min<qint64>(left[i], sizeof chunk)),
                                     MSG_NOSIGNAL);
            if (w <= 0)
                break;
            left[i] -= w;
        }
        if (left[i] != 0)
            return false;
        // With -1 a further call for this socket would return false, so pump could not count it as
        // finished twice.
        left[i] = -1;
        return true;
    });
}

qint64 runSinks(std::vector<int> fds, int idleMs) {
    static char buf[256 * 1024];
    qint64 total = 0;
    pump(fds, EPOLLIN, idleMs, [&](size_t i) {
        for (;;) {
            const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
            if (r > 0) {
                total += r;
                continue;
            }
            // An error other than a full wait ends the sink just as the peer's close does; lost
            // bytes then show as a total below the expected one.
            return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)); // done at the end
        }
    });
    return total;
}

Transfer transfer(std::vector<int> sources, std::vector<int> sinks, qint64 bytesEach, int idleMs) {
    // Computed before `sources` is moved into the thread, which leaves the vector without its
    // sockets.
    const qint64 expected = bytesEach * qint64(sources.size());
    const auto start = std::chrono::steady_clock::now();
    // Sources and sinks must run at the same time: the socket buffers hold only a limited amount,
    // so sending everything first would stall until the idle limit.
    std::thread src(runSources, std::move(sources), bytesEach, idleMs);
    Transfer t;
    t.bytes = runSinks(std::move(sinks), idleMs);
    // Taken when the sinks are finished and before the join, so the end of the source thread is
    // not measured. After a standstill the time includes the idle wait.
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    src.join();
    t.complete = t.bytes == expected;
    return t;
}

Transfer direct(int streams, qint64 bytesEach, int idleMs) {
    const int l = listenLoopback();
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake in the listen backlog. Accepting directly afterwards keeps source i and sink i
        // the two ends of one connection.
        sources.push_back(connectLoopback(portOf(l)));
        sinks.push_back(acceptWithin(l, 5000));
    }
    ::close(l);
    return transfer(sources, sinks, bytesEach, idleMs);
}

} // namespace LoopbackTraffic
