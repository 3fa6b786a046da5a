// INI profile files: the Windows private-profile rules over IniText (the text) and AtomicFile
// (the size-capped read and the atomic replacement): the parsed snapshot, the batch of edits with
// its conflict check, and the one-call reads and writes. Owns no state between calls.
#include "platform/settings/ProfileFile.h"

#include "platform/base/Trace.h"
#include "platform/settings/AtomicFile.h"
#include "platform/settings/IniText.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// Applied where a value is handed out, not where it is stored: the snapshot keeps whole values, so
// commit() compares them past the limit too.
QString cutToMax(QString s) {
    // A 300-unit value comes out as 259 units, or as 258 when the 259th is the first half of a
    // surrogate pair.
    if (s.size() > ProfileFile::maxValueLength) {
        s.truncate(ProfileFile::maxValueLength);
        if (s.back().isHighSurrogate()) // never hand out half a character
            s.chop(1);
    }
    return s;
}

// A snapshot keeps every value of the file in one table, under its folded section and key
// joined by a LF, which no line holds: one table costs far less than a table per section.
QString slotOf(const QString& foldedSection, const QString& foldedKey) {
    // Both parts must be folded already. keys() splits a slot again at its first LF, so the order
    // section, LF, key is fixed.
    return foldedSection + u'\n' + foldedKey;
}

// The snapshot, readSection() and commit() share this size limit, so they agree on which files can
// be read.
AtomicFile::Contents load(const QString& path) {
    return AtomicFile::read(path, ProfileFile::maxFileSize);
}

// Reports the names as the caller gave them, before trimming. commit() then goes on with its other
// edits.
bool editRefused(const QString& path, const QString& section, const QString& key) {
    Trace::alert("Error: ProfileFile::writeString() path=%s, section=%s, key=%s, error=%s\n",
                 Trace::text(path).constData(), Trace::text(section).constData(),
                 Trace::text(key).constData(), "invalid path, section or key");
    return false;
}

// `edits` counts what was left to write after refused and unchanged edits were dropped, not what
// was queued.
bool commitFailed(const QString& path, int edits, const QByteArray& why) {
    Trace::alert("Error: ProfileFile::writeString() path=%s, %d key(s) not written, error=%s\n",
                 Trace::text(path).constData(), edits, why.constData());
    return false;
}

} // namespace

ProfileFile::Snapshot::Snapshot(const QString& path) : m_path(path) {
    AtomicFile::removeStaleTemporaries(path, staleTemporaryAgeSeconds);
    const AtomicFile::Contents file = load(path);
    if (file.status == AtomicFile::Contents::Ok)
        parse(file.bytes);
    // A file that exists but could not be read is neither loaded nor missing, so a caller does not
    // take it for a first start.
    m_missingAtRead = file.status == AtomicFile::Contents::Missing && !path.isEmpty();
}

void ProfileFile::Snapshot::parse(const QByteArray& bytes) {
    // Set before the scan, so a file without a single key still counts as loaded.
    m_loaded = true;
    IniText(bytes).scan(
        [this](const QString& section, const IniText::Entry& e, const IniText::Line&, bool first) {
            if (first) {
                m_sectionOrder.append(e.name.toString());
                m_sectionNames.insert(section);
            }
        },
        [this](const QString& section, const IniText::Entry& e, const IniText::Line&, bool) {
            const QString slot = slotOf(section, IniText::folded(e.name));
            // The first value wins: with "A=1" and later "A=2" in a section, or in a second
            // section of the same name, 1 stays.
            if (!m_values.contains(slot))
                m_values.insert(slot, IniText::unquote(e.value));
        });
}

// Null means the key is absent; a key with an empty value gives a pointer to "". The pointer leads
// into m_values, so it must not be kept across a set().
const QString* ProfileFile::Snapshot::find(const QString& section, const QString& key) const {
    if (section.contains(u'\n') || key.contains(u'\n'))
        return nullptr; // no name in a file holds one, and the slot must not be forged
    const auto value = m_values.constFind(slotOf(IniText::folded(IniText::trimBlanks(section)),
                                                 IniText::folded(IniText::trimBlanks(key))));
    return value == m_values.cend() ? nullptr : &*value;
}

