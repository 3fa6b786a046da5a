// Bulk traffic on loopback for the benchmarks: listening, connecting and accepting sockets, and
// sources and sinks on epoll with non-blocking sockets, the same for every path a benchmark
// compares, so only the relays in the middle differ. Owns nothing: the caller's sockets are
// closed once their traffic is done.
#pragma once

#include <QtGlobal>

#include <vector>

namespace LoopbackTraffic {

// What one transfer moved and how long it took.
struct Transfer {
    qint64 bytes = 0;
    double seconds = 0;
    bool complete = false;
};

// The name in front of a fatal error ("relaybench: listen: ...").
void setProgramName(const char* name);
// Prints `what` with errno's text and ends the benchmark.
[[noreturn]] void die(const char* what);

int listenLoopback(int backlog = 512);
int portOf(int fd);
// A loopback port that was free a moment ago (bound, then released).
int freePort();
// A blocking connection to 127.0.0.1:`port`; a refused attempt is tried again for about 2 s,
// while a relay may still be starting.
int connectLoopback(int port);
// Waits up to timeoutMs for a connection on a listening socket; -1 if none came.
int acceptWithin(int listenFd, int timeoutMs);
void setNonBlocking(int fd);

// Writes `bytesEach` to every socket, then closes it; gives up after `idleMs` without progress.
void runSources(std::vector<int> fds, qint64 bytesEach, int idleMs);
// Reads every socket to its end and closes it; returns the bytes received.
qint64 runSinks(std::vector<int> fds, int idleMs);
// Sources on a thread of their own, sinks on this one; complete when every byte arrived.
Transfer transfer(std::vector<int> sources, std::vector<int> sinks, qint64 bytesEach, int idleMs);
// `streams` direct connections, no relay in between.
Transfer direct(int streams, qint64 bytesEach, int idleMs);

} // namespace LoopbackTraffic
