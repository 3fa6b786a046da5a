// INI text over bytes: decoding by byte-order mark, line scanning in the text's own encoding,
// line parsing, value quoting, and the one-pass rewrite that applies a batch of edits.
#include "platform/settings/IniText.h"

#include <QHash>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace {

// Where each key stands and where each section takes new keys, found in one pass.
struct Layout {
    struct KeyLine {
        qsizetype start = 0;
        qsizetype contentEnd = 0;
        QString name; // as spelled in the file
    };
    QList<KeyLine> keyLines;
    // Folded section -> folded key -> index in keyLines: the first match in file order, in any
    // section of that name.
    QHash<QString, QHash<QString, qsizetype>> keys;
    // Folded section -> after the last key line of its first occurrence, or after its header.
    QHash<QString, qsizetype> insertAt;
};

Layout layoutOf(const IniText& text) {
    Layout out;
    text.scan(
        [&out](const QString& section, const IniText::Entry&, const IniText::Line& line,
               bool first) {
            if (first)
                out.insertAt.insert(section, line.end);
        },
        [&out](const QString& section, const IniText::Entry& e, const IniText::Line& line,
               bool first) {
            QHash<QString, qsizetype>& keys = out.keys[section];
            const QString key = IniText::folded(e.name);
            if (!keys.contains(key)) {
                keys.insert(key, out.keyLines.size());
                out.keyLines.append({line.start, line.contentEnd, e.name.toString()});
            }
            if (first)
                out.insertAt.insert(section, line.end);
        });
    return out;
}

// New keys of one section, in the order they were first set, spelled as first set; a repeated
// key updates its value.
struct NewKeys {
    QString section; // as the caller spelled it, for a new header
    QStringList names;
    QStringList values;
    QHash<QString, qsizetype> index;

    void set(const QString& foldedKey, const QString& name, const QString& value) {
        const auto it = index.constFind(foldedKey);
        if (it != index.cend()) {
            values[*it] = value;
            return;
        }
        index.insert(foldedKey, names.size());
        names.append(name);
        values.append(value);
    }
    QString lines(const QString& nl) const {
        QString out;
        for (qsizetype i = 0; i < names.size(); ++i)
            out += names[i] + u'=' + values[i] + nl;
        return out;
    }
};

// One piece of the new text: the bytes [from, to) of the old one give way to `text`.
struct Splice {
    qsizetype from = 0;
    qsizetype to = 0;
    int order = 0; // at one offset: keys for existing sections, then new sections, then a line
    QString text;
};

} // namespace

IniText::IniText(QByteArray bytes) : m_bytes(std::move(bytes)) {
    if (m_bytes.startsWith("\xEF\xBB\xBF")) {
        m_bodyStart = 3;
    } else if (m_bytes.startsWith("\xFF\xFE")) {
        m_encoding = Encoding::Utf16Le;
        m_bodyStart = 2;
    } else if (m_bytes.startsWith("\xFE\xFF")) {
        m_encoding = Encoding::Utf16Be;
        m_bodyStart = 2;
    }
    const int unit = unitSize();
    m_bodyEnd = m_bodyStart + (m_bytes.size() - m_bodyStart) / unit * unit;
}

char16_t IniText::unitAt(qsizetype i) const {
    const auto b0 = static_cast<unsigned char>(m_bytes[i]);
    if (m_encoding == Encoding::Utf8)
        return b0;
    const auto b1 = static_cast<unsigned char>(m_bytes[i + 1]);
    return m_encoding == Encoding::Utf16Le ? char16_t(b0 | b1 << 8) : char16_t(b0 << 8 | b1);
}

// A U+FEFF that starts a line is text of that line (the text's own byte-order mark is already
// behind m_bodyStart): QString::fromUtf8 would drop it, and a key written as "\uFEFFK" would
// then read back as "K".
QString IniText::decodeRange(qsizetype from, qsizetype to) const {
    if (m_encoding == Encoding::Utf8) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        return decoder(QByteArrayView(m_bytes.constData() + from, to - from));
    }
    QString s(static_cast<qsizetype>((to - from) / 2), Qt::Uninitialized);
    for (qsizetype i = 0; i < s.size(); ++i)
        s[i] = QChar(unitAt(from + 2 * i));
    return s;
}

QByteArray IniText::encode(const QString& s) const {
    if (m_encoding == Encoding::Utf8)
        return s.toUtf8();
    QByteArray out;
    out.reserve(s.size() * 2);
    for (const QChar ch : s) {
        const char hi = static_cast<char>(ch.unicode() >> 8);
        const char lo = static_cast<char>(ch.unicode() & 0xff);
        out.append(m_encoding == Encoding::Utf16Le ? lo : hi);
        out.append(m_encoding == Encoding::Utf16Le ? hi : lo);
    }
    return out;
}

bool IniText::nextLine(qsizetype& pos, Line& line) const {
    if (pos >= m_bodyEnd)
        return false;
    const int unit = unitSize();
    qsizetype i = pos;
    while (i < m_bodyEnd && unitAt(i) != u'\n')
        i += unit;
    line.start = pos;
    line.terminated = i < m_bodyEnd;
    line.end = line.terminated ? i + unit : i;
    // A CR just before the LF, or ending an unterminated last line, belongs to the line end.
    line.crlf = i > pos && unitAt(i - unit) == u'\r';
    line.contentEnd = line.crlf ? i - unit : i;
    line.text = decodeRange(line.start, line.contentEnd);
    pos = line.end;
    return true;
}

