// The layout both service settings files share: the entry count as "COUNT" in section "SYSTEM",
// then entry i in section "SERVICE<i>". Owns nothing; reads go through a ProfileFile snapshot,
// writes through a batch.
#pragma once

#include "platform/settings/ProfileFile.h"

#include <QList>
#include <QString>
#include <QStringList>

class NumberedSections {
public:
    // Entries without a section of their own that a COUNT can add beyond the sections the file
    // holds: more than that is a damaged COUNT, not a list.
    static constexpr int kMaxMissingEntries = 256;

    // The section of entry `index`: "SERVICE0", "SERVICE1", ...
    static QString section(int index);

    // The indexes of the entries of `file`, in order: 0 to COUNT-1, none when COUNT is missing
    // or not positive. An index without a section reads as an entry with empty values, as the
    // file says; but a COUNT that goes more than kMaxMissingEntries beyond the sections the file
    // holds is cut there, with an "Error:" trace that names `reader`, and every "SERVICE<i>"
    // section below COUNT past the cut is still taken, so no entry the file holds is lost.
    static QList<int> entryIndexes(const ProfileFile::Snapshot& file, const char* reader);

    static void writeCount(ProfileFile::Batch& batch, qsizetype count);

    // The keys of `file` this layout does not know ("SERVICE0/PROT"): any key of "SYSTEM" but
    // COUNT, and any key of a "SERVICE<i>" section not in `entryKeys` (upper case). Sections of
    // other names are not looked at: the Windows agent may keep its own there.
    static QStringList unknownKeys(const ProfileFile::Snapshot& file, const QStringList& entryKeys);
};
