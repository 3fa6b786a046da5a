// Lingering closes: drain, wait for the peer's FIN, then close for real.
#include "platform/net/SocketLingerer.h"

#include "platform/net/ReadinessSet.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <cerrno>
#include <map>
#include <memory>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
class Lingerer;

// Not polymorphic: entries are made while descriptors may have run out, when UBSan could not
// check a type it meets for the first time.
struct Lingering {
    Lingering(Lingerer* o, int f) : owner(o), fd(f) {}
    static void ready(void* self, uint32_t);

    Lingerer* owner;
    int fd;
    ReadinessSet::Watch watch;
    QDeadlineTimer deadline;
};

class Lingerer {
public:
    Lingerer() {
        m_sweep.setInterval(1000);
        QObject::connect(&m_sweep, &QTimer::timeout, [this] { sweep(); });
    }
    ~Lingerer() {
        for (auto& [fd, entry] : m_entries) {
            ReadinessSet::unwatch(entry->watch);
            ::close(fd);
        }
    }

    void adopt(int fd) {
        ::shutdown(fd, SHUT_WR);
        auto& entry = m_entries[fd];
        entry = std::make_unique<Lingering>(this, fd);
        entry->deadline = QDeadlineTimer(SocketLingerer::kTimeoutMs);
        ReadinessSet::watch(entry->watch, fd, entry.get(), &Lingering::ready);
        ReadinessSet::setInterest(entry->watch, EPOLLIN | EPOLLRDHUP);
        if (!m_sweep.isActive())
            m_sweep.start();
        drain(fd); // the peer may have finished already
    }

    int count() const { return int(m_entries.size()); }

    void drain(int fd) {
        char discard[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
            if (n > 0)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            release(fd); // the peer closed too, or the connection broke
            return;
        }
    }

    void release(int fd) {
        const auto it = m_entries.find(fd);
        if (it == m_entries.end())
            return;
        ReadinessSet::unwatch(it->second->watch);
        ::close(fd);
        m_entries.erase(it);
        if (m_entries.empty())
            m_sweep.stop();
    }

    void sweep() {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            const int fd = it->first;
            ++it;
            if (m_entries.at(fd)->deadline.hasExpired())
                release(fd);
        }
    }

    std::map<int, std::unique_ptr<Lingering>> m_entries;
    QTimer m_sweep;
};

void Lingering::ready(void* self, uint32_t) {
    auto* entry = static_cast<Lingering*>(self);
    entry->owner->drain(entry->fd); // may delete the entry
}

Lingerer* g_lingerer = nullptr;

Lingerer* lingerer() {
    if (!g_lingerer && QCoreApplication::instance()) {
        g_lingerer = new Lingerer;
        // Gone before the application object, so no watcher outlives the event loop's owner.
        qAddPostRoutine([] {
            delete g_lingerer;
            g_lingerer = nullptr;
        });
    }
    return g_lingerer;
}
} // namespace

void SocketLingerer::adopt(int fd) {
    if (fd < 0)
        return;
    if (Lingerer* l = lingerer())
        l->adopt(fd);
    else
        ::close(fd);
}
