// The shared epoll set: registration bookkeeping, batched interest changes and a dispatch that
// survives clients deleting themselves and each other.
#include "platform/net/ReadinessSet.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr int kBatch = 256;

class EpollLoop {
public:
    EpollLoop() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
        if (m_epoll < 0)
            qFatal("epoll_create1 failed: errno %d", errno);
        m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { dispatch(); });
    }
    ~EpollLoop() {
        m_notifier.reset();
        ::close(m_epoll);
    }

    // Brings the kernel's set to `wanted` for this watch (its wish, or 0 to leave the set).
    void apply(ReadinessSet::Watch& w, uint32_t wanted) {
        if (wanted == w.registered)
            return;
        epoll_event ev{};
        ev.events = wanted;
        ev.data.ptr = &w;
        int op = EPOLL_CTL_MOD;
        if (wanted == 0)
            op = EPOLL_CTL_DEL;
        else if (w.registered == 0)
            op = EPOLL_CTL_ADD;
        if (::epoll_ctl(m_epoll, op, w.fd, &ev) != 0 && op != EPOLL_CTL_DEL)
            return; // a descriptor already broken: its owner hears of it from its next call
        w.registered = wanted;
        m_registered += (op == EPOLL_CTL_ADD) - (op == EPOLL_CTL_DEL);
    }

    bool dispatching() const { return !m_batches.empty(); }
    void queue(ReadinessSet::Watch* w) { m_pending.push_back(w); }

    // Drops every reference to `w`: queued interest changes and undelivered events.
    void forget(ReadinessSet::Watch* w) {
        std::replace(m_pending.begin(), m_pending.end(), w,
                     static_cast<ReadinessSet::Watch*>(nullptr));
        for (Batch* b : m_batches)
            for (int i = b->next; i < b->count; ++i)
                if (b->events[i].data.ptr == w)
                    b->events[i].data.ptr = nullptr;
    }

    int registered() const { return m_registered; }

    std::vector<ReadinessSet::Watch*> takePending() {
        std::vector<ReadinessSet::Watch*> p;
        p.swap(m_pending);
        return p;
    }

private:
    struct Batch {
        epoll_event events[kBatch];
        int count = 0;
        int next = 0; // the first event not delivered yet
    };

    void dispatch();

    int m_epoll;
    int m_registered = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Batches being delivered; more than one only when a handler runs a nested event loop.
    std::vector<Batch*> m_batches;
    std::vector<ReadinessSet::Watch*> m_pending;
};

EpollLoop* g_loop = nullptr;

// None without an application object (or after it is gone): nothing can be dispatched then.
EpollLoop* loop() {
    if (!g_loop && QCoreApplication::instance()) {
        g_loop = new EpollLoop;
        // Gone before the application object, with the event dispatcher still there.
        qAddPostRoutine([] {
            delete g_loop;
            g_loop = nullptr;
        });
    }
    return g_loop;
}
} // namespace

void ReadinessSet::watch(Watch& w, int fd, void* client, Ready ready) {
    unwatch(w);
    w.fd = fd;
    w.client = client;
    w.ready = ready;
}

void ReadinessSet::setInterest(Watch& w, uint32_t events) {
    if (w.fd < 0)
        return;
    w.wanted = events;
    EpollLoop* l = loop();
    if (!l)
        return;
    if (l->dispatching()) {
        if (!w.queued && w.wanted != w.registered) {
            w.queued = true;
            l->queue(&w);
        }
        return;
    }
    l->apply(w, w.wanted);
}

void ReadinessSet::unwatch(Watch& w) {
    if (w.fd < 0)
        return;
    if (g_loop) {
        g_loop->apply(w, 0);
        g_loop->forget(&w);
    }
    w.fd = -1;
    w.client = nullptr;
    w.ready = nullptr;
    w.wanted = w.registered = 0;
    w.queued = false;
}

int ReadinessSet::registeredCount() {
    return g_loop ? g_loop->registered() : 0;
}

ReadinessSet::Watch::~Watch() {
    ReadinessSet::unwatch(*this);
}

namespace {
void EpollLoop::dispatch() {
    Batch batch;
    batch.count = ::epoll_wait(m_epoll, batch.events, kBatch, 0);
    if (batch.count <= 0)
        return;
    m_batches.push_back(&batch);
    while (batch.next < batch.count) {
        const epoll_event& ev = batch.events[batch.next++];
        auto* w = static_cast<ReadinessSet::Watch*>(ev.data.ptr);
        if (w)
            w->ready(w->client, ev.events); // may end this watch and others
    }
    m_batches.pop_back();
    // Interest changed by the handlers reaches the kernel once, before the loop waits again.
    for (ReadinessSet::Watch* w : takePending()) {
        if (!w)
            continue;
        w->queued = false;
        apply(*w, w->wanted);
    }
}
} // namespace
