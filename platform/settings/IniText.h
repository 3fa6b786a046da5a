// The text of an INI file over its bytes, with no file behind it: the encoding its byte-order
// mark names, its lines in that encoding, what each line is (section header, key, other), how
// values are quoted and cleaned, and the bytes that result from setting keys in it. Owns its
// copy of the bytes (shared, never changed); the views an Entry holds live as long as the line
// text they were parsed from.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>

// Encoding: bytes that start with a UTF-16 byte-order mark are UTF-16 of that order, any other
// UTF-8 (a UTF-8 BOM is skipped). An odd last byte of UTF-16 is no text.
//
// Lines end at LF; a CR before it belongs to the line end, and so does a CR that ends the last
// line without a LF (a file cut after the CR of its last CR LF).
class IniText {
public:
    enum class LineKind { Other, Section, Key };

    // One parsed line: a header's name, or a key's name and raw value, blanks trimmed.
    struct Entry {
        LineKind kind = LineKind::Other;
        QStringView name;
        QStringView value;
    };

    // One line as byte offsets into bytes() and as text without its line end.
    struct Line {
        qsizetype start = 0;
        qsizetype contentEnd = 0; // before CR LF
        qsizetype end = 0;        // after the line end
        bool terminated = false;
        bool crlf = false;
        QString text;
    };

    // A key to set: section and key valid (validName) with blanks trimmed; the value is written
    // cleaned and quoted.
    struct Edit {
        QString section;
        QString key;
        QString value;
    };

    explicit IniText(QByteArray bytes = {});

    const QByteArray& bytes() const { return m_bytes; }
    // False for UTF-16 of odd length: a rewrite could not keep its last byte.
    bool wholeUnits() const { return m_bodyEnd == m_bytes.size(); }

    // The line that starts at pos (begin with bodyStart()), moving pos past it. False at the end.
    qsizetype bodyStart() const { return m_bodyStart; }
    bool nextLine(qsizetype& pos, Line& line) const;

    // In file order, onSection(foldedName, entry, line, firstOccurrence) for each section header
    // and onKey(foldedSection, entry, line, firstOccurrenceOfSection) for each key line inside a
    // section (keys before the first header belong to none).
    template <typename OnSection, typename OnKey>
    void scan(OnSection onSection, OnKey onKey) const {
        QString current;
        bool inSection = false;
        bool inFirst = false;
        QSet<QString> seen;
        qsizetype pos = m_bodyStart;
        Line line;
        while (nextLine(pos, line)) {
            const Entry e = parseLine(line.text);
            if (e.kind == LineKind::Section) {
                current = folded(e.name);
                inSection = true;
                inFirst = !seen.contains(current);
                seen.insert(current);
                onSection(current, e, line, inFirst);
            } else if (e.kind == LineKind::Key && inSection) {
                onKey(current, e, line, inFirst);
            }
        }
    }

    // The bytes with every edit applied, the same as applying them one by one: a key that exists
    // (its first match in file order, in any section of that name) is rewritten in place; a new
    // key goes after the last key of the first section of its name, a new section at the end.
    // Every other byte, the encoding, the BOM and the line-end style stay as they were; added
    // lines end like the file's first line (LF for new UTF-8 text, CR LF for new UTF-16).
    QByteArray withEdits(const QList<Edit>& edits) const;

    // Sections and keys compare case-insensitively, ignoring blanks (space, tab) around them.
    static bool isBlank(QChar ch) { return ch == u' ' || ch == u'\t'; }
    static QStringView trimBlanks(QStringView s);
    static bool sameName(QStringView a, QStringView b);
    // Names compare case-insensitively: their folded form is their key in tables.
    static QString folded(QStringView name);

    // '[' starts a header (up to ']' or the line's end); a line with '=' that does not start
    // with ';' is a key; any other line is neither.
    static Entry parseLine(QStringView text);
    // Not empty, no control character, ']' or '=', and not starting with ';' or '['.
    static bool validName(QStringView name);

    // A value as a read returns it once written: each control character (U+0000 to U+001F, CR
    // and LF included) a blank, so that no value can add a line, a key or a section.
    static QString cleaned(const QString& value);
    // A cleaned value as written in the file: inside double quotes when it starts or ends with a
    // blank or a double quote, so that unquote() gives it back exactly.
    static QString quoted(const QString& value);
    // A raw value as read: one pair of enclosing double quotes removed.
    static QString unquote(QStringView value);
    // The leading decimal digits (optional sign) of a value, wrapping as a 32-bit value; 0 for
    // none.
    static int leadingInt(QStringView value);

private:
    enum class Encoding { Utf8, Utf16Le, Utf16Be };

    int unitSize() const { return m_encoding == Encoding::Utf8 ? 1 : 2; }
    char16_t unitAt(qsizetype i) const;
    QString decodeRange(qsizetype from, qsizetype to) const;
    QByteArray encode(const QString& s) const;
    QString newline() const;

    QByteArray m_bytes;
    Encoding m_encoding = Encoding::Utf8;
    qsizetype m_bodyStart = 0; // after the byte-order mark
    qsizetype m_bodyEnd = 0;   // whole code units only
};
