// Self-pipe signal delivery: the handler only writes the signal number, the loop does the rest.
#include "platform/base/SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The handler writes the signal number as one byte into this pipe; a notifier on the read end
// wakes the event loop, which runs the callback outside signal context. The pipe is global because
// a handler receives no object pointer.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    // write() may change errno, which the interrupted code may be about to check.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}
} // namespace

void SignalWatcher::ignoreBrokenPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> handler) : m_onSignal(std::move(handler)) {
    ignoreBrokenPipe();
    // Non-blocking, so the handler cannot hang on a full pipe and the read loop below ends once it
    // is empty.
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char b;
        while (::read(g_pipe[0], &b, 1) == 1)
            m_onSignal(b);
    });
    watch(SIGTERM);
    watch(SIGINT);
}

void SignalWatcher::watch(int sig) {
    if (!m_notifier)
        return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) == 0)
        m_signals.push_back(sig);
}

SignalWatcher::~SignalWatcher() {
    // Default actions return before the pipe closes, so no later signal writes to a closed
    // descriptor.
    for (const int sig : m_signals)
        signal(sig, SIG_DFL);
    m_notifier.reset();
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
