// INI profile files as the Windows private-profile functions keep them: read a key, read a number,
// set a key; a parsed snapshot for reading many keys and a batch that sets many keys in one
// replacement. Owns nothing between calls; a Snapshot owns its parsed copy, a Batch its edits.
#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

// Encoding: a file that starts with a UTF-16 byte-order mark (as Windows writes them) is read as
// UTF-16, any other as UTF-8 (a UTF-8 BOM is skipped). A write keeps the file's encoding, its BOM,
// its line-end style and every line it does not set, byte for byte; a new file is UTF-8 without
// BOM with LF line ends. Files over maxFileSize read as missing and are never rewritten.
//
// Lines end at LF; a CR before it belongs to the line end, and so does a CR that ends the file's
// last line without a LF (a file cut after the CR of its last CR LF).
//
// Matching: sections and keys compare case-insensitively, ignoring blanks (space, tab) around
// them; the first match in file order wins on read and is the one a write updates. Lines that
// start with ';' are comments; lines without '=' inside a section are ignored.
//
// Values: so that no value can add a line, a key or a section, each control character of a value
// (U+0000 to U+001F, CR and LF included) is written as one blank. A value that starts or ends with
// a blank or a double quote is written inside a pair of double quotes, which reading removes, so
// every value without control characters reads back exactly as written.
//
// Temporary files: a write goes through ".<name>.tmp<random>" beside the file. One left behind by
// a process killed while saving is removed when the file is next loaded (Snapshot) or saved
// (Batch, writeString), once it is older than staleTemporaryAgeSeconds.
class ProfileFile {
public:
    static constexpr int maxValueLength = 259;             // UTF-16 code units a read returns
    static constexpr qint64 maxFileSize = 4 * 1024 * 1024; // larger files count as unreadable
    static constexpr int staleTemporaryAgeSeconds = 60;

    // Like GetPrivateProfileString: value of key in section, or defaultValue when the file,
    // section or key is missing. An existing key with an empty value gives "" (not the default).
    // At most 259 UTF-16 code units are returned (longer values are cut there).
    static QString readString(const QString& path, const QString& section, const QString& key,
                              const QString& defaultValue);

    // Every key of section (of each section of that name, in file order) with its value, as
    // readString() would return it; keys as spelled in the file. Empty when the file or the
    // section is missing or unreadable.
    static QList<QPair<QString, QString>> readSection(const QString& path, const QString& section);

    // Like GetPrivateProfileInt: missing key -> defaultValue; otherwise the leading decimal
    // digits (optional sign) of the value, so "70000" -> 70000, "-1" -> -1, "12ab" -> 12,
    // "abc" or "" -> 0. Overflow wraps as a 32-bit value. Callers keep their own low 16 bits.
    static int readInt(const QString& path, const QString& section, const QString& key,
                       int defaultValue);

    // Like WritePrivateProfileString: sets key=value in section, creating the file/section/key
    // as needed and keeping every other line of the file as it was. A new key goes after the last
    // key of its section, a new section at the end of the file. The new content reaches the disk
    // through a synced temporary file renamed over the old one, which keeps its permission bits;
    // a symlink stays a symlink and its target is replaced.
    // Returns false, with an "Error:" line through Trace::alert naming the path and the cause, when
    // the file cannot be read whole or replaced, or when the section or key is empty, contains a
    // control character, ']' or '=', or starts with ';' or '['; the file is then unchanged.
    // Blocks for the file's fsync: meant for the few writes at exit, not for every edit.
    static bool writeString(const QString& path, const QString& section, const QString& key,
                            const QString& value);

    class Batch;

    // The file read and parsed once: any number of reads with the rules of readString/readInt.
    class Snapshot {
    public:
        // No file: nothing loaded, every read gives its default.
        Snapshot() = default;
        // Reads the file now (a missing or unreadable one reads as empty).
        explicit Snapshot(const QString& path);

        const QString& path() const { return m_path; }
        // False when the file was missing, unreadable or too large.
        bool isLoaded() const { return m_loaded; }
        // True when the file was not loaded and no file is at the path now: a save with nothing
        // changed still writes one, so that there is a file to edit, but never where a file
        // appeared meanwhile or could not be read.
        bool stillMissing() const;
        // True when no file was at the path when it was read and nothing has been written
        // through this snapshot since, whatever another writer has put there meanwhile: the
        // program then owes the file every one of its keys.
        bool missingAtRead() const { return m_missingAtRead; }
        QString readString(const QString& section, const QString& key,
                           const QString& defaultValue) const;
        int readInt(const QString& section, const QString& key, int defaultValue) const;
        // The sections in file order, each name once, as first spelled (blanks trimmed).
        const QStringList& sections() const { return m_sectionOrder; }
        // Every key of the file with its section, both in upper case, sorted by section then
        // key: one pass however many sections the file has.
        QList<QPair<QString, QString>> keys() const;

    private:
        friend class ProfileFile::Batch;
        const QString* find(const QString& section, const QString& key) const;
        // Parses `bytes` as the content of the file at path.
        void parse(const QByteArray& bytes);
        void set(const QString& section, const QString& key, const QString& value);

        QString m_path;
        bool m_loaded = false;
        bool m_missingAtRead = false;
        QStringList m_sectionOrder;
        QSet<QString> m_sectionNames;     // case-folded
        QHash<QString, QString> m_values; // case-folded section, LF, case-folded key
    };

    // Edits to one file, applied together by commit() with one read and one replacement, and
    // the same result as the same writeString calls made one after another.
    //
    // A batch made from a snapshot (the file as this program last read or wrote it) changes only
    // what the program itself changed, and never a value edited on disk meanwhile: an edit that
    // sets the value the snapshot holds is dropped, and when any other edit's key no longer holds
    // on disk what the snapshot holds, commit() writes nothing and reports the conflict. Lines
    // the batch does not set keep whatever the disk holds, hand edits included.
    class Batch {
    public:
        explicit Batch(const QString& path) : m_path(path) {}
        explicit Batch(const Snapshot& base) : m_path(base.path()), m_base(base), m_guarded(true) {}

        void writeString(const QString& section, const QString& key, const QString& value);
        int size() const { return int(m_edits.size()); }

        // Applies every edit. A refused section or key is reported like writeString's and
        // skipped, the other edits still apply; a file that cannot be read whole or replaced is
        // reported and left unchanged. False when anything was refused or failed. Leaves the
        // batch empty. Nothing is written when no byte changes.
        bool commit();
        // True after a commit() that wrote nothing because a key it would set was edited on disk
        // since the snapshot was taken (reported with an "Error:" line through Trace::alert).
        bool conflicted() const { return m_conflicted; }
        // The snapshot the batch was made from, with the values of every successful commit:
        // the base for the next save.
        const Snapshot& base() const { return m_base; }

    private:
        struct Edit {
            QString section;
            QString key;
            QString value;
        };
        QString m_path;
        QList<Edit> m_edits;
        Snapshot m_base;
        bool m_guarded = false;
        bool m_conflicted = false;
    };
};