// The line end for added lines: the style of the first line end.
QString IniText::newline() const {
    qsizetype pos = m_bodyStart;
    Line line;
    if (nextLine(pos, line) && (line.terminated || line.crlf))
        return line.crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    return m_encoding == Encoding::Utf8 ? QStringLiteral("\n") : QStringLiteral("\r\n");
}

QByteArray IniText::withEdits(const QList<Edit>& edits) const {
    const Layout layout = layoutOf(*this);
    QHash<qsizetype, QString> replaced; // key line index -> new line text
    QHash<QString, NewKeys> forExisting;
    QList<NewKeys> newSections;
    QHash<QString, qsizetype> newSectionIndex;
    for (const Edit& edit : edits) {
        const QString section = folded(edit.section);
        const QString key = folded(edit.key);
        const QString stored = quoted(cleaned(edit.value));
        const auto keys = layout.keys.constFind(section);
        if (keys != layout.keys.cend() && keys->contains(key)) {
            const qsizetype at = keys->value(key);
            replaced.insert(at, layout.keyLines[at].name + u'=' + stored);
        } else if (layout.insertAt.contains(section)) {
            forExisting[section].set(key, edit.key, stored);
        } else {
            if (!newSectionIndex.contains(section)) {
                newSectionIndex.insert(section, newSections.size());
                newSections.append({edit.section, {}, {}, {}});
            }
            newSections[newSectionIndex.value(section)].set(key, edit.key, stored);
        }
    }

    const QString nl = newline();
    QList<Splice> splices;
    for (auto it = replaced.cbegin(); it != replaced.cend(); ++it) {
        const Layout::KeyLine& line = layout.keyLines[it.key()];
        splices.append({line.start, line.contentEnd, 2, it.value()});
    }
    for (auto it = forExisting.cbegin(); it != forExisting.cend(); ++it) {
        const qsizetype at = layout.insertAt.value(it.key());
        splices.append({at, at, 0, it->lines(nl)});
    }
    for (const NewKeys& section : newSections) {
        const QString text = u'[' + section.section + u']' + nl + section.lines(nl);
        splices.append({m_bodyEnd, m_bodyEnd, 1, text});
    }
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
        return a.from != b.from ? a.from < b.from : a.order < b.order;
    });

    QByteArray out;
    out.reserve(m_bytes.size() + m_bytes.size() / 8 + 256);
    qsizetype cursor = 0;
    // Text added after a last line without a LF first completes that line's end; a bare CR
    // there is already half of it.
    bool lineOpen = m_bodyEnd > m_bodyStart && unitAt(m_bodyEnd - unitSize()) != u'\n';
    for (const Splice& s : splices) {
        out.append(m_bytes.constData() + cursor, s.from - cursor);
        QString text = s.text;
        if (s.from == m_bodyEnd && s.order != 2 && lineOpen) {
            text.prepend(unitAt(m_bodyEnd - unitSize()) == u'\r' ? QStringLiteral("\n") : nl);
            lineOpen = false;
        }
        out.append(encode(text));
        cursor = s.to;
    }
    out.append(m_bytes.constData() + cursor, m_bytes.size() - cursor);
    return out;
}

QStringView IniText::trimBlanks(QStringView s) {
    while (!s.isEmpty() && isBlank(s.front()))
        s = s.sliced(1);
    while (!s.isEmpty() && isBlank(s.back()))
        s.chop(1);
    return s;
}

bool IniText::sameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString IniText::folded(QStringView name) {
    return name.toString().toCaseFolded();
}

IniText::Entry IniText::parseLine(QStringView text) {
    const QStringView t = trimBlanks(text);
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        return {LineKind::Section, trimBlanks(t.mid(1, close < 0 ? -1 : close - 1)), {}};
    }
    const qsizetype eq = t.indexOf(u'=');
    if (t.startsWith(u';') || eq < 0)
        return {};
    return {LineKind::Key, trimBlanks(t.first(eq)), trimBlanks(t.sliced(eq + 1))};
}

bool IniText::validName(QStringView name) {
    if (name.isEmpty() || name.startsWith(u';') || name.startsWith(u'['))
        return false;
    for (const QChar ch : name) {
        if (ch.unicode() < 0x20 || ch == u']' || ch == u'=')
            return false;
    }
    return true;
}

// Most values hold no control character: they are shared, not copied.
QString IniText::cleaned(const QString& value) {
    QString v = value;
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v.at(i).unicode() < 0x20)
            v[i] = u' ';
    }
    return v;
}

QString IniText::quoted(const QString& v) {
    if (!v.isEmpty() &&
        (isBlank(v.front()) || isBlank(v.back()) || v.front() == u'"' || v.back() == u'"'))
        return u'"' + v + u'"';
    return v;
}

QString IniText::unquote(QStringView value) {
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
        value = value.sliced(1, value.size() - 2);
    return value.toString();
}

int IniText::leadingInt(QStringView v) {
    qsizetype i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
        negative = v[i] == u'-';
        ++i;
    }
    quint32 n = 0;
    for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i)
        n = n * 10u + (v[i].unicode() - u'0');
    return static_cast<int>(negative ? 0u - n : n);
}
