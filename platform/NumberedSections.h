// The layout both service settings files share: the entry count as "COUNT" in section "SYSTEM",
// then entry i in section "SERVICE<i>". Owns nothing; every access goes through ProfileFile.
#pragma once

#include <QString>

class NumberedSections {
public:
    // The section of entry `index`: "SERVICE0", "SERVICE1", ...
    static QString section(int index);
    // The entry count of the file at `path`: 0 when missing or not positive. A count over `limit`
    // is cut to it, with an "Error:" trace that names `reader`, so that a damaged COUNT cannot
    // keep start-up busy reading sections that are not there.
    static int readCount(const QString& path, int limit, const char* reader);
    static bool writeCount(const QString& path, qsizetype count);
};