bool ProfileFile::Snapshot::stillMissing() const {
    return !m_loaded && !m_path.isEmpty() && AtomicFile::isAbsent(m_path);
}

// Called by commit() once a write has succeeded, with trimmed names and a cleaned value. Unlike
// parse() it replaces a value already there. A new section goes last in the order, as it does in
// the file.
void ProfileFile::Snapshot::set(const QString& section, const QString& key, const QString& value) {
    const QString foldedSection = IniText::folded(section);
    if (!m_sectionNames.contains(foldedSection)) {
        m_sectionNames.insert(foldedSection);
        m_sectionOrder.append(section);
    }
    m_values.insert(slotOf(foldedSection, IniText::folded(key)), value);
}

QList<QPair<QString, QString>> ProfileFile::Snapshot::keys() const {
    QList<QPair<QString, QString>> out;
    out.reserve(m_values.size());
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const qsizetype lf = it.key().indexOf(u'\n');
        out.append({it.key().left(lf).toUpper(), it.key().mid(lf + 1).toUpper()});
    }
    // The hash has no order of its own; sorting makes the result the same on every run.
    std::sort(out.begin(), out.end());
    return out;
}

QString ProfileFile::Snapshot::readString(const QString& section, const QString& key,
                                          const QString& defaultValue) const {
    const QString* value = find(section, key);
    return cutToMax(value ? *value : defaultValue);
}

int ProfileFile::Snapshot::readInt(const QString& section, const QString& key,
                                   int defaultValue) const {
    const QString* value = find(section, key);
    return value ? IniText::leadingInt(*value) : defaultValue;
}

// Only queues the edit. Names are checked in commit(), so a bad one shows up there and not here.
void ProfileFile::Batch::writeString(const QString& section, const QString& key,
                                     const QString& value) {
    m_edits.append({section, key, value});
}

