// Tests of IniText on bytes alone: lines and entries in each encoding, and the exact bytes a set
// of edits gives where the profile-file tests only compare writes with each other.
#include "platform/settings/IniText.h"

#include <QTest>

namespace {

// Starts with the byte order mark and writes each 16-bit unit as two bytes: U+65E5 becomes 65 E5
// in big-endian order and E5 65 in little-endian. Bytes are appended singly, so the zero half of
// an ASCII character is kept.
QByteArray utf16(const QString& s, bool bigEndian) {
    QByteArray out(bigEndian ? "\xFE\xFF" : "\xFF\xFE");
    for (const QChar ch : s) {
        const char hi = static_cast<char>(ch.unicode() >> 8);
        const char lo = static_cast<char>(ch.unicode() & 0xff);
        out.append(bigEndian ? hi : lo);
        out.append(bigEndian ? lo : hi);
    }
    return out;
}

using Edits = QList<QStringList>; // {section, key, value} each

} // namespace

class TestIniText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each line as "[name]" for a header, "name=value" for a key, "-" for neither.
    void entries_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        // False when UTF-16 input ends in half a unit.
        QTest::addColumn<bool>("wholeUnits");
        const QString text = QStringLiteral("[A]\r\nK=\u65E5\r\n; c\r\n");
        const QStringList parsed{"[A]", QStringLiteral("K=\u65E5"), "-"};
        QTest::newRow("UTF-16LE") << utf16(text, false) << parsed << true;
        QTest::newRow("UTF-16BE") << utf16(text, true) << parsed << true;
        // One stray byte follows complete units. It must not appear as text or change the entries
        // before it.
        QTest::newRow("UTF-16 of odd length: the last byte is no text")
            << utf16(text, true) + 'K' << parsed << false;
        // Only LF ends a line, so the first line is "[A]" plus text after the bracket, which is
        // ignored, and K is never seen. The CR at the very end is not part of the value of L.
        QTest::newRow("a CR inside a line ends nothing")
            << QByteArray("[A]\rK=1\nL=2\r") << QStringList{"[A]", "L=2"} << true;
        // The first three bytes are the mark that bodyStart() skips; the same three again belong
        // to the key name.
        QTest::newRow("U+FEFF after the BOM is text")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFK=1\n[A]\n")
            << QStringList{QStringLiteral("\uFEFFK=1"), "[A]"} << true;
        // Blanks around names and values go, those inside a name stay, and a header needs no
        // closing bracket. parseLine() leaves the quotes on the value.
        QTest::newRow("unclosed header, blanks, no line end")
            << QByteArray(" [ A B \n  k  =  \" v \"  ") << QStringList{"[A B]", "k=\" v \""}
            << true;
    }
    void entries() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        QFETCH(bool, wholeUnits);
        const IniText text(bytes);
        QStringList seen;
        qsizetype pos = text.bodyStart();
        IniText::Line line;
        // nextLine() moves pos forward and fills line until the text is used up. Empty lines are
        // not listed, so they cannot show up as "-".
        while (text.nextLine(pos, line)) {
            const IniText::Entry e = IniText::parseLine(line.text);
            if (e.kind == IniText::LineKind::Section)
                seen.append(u'[' + e.name.toString() + u']');
            else if (e.kind == IniText::LineKind::Key)
                seen.append(e.name.toString() + u'=' + e.value.toString());
            else if (!line.text.isEmpty())
                seen.append(QStringLiteral("-"));
        }
        QCOMPARE(seen, expected);
        QCOMPARE(text.wholeUnits(), wholeUnits);
    }

    void withEdits_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<Edits>("edits");
        QTest::addColumn<QByteArray>("after");
        // One edit for each case: replace a key, add a key to an existing section, add a section.
        // The value " 3" is written in quotes, since its leading blank would otherwise be trimmed
        // when read.
        const Edits three{{"A", "K", "2"}, {"A", "L", " 3"}, {"B", "M", "4"}};
        QTest::newRow("UTF-16BE keeps its order and CR LF")
            << utf16(QStringLiteral("[A]\r\nK=1\r\n"), true) << three
            << utf16(QStringLiteral("[A]\r\nK=2\r\nL=\" 3\"\r\n[B]\r\nM=4\r\n"), true);
        // There is no line end to copy here, so UTF-16 gets CR LF, while the empty 8-bit input
        // further down gets LF.
        QTest::newRow("UTF-16 without a line end adds CR LF lines")
            << utf16(QStringLiteral("[A]"), false) << three
            << utf16(QStringLiteral("[A]\r\nK=2\r\nL=\" 3\"\r\n[B]\r\nM=4\r\n"), false);
        // Section names match in either case: L is found and replaced under [a], while the new N
        // goes to the end of the first [A], after K=1.
        QTest::newRow("first occurrence of a section takes new keys, any occurrence is found")
            << QByteArray("[A]\nK=1\n[B]\n[a]\nL=2\n")
            << Edits{{"A", "L", "9"}, {"A", "N", "5"}, {"B", "K", "6"}}
            << QByteArray("[A]\nK=1\nN=5\n[B]\nK=6\n[a]\nL=9\n");
        // CR, LF and TAB each become one blank, so the value stays on its line and cannot start a
        // section of its own.
        QTest::newRow("control characters become blanks")
            << QByteArray() << Edits{{"A", "K", "x\r\n[B]\tK=1"}}
            << QByteArray("[A]\nK=x  [B] K=1\n");
        // The second edit finds the key that the first one has just added, so edits build on each
        // other.
        QTest::newRow("the same key twice: the last value, the first spelling")
            << QByteArray("[A]\n") << Edits{{"A", "Key", "1"}, {"a", "KEY", "2"}}
            << QByteArray("[A]\nKey=2\n");
    }
    void withEdits() {
        QFETCH(QByteArray, before);
        QFETCH(Edits, edits);
        QFETCH(QByteArray, after);
        QList<IniText::Edit> list;
        for (const QStringList& e : edits)
            list.append({e[0], e[1], e[2]});
        // Compares raw bytes, so the mark, the byte order and the line ends count as well as the
        // text.
        QCOMPARE(IniText(before).withEdits(list), after);
    }
};

QTEST_GUILESS_MAIN(TestIniText)
#include "tst_initext.moc"
