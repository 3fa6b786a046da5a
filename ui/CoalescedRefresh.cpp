// Coalesced refresh: one single-shot timer, started only when none is waiting.
#include "ui/CoalescedRefresh.h"

#include "ui/ListUpdateClock.h"

#include <algorithm>

// Runs the given callback from a single-shot timer: request() arms it, and flushPending() brings a
// waiting run forward, so both paths end in run().
CoalescedRefresh::CoalescedRefresh(std::function<void()> refresh, QObject* parent)
    : QObject(parent), m_refresh(std::move(refresh)) {
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CoalescedRefresh::run);
}

void CoalescedRefresh::request() {
    if (m_timer.isActive())
        return;
    // The interval counts from the start of the last refresh: 30 ms after it the timer waits 70
    // ms, after 100 ms or more it waits 0.
    const qint64 since = m_sinceLast.isValid() ? m_sinceLast.elapsed() : kIntervalMs;
    m_timer.start(int(std::max<qint64>(0, kIntervalMs - since)));
}

void CoalescedRefresh::flushPending() {
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    run();
}

void CoalescedRefresh::run() {
    m_sinceLast.start();
    {
        const ListUpdateClock clock;
        m_refresh();
    }
    Q_EMIT refreshed();
}
