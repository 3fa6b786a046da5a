// What /proc says about a process the benchmarks started: the number fields of its status file,
// its CPU time and its open descriptors. Owns nothing.
#pragma once

#include <sys/types.h>

namespace ProcStatus {

// A number field of /proc/<pid>/status ("VmRSS:", in KiB for the Vm* fields); -1 when the
// process or the field is not there.
long statusNumber(pid_t pid, const char* field);
// User + system CPU seconds of the process (utime + stime of /proc/<pid>/stat, in clock
// ticks of usually 10 ms); -1 when it is gone.
double cpuSeconds(pid_t pid);
// The CPU time the scheduler has counted for every thread of the process, in nanoseconds
// (/proc/<pid>/task/*/schedstat): fine enough for costs of a few milliseconds. -1 when the
// kernel does not keep it.
long long cpuNanos(pid_t pid);
// Starts the peak resident size (VmHWM) over from the current one.
void resetPeak(pid_t pid);
// Descriptors the process holds open.
int openFiles(pid_t pid);

} // namespace ProcStatus