// Checks the names, drops what the base already holds, reads the file, looks for conflicts, then
// replaces the file and brings the base up to date. Each failure returns before the base is
// touched.
bool ProfileFile::Batch::commit() {
    // The queue is emptied before any return, so after a failure the caller must queue its edits
    // again.
    const QList<Edit> edits = std::exchange(m_edits, {});
    m_conflicted = false;
    bool ok = true;
    // Each value as a read returns it once written: what the base is compared with and set to.
    QList<IniText::Edit> valid;
    valid.reserve(edits.size());
    for (const Edit& edit : edits) {
        const QStringView section = IniText::trimBlanks(edit.section);
        const QStringView key = IniText::trimBlanks(edit.key);
        if (m_path.isEmpty() || !IniText::validName(section) || !IniText::validName(key)) {
            ok = editRefused(m_path, edit.section, edit.key);
            continue;
        }
        valid.append({section.toString(), key.toString(), IniText::cleaned(edit.value)});
    }
    if (m_guarded) {
        // Only what the program changed is written: the last edit of each key decides, and one
        // that sets what the base holds goes.
        QSet<QPair<QString, QString>> later;
        QList<IniText::Edit> changed;
        // Walking backwards meets the last edit of a key first. With A=1 in the base and edits
        // A=2, A=1, the last one equals the base and is dropped, and A=2 is skipped because its
        // key was already seen: nothing is written.
        for (auto e = valid.crbegin(); e != valid.crend(); ++e) {
            const qsizetype seen = later.size();
            later.insert({IniText::folded(e->section), IniText::folded(e->key)});
            const QString* was = m_base.find(e->section, e->key);
            // The set grows only for a key not seen before, so an unchanged size marks an older
            // edit that a later one overrides.
            if (later.size() != seen && !(was && *was == e->value))
                changed.append(*e);
        }
        // Back to the order of the calls, which is the order in which the edits are handed to
        // withEdits().
        std::reverse(changed.begin(), changed.end());
        valid = std::move(changed);
    }
    // With no edit left the disk is not touched, and a missing file is not created. The result is
    // still false if a name was refused.
    if (valid.isEmpty())
        return ok;
    AtomicFile::removeStaleTemporaries(m_path, staleTemporaryAgeSeconds);
    const AtomicFile::Contents file = load(m_path);
    // A missing file is no failure here: the edits create it.
    if (file.status == AtomicFile::Contents::Failed)
        return commitFailed(m_path, int(valid.size()), file.failure);
    const IniText text(file.bytes);
    if (!text.wholeUnits())
        return commitFailed(m_path, int(valid.size()), "UTF-16 file of odd length");
    if (m_guarded) {
        // Parsed from the same bytes that are edited below, so check and edit see one state of the
        // file. It stays empty when the file is gone; a key the base held then counts as a
        // conflict.
        Snapshot disk;
        if (file.status == AtomicFile::Contents::Ok)
            disk.parse(file.bytes);
        for (const IniText::Edit& e : valid) {
            const QString* was = m_base.find(e.section, e.key);
            const QString* now = disk.find(e.section, e.key);
            // No conflict when the key is absent on both sides or present with equal values. Base
            // 1 and disk 3 is a conflict for a new value 2, and so is base 1 and disk 2, although
            // the disk already holds the wanted value.
            if ((was == nullptr) == (now == nullptr) && (!was || *was == *now))
                continue;
            m_conflicted = true;
            return commitFailed(m_path, int(valid.size()),
                                "changed on disk since it was read (section=" +
                                    Trace::text(e.section) + ", key=" + Trace::text(e.key) + ")");
        }
    }
    const bool existed = file.status == AtomicFile::Contents::Ok;
    const QByteArray bytes = text.withEdits(valid);
    // Equal bytes spare the replacement and its fsync; a missing file is written in any case.
    if (!existed || bytes != file.bytes) {
        QByteArray failure;
        if (!AtomicFile::replace(m_path, bytes, existed ? std::optional(file.mode) : std::nullopt,
                                 &failure))
            return commitFailed(m_path, int(valid.size()), failure);
    }
    // Without this the next commit would take the program's own write for a foreign edit: base 1,
    // disk 2. Only the keys just written are updated; a hand edit to another key stays unknown to
    // the base and conflicts once the program sets that key.
    if (m_guarded) {
        m_base.m_loaded = true;
        m_base.m_missingAtRead = false;
        for (const IniText::Edit& e : valid)
            m_base.set(e.section, e.key, e.value);
    }
    return ok;
}

QString ProfileFile::readString(const QString& path, const QString& section, const QString& key,
                                const QString& defaultValue) {
    // Each call reads and parses the whole file; for several keys one Snapshot is cheaper.
    return Snapshot(path).readString(section, key, defaultValue);
}

// Walks the lines itself because a Snapshot keeps neither key order, spelling nor repeated keys;
// here a key set twice is listed twice.
QList<QPair<QString, QString>> ProfileFile::readSection(const QString& path,
                                                        const QString& section) {
    QList<QPair<QString, QString>> entries;
    const AtomicFile::Contents file = load(path);
    if (file.status != AtomicFile::Contents::Ok)
        return entries;
    const IniText text(file.bytes);
    const QStringView wanted = IniText::trimBlanks(section);
    // Keys above the first section header are skipped, as no section is open yet.
    bool inMatching = false;
    qsizetype pos = text.bodyStart();
    IniText::Line line;
    while (text.nextLine(pos, line)) {
        const IniText::Entry e = IniText::parseLine(line.text);
        if (e.kind == IniText::LineKind::Section)
            inMatching = IniText::sameName(e.name, wanted);
        else if (e.kind == IniText::LineKind::Key && inMatching && !e.name.isEmpty())
            entries.append({e.name.toString(), cutToMax(IniText::unquote(e.value))});
    }
    return entries;
}

int ProfileFile::readInt(const QString& path, const QString& section, const QString& key,
                         int defaultValue) {
    return Snapshot(path).readInt(section, key, defaultValue);
}

bool ProfileFile::writeString(const QString& path, const QString& section, const QString& key,
                              const QString& value) {
    // Made from a path, not a snapshot, so there is no conflict check: the value replaces whatever
    // the disk holds.
    Batch batch(path);
    batch.writeString(section, key, value);
    return batch.commit();
}
