// Short sessions against a loopback port for the set-up benchmarks: each opens a connection,
// sends a small payload, waits for it to come back whole and closes; `clients` of them run side
// by side on one epoll set in the calling thread, each starting its next session as soon as one
// ends. Owns the connections it opens; they are all closed when a run returns.
#pragma once

#include <vector>

namespace SessionLoad {

struct Run {
    long sessions = 0;                 // echoed whole and closed
    long failed = 0;                   // ended, or timed out, before the echo was whole
    double seconds = 0;                // length of the run
    std::vector<double> latenciesMs;   // open to echo received, one per completed session
    std::vector<double> completionsAt; // seconds since the start, one per completed session
};

// Runs sessions for `seconds`; a session still open at the end is neither counted nor failed.
Run run(int port, int clients, double seconds, int payload = 100);

// The share'th quantile (0..1) of `values`, by nearest rank; 0 for none.
double quantile(std::vector<double> values, double share);
// Completed sessions per second between `from` and `to` seconds of the run.
double rate(const Run& run, double from, double to);

} // namespace SessionLoad
