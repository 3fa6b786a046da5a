// Echo service on epoll with non-blocking sockets.
#include "bench/support/EchoService.h"

#include "bench/support/LoopbackTraffic.h"

#include <QByteArray>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

EchoService::EchoService()
    : m_listen(LoopbackTraffic::listenLoopback(4096)), m_port(LoopbackTraffic::portOf(m_listen)),
      m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The accept loop in serve() ends when accept4 finds nothing more. On a blocking socket it
    // would wait there instead, and the stop event would go unseen.
    LoopbackTraffic::setNonBlocking(m_listen);
    // Started last, because serve() uses the listening socket and the eventfd from its first
    // lines.
    m_thread = std::thread([this] { serve(); });
}

EchoService::~EchoService() {
    const uint64_t one = 1;
    if (::write(m_stop, &one, sizeof one) < 0) {
        // the thread then ends with the process; nothing else can be done here
    }
    // The thread still uses both descriptors until it returns, so they are closed only after the
    // join.
    m_thread.join();
    ::close(m_stop);
    ::close(m_listen);
}

void EchoService::serve() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_listen;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
    ev.data.fd = m_stop;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, m_stop, &ev);
    // What a connection could not write back yet; it is not read again until that is out.
    std::unordered_map<int, QByteArray> pending;
    auto drop = [&](int fd) {
        pending.erase(fd);
        ::close(fd);
    };
    // False means that the connection failed. True means either all written or the socket is full,
    // so callers look at `left` to tell the two apart.
    auto writeOut = [&](int fd, QByteArray& left) {
        while (!left.isEmpty()) {
            const ssize_t w = ::send(fd, left.constData(), size_t(left.size()), MSG_NOSIGNAL);
            if (w < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            left.remove(0, w);
        }
        return true;
    };
    epoll_event ready[256];
    char buf[65536];
    for (;;) {
        const int n = ::epoll_wait(ep, ready, 256, -1);
        for (int e = 0; e < n; ++e) {
            const int fd = ready[e].data.fd;
            if (fd == m_stop) {
                // Every open connection has an entry here, even with nothing left to write, so
                // this closes them all.
                for (auto& [open, rest] : pending)
                    ::close(open);
                ::close(ep);
                return;
            }
            if (fd == m_listen) {
                for (;;) {
                    const int c =
                        ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    // Creates the empty entry that marks the connection as open.
                    pending[c];
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            QByteArray& left = pending[fd];
            if (!writeOut(fd, left)) {
                drop(fd);
                continue;
            }
            bool open = true;
            // Reads only while nothing is owed, so a peer that does not read holds up its own
            // input and at most one buffer of 64 KiB is kept for it. Events are edge-triggered:
            // once a later EPOLLOUT lets the rest out, this loop must also fetch input that was
            // announced earlier.
            while (open && left.isEmpty()) {
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    open = false;
                else if (r < 0)
                    break;
                else {
                    left = QByteArray(buf, r);
                    open = writeOut(fd, left);
                }
            }
            if (!open)
                drop(fd);
        }
    }
}
