// List update clock: process-wide sums, touched only by the GUI thread.
#include "ui/ListUpdateClock.h"

namespace {
qint64 g_nanos = 0;
qint64 g_updates = 0;
} // namespace

ListUpdateClock::~ListUpdateClock() {
    g_nanos += m_timer.nsecsElapsed();
    ++g_updates;
}

qint64 ListUpdateClock::totalNanos() {
    return g_nanos;
}

qint64 ListUpdateClock::updates() {
    return g_updates;
}

void ListUpdateClock::reset() {
    g_nanos = 0;
    g_updates = 0;
}
