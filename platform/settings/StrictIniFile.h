// An INI file read strictly, for programs whose settings must never be half-understood: every
// line is a section header, a key = value line, a comment (';' or '#') or blank, and every
// section and key is one the caller knows; anything else is an error naming the file, the line
// and what is wrong. Owns the entries it read (plain values).
//
// The text rules are IniText's (byte-order marks, line ends, names compared case-insensitively,
// one pair of double quotes around a value removed); values are not cut at any length.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class StrictIniFile {
public:
    struct Entry {
        QString key; // as spelled in the file, blanks trimmed
        QString value;
        int line = 0; // 1-based
    };

    // A section the caller knows. `keys` lists its keys (upper case), each allowed once; a
    // section without keys listed takes keys of any name (names of nodes, for instance).
    struct Section {
        QString name;
        QStringList keys;
    };

    // Reads `path` against `sections`. A missing file is no error (no entries). False with
    // *error ("<path>:<line>: <what>") on the first line that breaks a rule: a line that is
    // neither header, key nor comment, a key before any header, an unknown section or key, a
    // key of a listed section given twice, an unreadable or oversized file.
    bool read(const QString& path, const QList<Section>& sections, QString* error);

    // The entries of `section` (every header of that name, in file order).
    QList<Entry> entries(const QString& section) const;
    const QString& path() const { return m_path; }
    // "<path>:<line>" for messages about one entry.
    QString where(const Entry& entry) const;

private:
    QString m_path;
    QList<QPair<QString, Entry>> m_entries; // upper-case section, entry
};
