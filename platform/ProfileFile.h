// INI profile files as the Windows private-profile functions keep them: read a key, read a number,
// set a key. Owns nothing; every call opens the file, and a write replaces it atomically.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

// Encoding: a file that starts with a UTF-16 byte-order mark (as Windows writes them) is read as
// UTF-16, any other as UTF-8 (a UTF-8 BOM is skipped). A write keeps the file's encoding, its BOM,
// its line-end style and every line it does not set, byte for byte; a new file is UTF-8 without
// BOM with LF line ends. Files over maxFileSize read as missing and are never rewritten.
//
// Matching: sections and keys compare case-insensitively, ignoring blanks (space, tab) around
// them; the first match in file order wins on read and is the one a write updates. Lines that
// start with ';' are comments; lines without '=' inside a section are ignored.
//
// Values: so that no value can add a line, a key or a section, each control character of a value
// (U+0000 to U+001F, CR and LF included) is written as one blank. A value that starts or ends with
// a blank or a double quote is written inside a pair of double quotes, which reading removes, so
// every value without control characters reads back exactly as written.
class ProfileFile {
public:
    static constexpr int maxValueLength = 259;             // UTF-16 code units a read returns
    static constexpr qint64 maxFileSize = 4 * 1024 * 1024; // larger files count as unreadable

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
    // through a synced temporary file renamed over the old one, which keeps its permission bits.
    // Returns false, with an "Error:" line through Trace::alert naming the path and the cause, when
    // the file cannot be read whole or replaced, or when the section or key is empty, contains a
    // control character, ']' or '=', or starts with ';' or '['; the file is then unchanged.
    // Blocks for the file's fsync: meant for the few writes at exit, not for every edit.
    static bool writeString(const QString& path, const QString& section, const QString& key,
                            const QString& value);
};
