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
    // Bytes still to be written before the FIN, from `sent` on.
    QByteArray pending;
    qsizetype sent = 0;
    bool peerEnded = false; // its FIN came while bytes were still pending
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

    void adopt(int fd, const QByteArray& pending) {
        auto& entry = m_entries[fd];
        entry = std::make_unique<Lingering>(this, fd);
        entry->pending = pending;
        entry->deadline = QDeadlineTimer(SocketLingerer::kTimeoutMs);
        ReadinessSet::watch(entry->watch, fd, entry.get(), &Lingering::ready);
        if (!m_sweep.isActive())
            m_sweep.start();
        if (!flush(*entry))
            return;
        drain(fd); // the peer may have finished already
    }

    // Writes what is pending, then ends the sending side; false when the connection broke
    // (the entry is gone).
    bool flush(Lingering& entry) {
        while (entry.sent < entry.pending.size()) {
            const ssize_t n =
                ::send(entry.fd, entry.pending.constData() + entry.sent,
                       size_t(entry.pending.size() - entry.sent), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                entry.sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ReadinessSet::setInterest(entry.watch, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
                return true;
            }
            release(entry.fd);
            return false;
        }
        entry.pending = QByteArray();
        entry.sent = 0;
        ::shutdown(entry.fd, SHUT_WR);
        if (entry.peerEnded) {
            release(entry.fd); // nothing unread, nothing pending: a plain close
            return false;
        }
        ReadinessSet::setInterest(entry.watch, EPOLLIN | EPOLLRDHUP);
        return true;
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
            const auto it = m_entries.find(fd);
            if (n == 0 && it != m_entries.end() && it->second->sent < it->second->pending.size()) {
                // The peer has finished sending but still reads: what is pending goes first.
                it->second->peerEnded = true;
                ReadinessSet::setInterest(it->second->watch, EPOLLOUT);
                return;
            }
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

void Lingering::ready(void* self, uint32_t events) {
    auto* entry = static_cast<Lingering*>(self);
    Lingerer* owner = entry->owner;
    const int fd = entry->fd;
    if ((events & EPOLLOUT) && !owner->flush(*entry))
        return;       // gone
    owner->drain(fd); // may delete the entry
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

void SocketLingerer::adopt(int fd, const QByteArray& pending) {
    if (fd < 0)
        return;
    if (Lingerer* l = lingerer())
        l->adopt(fd, pending);
    else
        ::close(fd);
}
