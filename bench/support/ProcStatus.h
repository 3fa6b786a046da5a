// What /proc says about a process the benchmarks started: the number fields of its status file.
// Owns nothing.
#pragma once

#include <sys/types.h>

namespace ProcStatus {

// A number field of /proc/<pid>/status ("VmRSS:", in KiB for the Vm* fields); -1 when the
// process or the field is not there.
long value(pid_t pid, const char* field);

} // namespace ProcStatus
