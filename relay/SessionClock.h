// The monotonic clock sessions are timed on (milliseconds from an arbitrary start), shared by
// the relay pairs and whoever shows how long a session has lived. Owns nothing.
#pragma once

#include <QtGlobal>

#include <chrono>

namespace SessionClock {
inline qint64 nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace SessionClock
