// Objects that have finished but may still be on the call stack: they leave their owner's list
// at once and are freed on the next turn of the event loop, so a notification that arrives for
// one in between finds it alive and unlisted. Owns what it holds; frees the rest with itself.
#pragma once

#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

template <class T>
class DeferredDeleteList {
public:
    DeferredDeleteList() {
        m_timer.setSingleShot(true);
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { freeAll(); });
    }
    DeferredDeleteList(const DeferredDeleteList&) = delete;
    DeferredDeleteList& operator=(const DeferredDeleteList&) = delete;

    // Takes `object`; it is freed on the next turn of the event loop.
    void add(std::unique_ptr<T> object) {
        m_doomed.push_back(std::move(object));
        if (!m_timer.isActive())
            m_timer.start();
    }
    int count() const { return int(m_doomed.size()); }

private:
    void freeAll() {
        // A destructor that finishes another object adds it to a fresh list, not to this one.
        const std::vector<std::unique_ptr<T>> doomed = std::exchange(m_doomed, {});
    }

    std::vector<std::unique_ptr<T>> m_doomed;
    QTimer m_timer;
};
