// Relay pipes: creation with the leg's capacity, and the pool of spare empty pipes.
#include "platform/net/RelayPipe.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {
std::vector<std::unique_ptr<RelayPipe>>& pool() {
    static std::vector<std::unique_ptr<RelayPipe>> spare;
    return spare;
}

int g_enabled = -1; // -1: not decided yet
int g_created = 0;
} // namespace

RelayPipe::~RelayPipe() {
    for (int fd : m_fds)
        if (fd >= 0)
            ::close(fd);
}

std::unique_ptr<RelayPipe> RelayPipe::acquire(int* error) {
    *error = 0;
    if (!enabled())
        return nullptr;
    auto& spare = pool();
    if (!spare.empty()) {
        std::unique_ptr<RelayPipe> p = std::move(spare.back());
        spare.pop_back();
        return p;
    }
    std::unique_ptr<RelayPipe> p(new RelayPipe);
    if (::pipe2(p->m_fds, O_NONBLOCK | O_CLOEXEC) < 0) {
        *error = errno;
        return nullptr;
    }
    // splice() into a socket whose peer is gone raises SIGPIPE like send() without
    // MSG_NOSIGNAL would; the error is handled where the write fails instead.
    static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
    // A user over the kernel's pipe budget keeps the default size; the leg adapts to it.
    ::fcntl(p->m_fds[1], F_SETPIPE_SZ, kCapacity);
    p->m_capacity = ::fcntl(p->m_fds[1], F_GETPIPE_SZ);
    if (p->m_capacity <= 0)
        p->m_capacity = 4096;
    ++g_created;
    return p;
}

void RelayPipe::release(std::unique_ptr<RelayPipe> pipe) {
    auto& spare = pool();
    if (pipe && int(spare.size()) < kSpare)
        spare.push_back(std::move(pipe));
}

bool RelayPipe::enabled() {
    if (g_enabled < 0)
        g_enabled = qgetenv("WK_RELAY_COPY") == "ring" ? 0 : 1;
    return g_enabled == 1;
}

void RelayPipe::setEnabled(bool on) {
    g_enabled = on ? 1 : 0;
}

int RelayPipe::created() {
    return g_created;
}

void RelayPipe::dropSpares() {
    pool().clear();
}
