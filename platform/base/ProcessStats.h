// What the kernel knows of this process, for the standard process series of a metrics page:
// resident memory, open descriptors, CPU time and start time. Owns nothing; each call reads
// /proc afresh.
#pragma once

#include <QtGlobal>

class ProcessStats {
public:
    struct Sample {
        qint64 residentBytes = -1;    // -1: unknown
        qint64 openDescriptors = -1;  // -1: unknown
        double cpuSeconds = -1;       // user + system; -1: unknown
        double startTimeSeconds = -1; // since the Unix epoch; -1: unknown
    };

    static Sample current();
};
