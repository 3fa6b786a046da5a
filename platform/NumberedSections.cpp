// Numbered service sections: names, the count and its limit.
#include "platform/NumberedSections.h"

#include "platform/ProfileFile.h"
#include "platform/Trace.h"

namespace {
// Builds the section names and reads and writes the entry count through ProfileFile, which loads
// the file anew for each call.
const QString kSystem = QStringLiteral("SYSTEM");
const QString kCount = QStringLiteral("COUNT");
} // namespace

QString NumberedSections::section(int index) {
    return QStringLiteral("SERVICE%1").arg(index);
}

// With a limit of 100, COUNT=250 gives 100 and COUNT=-3 gives 0, so a caller can loop from 0 up to
// the result.
int NumberedSections::readCount(const QString& path, int limit, const char* reader) {
    const int count = ProfileFile::readInt(path, kSystem, kCount, 0);
    if (count <= 0)
        return 0;
    if (count > limit) {
        Trace::write("Error:%s COUNT=%d, only the first %d entries are read\n", reader, count,
                     limit);
        return limit;
    }
    return count;
}

// Only COUNT changes: sections past a lowered count stay in the file.
bool NumberedSections::writeCount(const QString& path, qsizetype count) {
    return ProfileFile::writeString(path, kSystem, kCount, QString::number(count));
}
