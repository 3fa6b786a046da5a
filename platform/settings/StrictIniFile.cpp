// Strict INI reading: line by line, against a table of known sections and keys.
#include "platform/settings/StrictIniFile.h"

#include "platform/settings/IniText.h"
#include "platform/settings/ProfileFile.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace {
// For the error text only: shows the user which section names would be accepted.
QString knownNames(const QList<StrictIniFile::Section>& sections) {
    QStringList names;
    for (const StrictIniFile::Section& s : sections)
        names << s.name;
    return names.join(QStringLiteral(", "));
}
} // namespace

QString StrictIniFile::where(const Entry& entry) const {
    return QStringLiteral("%1:%2").arg(m_path).arg(entry.line);
}

// Collects from all blocks of that name, in file order. An absent section and one without keys
// both give an empty list.
QList<StrictIniFile::Entry> StrictIniFile::entries(const QString& section) const {
    QList<Entry> out;
    const QString name = section.toUpper();
    for (const auto& e : m_entries)
        if (e.first == name)
            out.append(e.second);
    return out;
}

// Stops at the first bad line and sets `error` only then. After false the entries above that line
// are still held, so the result counts only after true.
bool StrictIniFile::read(const QString& path, const QList<Section>& sections, QString* error) {
    m_path = path;
    m_entries.clear();
    const QFileInfo info(path);
    // No file means no settings, not an error.
    if (!info.exists())
        return true;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read").arg(path);
        return false;
    }
    // Tested before readAll(), so a huge file is not pulled into memory.
    if (file.size() > ProfileFile::maxFileSize) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(path).arg(ProfileFile::maxFileSize);
        return false;
    }
    const IniText text(file.readAll());
    const auto fail = [&](int line, const QString& what) {
        *error = QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what);
        return false;
    };

    const Section* current = nullptr;
    QHash<QString, int> seenAt; // upper-case section LF upper-case key -> line
    qsizetype pos = text.bodyStart();
    IniText::Line line;
    int number = 0;
    while (text.nextLine(pos, line)) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows, starting at 1.
        ++number;
        const QStringView t = IniText::trimBlanks(line.text);
        // Comments are known only at the start of a line: "A=1 ; x" has the value "1 ; x".
        if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#'))
            continue;
        if (t.startsWith(u'[')) {
            const qsizetype close = t.indexOf(u']');
            if (close < 0)
                return fail(number, QStringLiteral("section header without ']': %1").arg(t));
            // A comment behind a header is refused too: "[A] ; x" fails.
            if (!IniText::trimBlanks(t.sliced(close + 1)).isEmpty())
                return fail(number, QStringLiteral("text after the section header: %1").arg(t));
            // In "[ A ]" the bracket is at 4, so three characters are taken from 1 and trimmed to
            // "A".
            const QString name = IniText::trimBlanks(t.sliced(1, close - 1)).toString();
            current = nullptr;
            for (const Section& s : sections)
                if (IniText::sameName(s.name, name))
                    current = &s;
            if (!current)
                return fail(number, QStringLiteral("unknown section [%1] (known: %2)")
                                        .arg(name, knownNames(sections)));
            continue;
        }
        // The first '=' splits the line: "A=b=c" is key A with value "b=c".
        const qsizetype eq = t.indexOf(u'=');
        if (eq < 0)
            return fail(number, QStringLiteral("no '=' in \"%1\" (expected KEY = VALUE)").arg(t));
        const QString key = IniText::trimBlanks(t.first(eq)).toString();
        if (!current)
            return fail(number, QStringLiteral("\"%1\" before any section header").arg(key));
        if (key.isEmpty())
            return fail(number, QStringLiteral("no key before '='"));
        const QString upper = key.toUpper();
        // A section with an empty key list takes any key, and the same key more than once.
        if (!current->keys.isEmpty()) {
            // The comparison is case-sensitive against an upper-case key, so the table must list
            // its keys in upper case.
            if (!current->keys.contains(upper))
                return fail(number,
                            QStringLiteral("unknown setting \"%1\" in [%2] (known: %3)")
                                .arg(key, current->name, current->keys.join(QStringLiteral(", "))));
            // Built from the table's section name, so a repeat is found across blocks: "K=1" under
            // [A] and "k=2" under a second [A] fails, though the second header itself is allowed.
            const QString id = current->name + u'\n' + upper;
            if (seenAt.contains(id))
                return fail(number, QStringLiteral("%1 set twice in [%2] (first on line %3)")
                                        .arg(upper, current->name)
                                        .arg(seenAt.value(id)));
            seenAt.insert(id, number);
        }
        // The section is stored in upper case because entries() looks it up that way; the key
        // keeps its spelling. Trimming comes before unquoting, so blanks inside the quotes
        // survive.
        m_entries.append({current->name.toUpper(),
                          {key, IniText::unquote(IniText::trimBlanks(t.sliced(eq + 1))), number}});
    }
    return true;
}
