// Host lookups on short-lived worker threads, answered through a queued call on the loop.
#include "platform/net/HostResolver.h"

#include <cstring>
#include <mutex>
#include <netdb.h>
#include <thread>

// Looks up a host on a detached thread and posts the answer to the thread `receiver` lives in. The
// worker holds this struct through a shared_ptr, so it may outlive the resolver. cancel() raises
// `generation`, and both the worker and the posted call compare it under the mutex, so a stale
// answer is dropped at either point.
struct HostResolver::Shared {
    std::mutex mutex;
    QObject* receiver = nullptr; // null once the owner has gone or cancelled
    quint64 generation = 0;
};

HostResolver::HostResolver()
    : m_shared(std::make_shared<Shared>()), m_receiver(std::make_unique<QObject>()) {}

HostResolver::~HostResolver() {
    cancel();
}

void HostResolver::cancel() {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->receiver = nullptr;
    ++m_shared->generation;
}

void HostResolver::start(const QString& host, quint16 port, Callback callback) {
    cancel();
    const SocketAddress numeric = SocketAddress::fromNumeric(host, port);
    if (numeric.isValid()) {
        callback({numeric}, 0);
        return;
    }
    quint64 generation;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->receiver = m_receiver.get();
        generation = m_shared->generation;
    }
    std::thread([shared = m_shared, host, port, generation, callback = std::move(callback)] {
        int error = 0;
        const QList<SocketAddress> addresses = SocketAddress::resolveBlocking(host, port, &error);
        // Held until the call is posted: the destructor's cancel() waits for it, so `receiver`
        // cannot be destroyed in between.
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (!shared->receiver || shared->generation != generation)
            return;
        QObject* receiver = shared->receiver;
        QMetaObject::invokeMethod(
            receiver,
            [shared, generation, addresses, error, callback] {
                {
                    std::lock_guard<std::mutex> relock(shared->mutex);
                    if (shared->generation != generation)
                        return; // cancelled or restarted after the answer was posted
                }
                // Runs outside the lock, because the callback may call start() or cancel(), which
                // take the same non-recursive mutex.
                callback(addresses, error);
            },
            Qt::QueuedConnection);
    }).detach();
}

QString HostResolver::errorText(int error) {
    if (error < 0)
        return QString::fromLocal8Bit(gai_strerror(error));
    return QString::fromLocal8Bit(strerror(error));
}
