// Descriptor limit.
#include "platform/base/ProcessLimits.h"

#include <sys/resource.h>

// Raises only the soft limit, which needs no privilege; if setrlimit() fails, the old limit stays.
void ProcessLimits::raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}
