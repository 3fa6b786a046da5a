// Numbered service sections: names, the count and its cut.
#include "platform/settings/NumberedSections.h"

#include "platform/base/Trace.h"

#include <algorithm>

namespace {
const QString kSystem = QStringLiteral("SYSTEM");
const QString kCount = QStringLiteral("COUNT");
// Must match the text section() writes: indexOfSection() cuts off this length and reads the rest
// as the number.
const QLatin1String kPrefix("SERVICE");

// The index of a section spelled as section(i) writes it (any case), or -1.
int indexOfSection(const QString& name) {
    if (!name.startsWith(kPrefix, Qt::CaseInsensitive) || name.size() == kPrefix.size())
        return -1;
    bool ok = false;
    const int index = name.sliced(kPrefix.size()).toInt(&ok);
    // Writing the index back rejects other spellings of a number: "SERVICE007" parses as 7, but
    // section(7) is "SERVICE7", so it is no entry.
    if (!ok || index < 0 || NumberedSections::section(index).compare(name, Qt::CaseInsensitive))
        return -1;
    return index;
}
} // namespace

QString NumberedSections::section(int index) {
    return QStringLiteral("SERVICE%1").arg(index);
}

QList<int> NumberedSections::entryIndexes(const ProfileFile::Snapshot& file, const char* reader) {
    const int count = file.readInt(kSystem, kCount, 0);
    if (count <= 0)
        return {};
    QList<int> present;
    for (const QString& name : file.sections()) {
        const int index = indexOfSection(name);
        if (index >= 0 && index < count)
            present.append(index);
    }
    // Bounds the work a huge COUNT can cause: if kMaxMissingEntries were 10, COUNT=1000000 with
    // three sections present would give 13.
    const qsizetype dense =
        std::min<qsizetype>(count, present.size() + qsizetype(kMaxMissingEntries));
    QList<int> out;
    out.reserve(dense);
    for (int i = 0; i < dense; ++i)
        out.append(i);
    if (dense == count)
        return out;
    Trace::write("Error:%s COUNT=%d, entries without a section are read up to %d only\n", reader,
                 count, int(dense));
    std::sort(present.begin(), present.end());
    // Entries past the dense range are kept when their section exists. With dense 13 and sections
    // 2, 5 and 40, the result is 0 to 12, then 40; the sort keeps it ascending.
    for (const int index : present) {
        if (index >= dense)
            out.append(index);
    }
    return out;
}

void NumberedSections::writeCount(ProfileFile::Batch& batch, qsizetype count) {
    batch.writeString(kSystem, kCount, QString::number(count));
}

QStringList NumberedSections::unknownKeys(const ProfileFile::Snapshot& file,
                                          const QStringList& entryKeys) {
    QStringList unknown;
    for (const auto& [section, key] : file.keys()) {
        // The count's section may hold only COUNT; a numbered section is checked against entryKeys
        // even when its index is beyond COUNT. Other sections are not reported.
        const bool isSystem = section == kSystem;
        if (!isSystem && indexOfSection(section) < 0)
            continue;
        if (!(isSystem ? key == kCount : entryKeys.contains(key)))
            unknown << section + u'/' + key;
    }
    return unknown;
}
