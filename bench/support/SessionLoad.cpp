// Session loops on epoll with non-blocking sockets.
#include "bench/support/SessionLoad.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace SessionLoad {
namespace {
using Clock = std::chrono::steady_clock;
// A session without its echo after this long has failed.
constexpr double kSessionTimeoutS = 10;

// One slot of the load, reused for one session after another; fd is -1 while it has no socket.
struct Client {
    int fd = -1;
    Clock::time_point openedAt;
    bool sent = false;
    int received = 0;
    uint32_t generation = 0; // tells a new socket's events from a closed one's in one batch
};
} // namespace

Run run(int port, int clients, double seconds, int payload) {
    Run out;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<size_t>(clients));
    std::vector<char> bytes(size_t(payload), 'x');
    char buf[4096];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto openOne = [&](size_t i) {
        Client& c = all[i];
        // Kept across the reset below, which would put the counter back to 0 and make the new
        // socket look like an earlier one of this slot.
        const uint32_t generation = c.generation + 1;
        c = Client();
        c.generation = generation;
        c.openedAt = Clock::now();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            return;
        // A non-blocking connect normally returns EINPROGRESS; the first EPOLLOUT then tells that
        // the connection stands, and a refusal comes as EPOLLERR.
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
            errno != EINPROGRESS) {
            ::close(c.fd);
            // The slot stays empty, counted neither as a session nor as failed, until the sweep in
            // the main loop tries it again.
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        // Generation in the upper 32 bits, slot index in the lower: generation 3 of slot 5 is
        // 0x0000000300000005. The event loop takes it apart the same way.
        ev.data.u64 = (uint64_t(c.generation) << 32) | i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    };
    // Ends the session in slot i and starts the next one in the same slot, so the number of
    // sessions side by side stays level. Closing the only descriptor also takes the socket out of
    // the epoll set.
    auto finish = [&](size_t i, bool ok) {
        Client& c = all[i];
        const auto t = Clock::now();
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        if (ok) {
            ++out.sessions;
            out.latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(t - c.openedAt).count());
            out.completionsAt.push_back(std::chrono::duration<double>(t - start).count());
        } else
            ++out.failed;
        // No new session once the time is up, or the run would open connections just to close
        // them.
        if (t < end)
            openOne(i);
    };
    for (size_t i = 0; i < all.size(); ++i)
        openOne(i);
    epoll_event ready[256];
    auto lastSweep = start;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end)
            break;
        // Looking at every slot costs time with many clients, so it is done about ten times a
        // second; a time-out is therefore noticed up to roughly 100 ms late.
        if (now - lastSweep > std::chrono::milliseconds(100)) {
            lastSweep = now;
            for (size_t i = 0; i < all.size(); ++i) {
                if (all[i].fd < 0)
                    openOne(i); // a socket the system would not give before
                else if (std::chrono::duration<double>(now - all[i].openedAt).count() >
                         kSessionTimeoutS)
                    finish(i, false);
            }
        }
        // The 20 ms limit lets the loop see the end of the run and do its sweep even when no
        // socket has anything to report.
        const int n = ::epoll_wait(ep, ready, 256, 20);
        for (int e = 0; e < n; ++e) {
            const size_t i = size_t(uint32_t(ready[e].data.u64));
            Client& c = all[i];
            if (c.fd < 0 || c.generation != uint32_t(ready[e].data.u64 >> 32))
                continue;
            const uint32_t ev = ready[e].events;
            if (ev & (EPOLLERR | EPOLLHUP)) {
                finish(i, false);
                continue;
            }
            if (!c.sent && (ev & EPOLLOUT)) {
                // The payload is far below any socket buffer: one send takes it whole.
                if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                    ssize_t(bytes.size())) {
                    finish(i, false);
                    continue;
                }
                // From here on only input matters: an idle socket is nearly always writable, and
                // with EPOLLOUT still set epoll_wait would return at once every time.
                c.sent = true;
                epoll_event mod{};
                mod.events = EPOLLIN | EPOLLRDHUP;
                mod.data.u64 = ready[e].data.u64;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &mod);
            }
            if (ev & (EPOLLIN | EPOLLRDHUP)) {
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    // The echo may arrive in pieces: with a payload of 100, a first read of 60
                    // leaves the session open and a second of 40 completes it.
                    c.received += int(r);
                    if (c.received >= payload)
                        finish(i, true);
                } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    finish(i, false);
            }
        }
    }
    // Taken before the remaining sockets are closed, so closing them does not lengthen the run.
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Client& c : all)
        if (c.fd >= 0)
            ::close(c.fd);
    ::close(ep);
    return out;
}

double quantile(std::vector<double> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With 10 values, share 0.5 gives rank 5 and index 4, share 0.95 gives ceil(9.5) = 10 and
    // index 9. A share of 0 gives rank 0, which is read as the smallest value.
    const size_t rank = size_t(std::ceil(share * double(values.size())));
    return values[std::min(values.size() - 1, rank > 0 ? rank - 1 : 0)];
}

double rate(const Run& run, double from, double to) {
    if (to <= from)
        return 0;
    // `from` counts and `to` does not, so windows that follow each other never count a session
    // twice. 400 completions between 1 and 3 s give 200 per second.
    const long n = std::count_if(run.completionsAt.begin(), run.completionsAt.end(),
                                 [&](double t) { return t >= from && t < to; });
    return double(n) / (to - from);
}

} // namespace SessionLoad
