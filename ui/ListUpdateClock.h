// What the lists cost the event loop: the time spent bringing list rows up to date with the
// managers, summed over the process, for the list benchmark. Owns nothing but two counters.
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

class ListUpdateClock {
public:
    // Counts the time from construction to destruction as one list update.
    ListUpdateClock() { m_timer.start(); }
    ~ListUpdateClock();
    ListUpdateClock(const ListUpdateClock&) = delete;
    ListUpdateClock& operator=(const ListUpdateClock&) = delete;

    // Nanoseconds spent in list updates, and how many there were, since start or reset().
    static qint64 totalNanos();
    static qint64 updates();
    static void reset();

private:
    QElapsedTimer m_timer;
};
