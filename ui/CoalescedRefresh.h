// Merges bursts of "something changed" into at most one refresh per interval (100 ms: about
// ten a second): the first change after a quiet spell is refreshed on the next turn of the
// event loop, later ones wait for the interval to pass. A change costs a flag and at most one
// timer start, whatever the refresh costs. Owns its timer; the refresh runs on the GUI thread,
// never inside the caller of request().
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class CoalescedRefresh : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 100;

    CoalescedRefresh(std::function<void()> refresh, QObject* parent = nullptr);

    // Something changed: a refresh follows, at most one per interval.
    void request();
    // Refreshes now if a request waits (before reading the list's rows, say).
    void flushPending();
    bool pending() const { return m_timer.isActive(); }

Q_SIGNALS:
    // After every refresh, for tests and the benchmark.
    void refreshed();

private:
    void run();

    std::function<void()> m_refresh;
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
};
