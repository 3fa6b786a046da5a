// Tests of ProfileFile: Windows-compatible reading, in-place edits, encodings and safe writes.
// Owns only the temporary directory of each test.
#include "platform/base/Trace.h"
#include "platform/settings/ProfileFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes each 16-bit code unit low byte first behind the FF FE mark, so U+65E5 becomes E5 65.
// Characters beyond 16 bits would pass through as their two surrogate units.
QByteArray utf16le(const QString& s) {
    QByteArray out("\xFF\xFE");
    for (const QChar ch : s) {
        out.append(static_cast<char>(ch.unicode() & 0xff));
        out.append(static_cast<char>(ch.unicode() >> 8));
    }
    return out;
}

using Edits = QList<QStringList>; // {section, key, value} each

// Sets a file's modification time `age` seconds into the past.
bool age(const QString& path, int seconds) {
    // Read-write access keeps the content while giving setFileTime() the open file it needs. A
    // file that cannot be opened gives false before the time is touched, so callers wrap the call
    // in QVERIFY.
    QFile f(path);
    return f.open(QIODevice::ReadWrite) &&
           f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-seconds),
                         QFileDevice::FileModificationTime);
}

} // namespace

// The tests plant exact bytes, call ProfileFile, then compare the whole file or read the value
// back, so an unwanted change elsewhere in the file shows too. One directory serves the whole run,
// and test functions run in declaration order. write() counts the files in that directory and
// batchMatchesSingleWrites() leaves Single.ini there, so write() has to stay ahead of it.
class TestProfileFile : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, not one test function; its destructor removes the
    // directory with whatever is still in it.
    QTemporaryDir m_dir;
    QString m_path;

    // A failed check in here returns from this helper only, and the calling test goes on with the
    // failure recorded. The QFile closes on return, which flushes the bytes before ProfileFile
    // opens the same path.
    void putFile(const QByteArray& bytes) {
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QByteArray fileBytes() const { return bytesOf(m_path); }
    // A missing or unreadable file gives the same empty array as an empty one, so a test that
    // cares about the difference has to ask QFile::exists() as well.
    static QByteArray bytesOf(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The counterpart of putFile() for files beside the settings file, such as planted temporaries
    // or the target of a symlink.
    static void putBytes(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }

private Q_SLOTS:
    // QtTest calls this before each test function and again before each data row, so a row starts
    // with no settings file. If the path is a symlink, the link goes and its target stays. Other
    // files in the directory are left to the tests that made them.
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("Settings.ini"));
        QFile::remove(m_path);
    }

    void readInt_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("expected");
        // Port numbers are not cut to 16 bits here: a cut would turn 70000 into 4464 and hide the
        // bad setting from the caller.
        QTest::newRow("above 16 bits") << QByteArray("PORT=70000") << 70000;
        QTest::newRow("negative") << QByteArray("PORT=-1") << -1;
        // A key that is present but holds no number gives 0; the default of 55000 is for a missing
        // key, as the last row shows.
        QTest::newRow("letters") << QByteArray("PORT=abc") << 0;
        QTest::newRow("digits then letters") << QByteArray("PORT=12ab") << 12;
        QTest::newRow("empty value") << QByteArray("PORT=") << 0;
        QTest::newRow("blanks around") << QByteArray("  port =  4242  ") << 4242;
        QTest::newRow("quoted") << QByteArray("PORT=\"80\"") << 80;
        // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
        QTest::newRow("wraps at 32 bits") << QByteArray("PORT=4294967297") << 1;
        QTest::newRow("missing key") << QByteArray("OTHER=5") << 55000;
    }
    void readInt() {
        QFETCH(QByteArray, line);
        QFETCH(int, expected);
        putFile("[SYSTEM]\n" + line + "\n");
        // The default 55000 is the expected result of the missing-key row and of no other, so
        // falling back by mistake cannot pass for a parsed value.
        QCOMPARE(ProfileFile::readInt(m_path, "SYSTEM", "PORT", 55000), expected);
    }

    void readString_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blanks trimmed") << "SYSTEM"
                                        << "NODENAME"
                                        << "alpha";
        QTest::newRow("case-insensitive") << "system"
                                          << "nodename"
                                          << "alpha";
        QTest::newRow("empty value") << "SYSTEM"
                                     << "EMPTY"
                                     << "";
        // The outer pair of quotes goes, but the blanks inside it stay. This is how a value with
        // blanks at its edges survives the trimming that NODENAME gets.
        QTest::newRow("quotes removed") << "SYSTEM"
                                        << "QUOTED"
                                        << " padded ";
        // Without a closing partner the quote is ordinary text and belongs to the value.
        QTest::newRow("one quote kept") << "SYSTEM"
                                        << "HALF"
                                        << "\"x";
        QTest::newRow("first key wins") << "SYSTEM"
                                        << "DUP"
                                        << "1";
        QTest::newRow("other section") << "OTHER"
                                       << "NODENAME"
                                       << "beta";
        // The key asked for is exactly the text before the equals sign of the comment line, so a
        // reader that did not skip comments would find it and return 1.
        QTest::newRow("comment is no key") << "SYSTEM"
                                           << "; HIDDEN"
                                           << "default";
        QTest::newRow("missing key") << "SYSTEM"
                                     << "NONE"
                                     << "default";
        QTest::newRow("missing section") << "NOSUCH"
                                         << "NODENAME"
                                         << "default";
        // An empty section name does not stand for the lines ahead of the first header; LOOSE
        // cannot be reached that way.
        QTest::newRow("key before any section") << ""
                                                << "LOOSE"
                                                << "default";
    }
    void readString() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        // One text serves all rows. The header has blanks inside its brackets and still answers to
        // SYSTEM, and the line without an equals sign must be passed over without hiding the DUP
        // lines after it.
        putFile("LOOSE=1\n[ System ]\n  NodeName  =  alpha  \nEMPTY=\nQUOTED=\" padded \"\n"
                "HALF=\"x\n; HIDDEN=1\nno equals sign\nDUP=1\nDUP=2\n[OTHER]\nNODENAME=beta\n");
        QCOMPARE(ProfileFile::readString(m_path, section, key, "default"), expected);
    }

    void readStringMissingFileAndCut() {
        // Relies on init() having removed the file: nothing to read gives the default, not an
        // error.
        QCOMPARE(ProfileFile::readString(m_path, "SYSTEM", "NODENAME", "host"), QString("host"));
        const QString longValue = QString(300, u'v');
        putFile("[SYSTEM]\nNODENAME=" + longValue.toUtf8() + "\n");
        // A value of 300 characters comes back as its first 259, without a report to the caller
        // that 41 were dropped.
        QCOMPARE(ProfileFile::readString(m_path, "SYSTEM", "NODENAME", ""), longValue.left(259));
    }

    // Each row gives the complete file expected afterwards, so comments, gaps, key order, line
    // ends and encoding are compared byte for byte along with the edited value.
    void write_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        const QByteArray file = "; settings\n[SYSTEM]\nNODENAME=a\n; note\nPORT=1\n\n"
                                "; services\n[SERVICE0]\nPORT=7\n";
        // Section and key are given in lower case and match regardless; the spelling already in
        // the file, PORT, is kept.
        QTest::newRow("replace in place")
            << file << "system"
            << "port"
            << "2"
            << QByteArray("; settings\n[SYSTEM]\nNODENAME=a\n; note\nPORT=2\n\n"
                          "; services\n[SERVICE0]\nPORT=7\n");
        // The key goes behind PORT=1 and ahead of the blank line. Inserting just before the next
        // header would put it under the comment that introduces SERVICE0.
        QTest::newRow("new key after last key of its section")
            << file << "SYSTEM"
            << "HOSTNAME"
            << "h"
            << QByteArray("; settings\n[SYSTEM]\nNODENAME=a\n; note\nPORT=1\nHOSTNAME=h\n\n"
                          "; services\n[SERVICE0]\nPORT=7\n");
        QTest::newRow("new section at end") << file << "SERVICE1"
                                            << "PORT"
                                            << "8" << file + "[SERVICE1]\nPORT=8\n";
        QTest::newRow("empty section") << QByteArray("[A]\n[B]\n") << "A"
                                       << "K"
                                       << "1" << QByteArray("[A]\nK=1\n[B]\n");
        // The last line must get its line end first, or the new key would run into it as K=1L=2.
        QTest::newRow("no final line end") << QByteArray("[A]\nK=1") << "A"
                                           << "L"
                                           << "2" << QByteArray("[A]\nK=1\nL=2\n");
        // The new section takes its CR LF from the existing lines, so the file does not end up
        // with mixed line ends.
        QTest::newRow("CRLF kept") << QByteArray("[A]\r\nK=1\r\n") << "B"
                                   << "K"
                                   << "2" << QByteArray("[A]\r\nK=1\r\n[B]\r\nK=2\r\n");
        QTest::newRow("UTF-8 BOM kept")
            << QByteArray("\xEF\xBB\xBF[A]\nK=1\n") << "A"
            << "K" << QStringLiteral("\u65E5") << QByteArray("\xEF\xBB\xBF[A]\nK=\xE6\x97\xA5\n");
        // The bytes FF FE 80 are not valid UTF-8. Decoding and encoding the whole file would
        // replace them, so a line that is not edited has to keep its raw bytes.
        QTest::newRow("invalid UTF-8 elsewhere kept")
            << QByteArray("[A]\nX=\xFF\xFE\x80\nK=1\n") << "A"
            << "K"
            << "2" << QByteArray("[A]\nX=\xFF\xFE\x80\nK=2\n");
        // CR and LF become one blank each, which is why two blanks stand before [EVIL] and one
        // after it. Left in, the breaks would let a value add sections and keys.
        QTest::newRow("line break becomes blank")
            << QByteArray() << "A"
            << "K"
            << "x\r\n[EVIL]\nK=1" << QByteArray("[A]\nK=x  [EVIL] K=1\n");
        // Quotes are added because a plain leading blank would be trimmed at the next read.
        QTest::newRow("blank-edged value quoted") << QByteArray() << "A"
                                                  << "K"
                                                  << " x" << QByteArray("[A]\nK=\" x\"\n");
        QTest::newRow("new file UTF-8 LF")
            << QByteArray() << "SYSTEM"
            << "NODENAME" << QStringLiteral("\u65E5\u672C")
            << QByteArray("[SYSTEM]\nNODENAME=\xE6\x97\xA5\xE6\x9C\xAC\n");
    }
    void write() {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        if (!before.isEmpty())
            putFile(before);
        // With an empty `before` no file was planted, so this call has to create it; those rows
        // also fix the form of a new file, UTF-8 without a mark and with LF.
        QVERIFY(ProfileFile::writeString(m_path, section, key, value));
        QCOMPARE(fileBytes(), after);
        // Only the settings file is left: the temporary file was renamed, not copied.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // Looks for the injected text from each side: as a section EVIL, as a key Y in A, and as the
    // harmless single line that K must hold instead.
    void lineBreakInValueAddsNoKey() {
        QVERIFY(ProfileFile::writeString(m_path, "A", "K", "x\n[EVIL]\nK=1\nY=2"));
        QCOMPARE(ProfileFile::readString(m_path, "EVIL", "K", "none"), QString("none"));
        QCOMPARE(ProfileFile::readString(m_path, "A", "Y", "none"), QString("none"));
        QCOMPARE(ProfileFile::readString(m_path, "A", "K", ""), QString("x [EVIL] K=1 Y=2"));
    }

    void windowsUtf16File() {
        const QString text = QStringLiteral("[SYSTEM]\r\nNODENAME=\u65E5\u672C\r\n");
        putFile(utf16le(text));
        QCOMPARE(ProfileFile::readString(m_path, "SYSTEM", "NODENAME", ""),
                 QStringLiteral("\u65E5\u672C"));
        // Two edits in a row check that the encoding is found again in a file ProfileFile has
        // written itself: the mark, two-byte units and CR LF must survive both. The new PORT line
        // goes last, and the second edit shortens the line before it.
        QVERIFY(ProfileFile::writeString(m_path, "SYSTEM", "PORT", "55000"));
        QVERIFY(ProfileFile::writeString(m_path, "SYSTEM", "NODENAME", "n"));
        QCOMPARE(fileBytes(), utf16le(QStringLiteral("[SYSTEM]\r\nNODENAME=n\r\nPORT=55000\r\n")));
    }

    void valueRoundTrip_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // Reading trims edge blanks and takes off one outer pair of quotes, so values that have
        // such edges themselves must be stored in a way that one reading undoes. The row names put
        // brackets around the value to make blanks visible.
        for (const char* v :
             {" lead", "trail ", "  ", "\"quoted\"", "\"", "\"\"", "a\"b", "a=b;c", "", "[x]"})
            QTest::addRow("[%s]", v) << QString(v) << QString(v);
        // The one value that does not come back as given: the tab turns into a blank, and that
        // leading blank is then kept.
        QTest::newRow("tab") << "\tx"
                             << " x";
    }
    void valueRoundTrip() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QVERIFY(ProfileFile::writeString(m_path, "A", "K", value));
        QVERIFY(ProfileFile::writeString(m_path, "A", "NEXT", "n")); // K is not the last line
        QCOMPARE(ProfileFile::readString(m_path, "A", "K", "default"), expected);
        // Shows that the quoting of K did not swallow or damage the line that follows it.
        QCOMPARE(ProfileFile::readString(m_path, "A", "NEXT", "default"), QString("n"));
    }

    // U+FEFF at the start of a key is part of the key, not a byte-order mark: the key reads back,
    // and a key of the same name without it stays a different key.
    void keyStartingWithByteOrderMark_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::newRow("new file") << QByteArray() << "A";
        QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF[A]\nK=1\n") << "A";
        QTest::newRow("UTF-16") << utf16le(QStringLiteral("[A]\r\nK=1\r\n")) << "A";
        // The fuzzer's file: one line (a bare CR ends no line), so all of it is a section header.
        static const char fuzzed[] =
            "[SYST?\r\xEF\xBB\xBFK=bw\\\x02\x01\0\0\0=8079\x01\0\0\0\0\0\x04"
            "2";
        // The array holds zero bytes, so the length comes from sizeof, less the terminator; a
        // constructor taking a plain C string would stop at the first zero. The literal is split
        // before its last digit to keep that digit out of the hex escape.
        QTest::newRow("unclosed section header")
            << QByteArray(fuzzed, sizeof fuzzed - 1) << "SYST?";
    }
    void keyStartingWithByteOrderMark() {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        if (!before.isEmpty())
            putFile(before);
        // Remembers what plain K gives beforehand, a value or the default depending on the row,
        // since writing the marked key must not change it.
        const QString plainBefore = ProfileFile::readString(m_path, section, "K", "none");
        const QString key = QStringLiteral("\uFEFFK");
        QVERIFY(ProfileFile::writeString(m_path, section, key, "x"));
        QCOMPARE(ProfileFile::readString(m_path, section, key, "none"), QString("x"));
        QCOMPARE(ProfileFile::readString(m_path, section, "K", "none"), plainBefore);
        QVERIFY(ProfileFile::writeString(m_path, section, key, "y")); // found again, not added
        // Reads take the first of two equal keys. Had the second write added a line instead of
        // replacing the first, this would still give x.
        QCOMPARE(ProfileFile::readString(m_path, section, key, "none"), QString("y"));
    }

    // A batch made from a snapshot writes only what changed since the snapshot, and nothing at
    // all when a key it would change was edited on disk meanwhile. "-" is no file.
    void batchFromSnapshot_data() {
        QTest::addColumn<QByteArray>("read");   // when the snapshot was taken
        QTest::addColumn<QByteArray>("onDisk"); // when the batch is committed
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<QByteArray>("after");
        const QByteArray k1 = "[A]\nK=1\n";
        QTest::newRow("our change") << k1 << k1 << "K"
                                    << "5" << false << QByteArray("[A]\nK=5\n");
        // Writing 1 over a snapshot that says 1 is no change of ours, so the 2 on disk stays and
        // commit() still reports success.
        QTest::newRow("no change of ours, disk edited")
            << k1 << QByteArray("; mine\n[A]\nK=2\n") << "K"
            << "1" << false << QByteArray("; mine\n[A]\nK=2\n");
        // The edit is applied to the file as it is now, not to the text of the snapshot, or L
        // would fall back from 2 to 1.
        QTest::newRow("our change, another key edited")
            << QByteArray("[A]\nK=1\nL=1\n") << QByteArray("[A]\nK=1\nL=2\n") << "K"
            << "5" << false << QByteArray("[A]\nK=5\nL=2\n");
        QTest::newRow("our change, same key edited") << k1 << QByteArray("[A]\nK=2\n") << "K"
                                                     << "5" << true << QByteArray("[A]\nK=2\n");
        QTest::newRow("key we add, added on disk")
            << QByteArray("[A]\n") << QByteArray("[A]\nK=2\n") << "K"
            << "5" << true << QByteArray("[A]\nK=2\n");
        QTest::newRow("key we change, removed on disk") << k1 << QByteArray("[A]\n") << "K"
                                                        << "5" << true << QByteArray("[A]\n");
        // A deleted file counts as an edit of the key and is not brought back by the commit.
        QTest::newRow("file removed on disk") << k1 << QByteArray("-") << "K"
                                              << "5" << true << QByteArray("-");
        QTest::newRow("missing, still missing") << QByteArray("-") << QByteArray("-") << "K"
                                                << "5" << false << QByteArray("[A]\nK=5\n");
        QTest::newRow("missing, then made by hand with that key")
            << QByteArray("-") << QByteArray("[A]\nK=2\n") << "K"
            << "5" << true << QByteArray("[A]\nK=2\n");
        QTest::newRow("missing, then made by hand with another key")
            << QByteArray("-") << QByteArray("[A]\nL=2\n") << "K"
            << "5" << false << QByteArray("[A]\nL=2\nK=5\n");
    }
    void batchFromSnapshot() {
        QFETCH(QByteArray, read);
        QFETCH(QByteArray, onDisk);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, conflict);
        QFETCH(QByteArray, after);
        // Removes the old file first, so that "-" really leaves none.
        const auto put = [this](const QByteArray& bytes) {
            QFile::remove(m_path);
            if (bytes != "-")
                putFile(bytes);
        };
        put(read);
        // Must be taken between the two put() calls: it keeps the first state as the base the
        // batch compares with.
        const ProfileFile::Snapshot snapshot(m_path);
        put(onDisk);
        QByteArray traces;
        Trace::setCapture(&traces);
        ProfileFile::Batch batch(snapshot);
        batch.writeString("A", key, value);
        const bool committed = batch.commit();
        // Capturing ends before the first check. A failed QCOMPARE leaves the function at once,
        // and the trace code would keep a pointer to the destroyed local array. The result of
        // commit() is held in a variable for the same reason.
        Trace::setCapture(nullptr);
        QCOMPARE(committed, !conflict);
        QCOMPARE(batch.conflicted(), conflict);
        QCOMPARE(traces.contains("changed on disk since it was read (section=A, key=K)"), conflict);
        QCOMPARE(QFile::exists(m_path) ? fileBytes() : QByteArray("-"), after);
        // The batch's base holds what this program last wrote: saving the same again writes
        // nothing, even over a later edit of that key.
        if (!conflict && value != "1") {
            put("[A]\nK=7\n");
            // The base now says 5, so asking for 5 again is no change even though the disk says 7.
            // Starting from the old snapshot, with K=1, it would be a conflict.
            ProfileFile::Batch again(batch.base());
            again.writeString("A", key, value);
            QVERIFY(again.commit());
            QCOMPARE(fileBytes(), QByteArray("[A]\nK=7\n"));
        }
    }

    // These names could not be read back as written: "K=1" would come back as key K, ";K" as a
    // comment and "[B]" as a header. They are refused rather than altered, unlike line breaks in a
    // value.
    void refusedNames_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::newRow("bracket in section") << "A]B"
                                            << "K";
        QTest::newRow("line break in section") << "A\nB"
                                               << "K";
        QTest::newRow("equals in key") << "A"
                                       << "K=1";
        QTest::newRow("comment key") << "A"
                                     << ";K";
        QTest::newRow("section-like key") << "A"
                                          << "[B]";
        QTest::newRow("line break in key") << "A"
                                           << "K\r\n[B]";
        // Blanks around a key do not count, so this one is empty once trimmed.
        QTest::newRow("empty key") << "A"
                                   << "  ";
    }
    void refusedNames() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        putFile("[A]\nK=1\n");
        QVERIFY(!ProfileFile::writeString(m_path, section, key, "v"));
        // The key K exists in section A, so a name that was cut or cleaned up instead of refused
        // could show here as a changed K.
        QCOMPARE(fileBytes(), QByteArray("[A]\nK=1\n"));
    }

    void failedWritesLeaveFilesAlone() {
        const QString missingDir = m_dir.filePath("no/such/dir/Settings.ini");
        QVERIFY(!ProfileFile::writeString(missingDir, "A", "K", "v"));
        QVERIFY(!ProfileFile::writeString(m_dir.path(), "A", "K", "v")); // a directory

        // Too large to hold in memory safely: read as missing, never truncated by a write.
        const QByteArray huge = "[A]\nK=1\n" + QByteArray(ProfileFile::maxFileSize, 'x');
        // The text ahead of the filler makes the file 8 bytes larger than the limit.
        putFile(huge);
        QCOMPARE(ProfileFile::readString(m_path, "A", "K", "default"), QString("default"));
        // Since the file reads as missing, a write that took it for a new one would replace it
        // with two short lines; it has to fail instead.
        QVERIFY(!ProfileFile::writeString(m_path, "A", "K", "2"));
        QCOMPARE(fileBytes(), huge);
    }

    void permissionsKept() {
        putFile("[A]\nK=1\n");
        QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0640) == 0);
        // The save renames a new temporary file over the old one, so the mode does not carry over
        // by itself and has to be copied.
        QVERIFY(ProfileFile::writeString(m_path, "A", "K", "2"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
        // The mask drops the file type bits that st_mode also holds.
        QCOMPARE(st.st_mode & 07777, 0640u);
    }

    // A batch gives the bytes that the same writeString calls give one after another.
    void batchMatchesSingleWrites_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<Edits>("edits");
        // The list sets SERVICE1 PORT twice, 2 and then 22, the first time in lower case, and has
        // a value that needs quotes and one with a line break. The batch must let the later edit
        // win in the place where the earlier one put the key.
        const Edits services{{"SYSTEM", "COUNT", "3"},   {"SERVICE0", "SERVICENAME", "a"},
                             {"SERVICE0", "PORT", "1"},  {"SERVICE1", "SERVICENAME", " b "},
                             {"service1", "port", "2"},  {"SERVICE2", "SERVICENAME", "c"},
                             {"SERVICE2", "PORT", "3"},  {"SERVICE1", "PORT", "22"},
                             {"SYSTEM", "NEW", "x\r\ny"}};
        QTest::newRow("new file") << QByteArray() << services;
        // SERVICE0 appears twice, with its name in the first block and its port in the second.
        // Both must be found and edited where they stand, not added again.
        QTest::newRow("existing keys, gaps and comments")
            << QByteArray("; head\n[system]\ncount=1\n\n[SERVICE0]\nSERVICENAME=old\n; c\n"
                          "[SERVICE9]\nPORT=9\n[SERVICE0]\nPORT=5\n")
            << services;
        QTest::newRow("UTF-16 with BOM and CRLF")
            << utf16le(QStringLiteral("[SYSTEM]\r\nCOUNT=0\r\n[SERVICE1]\r\nSERVICENAME=\u65E5"))
            << services;
        QTest::newRow("bare CR ends the file")
            << QByteArray("[SERVICE0]\r\nSERVICENAME=web\r") << services;
        QTest::newRow("empty sections, no final line end")
            << QByteArray("[SERVICE0]\n[SERVICE1]\n[SYSTEM]") << services;
    }
    void batchMatchesSingleWrites() {
        QFETCH(QByteArray, before);
        QFETCH(Edits, edits);
        const QString single = m_dir.filePath(QStringLiteral("Single.ini"));
        // init() does not know this file, so the one from the previous row is removed here;
        // otherwise the two sides would start from different content.
        QFile::remove(single);
        if (!before.isEmpty()) {
            putFile(before);
            putBytes(single, before);
        }
        ProfileFile::Batch batch(m_path);
        for (const QStringList& e : edits) {
            QVERIFY(ProfileFile::writeString(single, e[0], e[1], e[2]));
            batch.writeString(e[0], e[1], e[2]);
        }
        // Counts calls, not distinct keys: the repeated SERVICE1 PORT counts twice, giving 9. A
        // successful commit then empties the batch.
        QCOMPARE(batch.size(), int(edits.size()));
        QVERIFY(batch.commit());
        QCOMPARE(batch.size(), 0);
        QCOMPARE(fileBytes(), bytesOf(single));
    }

    // A file cut after the CR of its last CR LF: the CR is no part of the value, and a write
    // completes the line end instead of leaving the CR inside the line.
    void bareCrAtEndOfLastLine() {
        putFile("[SERVICE0]\r\nSERVICENAME=web\r");
        QCOMPARE(ProfileFile::readString(m_path, "SERVICE0", "SERVICENAME", ""), QString("web"));
        ProfileFile::Batch batch(m_path);
        // Writes the value already there. Were the CR taken as part of it, this would count as a
        // change.
        batch.writeString("SERVICE0", "SERVICENAME", "web");
        batch.writeString("SERVICE0", "PORT", "80");
        QVERIFY(batch.commit());
        QCOMPARE(fileBytes(), QByteArray("[SERVICE0]\r\nSERVICENAME=web\r\nPORT=80\r\n"));
        const ProfileFile::Snapshot snapshot(m_path);
        QCOMPARE(snapshot.readString("SERVICE0", "SERVICENAME", ""), QString("web"));
        QCOMPARE(snapshot.readInt("SERVICE0", "PORT", 0), 80);
    }

    void snapshotReadsLikeSingleReads() {
        const QByteArray text = "LOOSE=1\n[ System ]\n  NodeName  =  alpha  \nPORT=70000x\n"
                                "DUP=1\nDUP=2\n[OTHER]\nK=\"" +
                                QByteArray(300, 'v') + "\"\n[system]\nLATE=3\nDUP=4\n";
        putFile(text);
        const ProfileFile::Snapshot snapshot(m_path);
        QVERIFY(snapshot.isLoaded());
        // The two headers [ System ] and [system] are one section, listed once, in file order and
        // with the first spelling less its blanks.
        QCOMPARE(snapshot.sections(), (QStringList{"System", "OTHER"}));
        const QStringList sections{"SYSTEM", "system", "OTHER", "NONE", ""};
        const QStringList keys{"NODENAME", "port", "DUP", "LATE", "K", "LOOSE", "NONE"};
        for (const QString& section : sections) {
            // Compares both readers for 35 pairs of names, among them missing ones, the empty
            // section and keys from the repeated block.
            for (const QString& key : keys) {
                QCOMPARE(snapshot.readString(section, key, "default"),
                         ProfileFile::readString(m_path, section, key, "default"));
                QCOMPARE(snapshot.readInt(section, key, -7),
                         ProfileFile::readInt(m_path, section, key, -7));
            }
        }
        // The loop would also pass if both readers were wrong in the same way, so a few values are
        // fixed here. LATE comes from the second block, while DUP stays with the first of its
        // four-line-apart entries, 1 and not 4.
        QCOMPARE(snapshot.readString("SYSTEM", "NODENAME", ""), QString("alpha"));
        QCOMPARE(snapshot.readString("SYSTEM", "LATE", ""), QString("3"));
        QCOMPARE(snapshot.readString("SYSTEM", "DUP", ""), QString("1"));
        QCOMPARE(snapshot.readString("OTHER", "K", "").size(), ProfileFile::maxValueLength);

        QFile::remove(m_path);
        const ProfileFile::Snapshot missing(m_path);
        QVERIFY(!missing.isLoaded());
        // A snapshot without a file is still usable: it answers with the defaults and lists no
        // sections, and isLoaded() tells the difference.
        QCOMPARE(missing.readInt("SYSTEM", "PORT", 55000), 55000);
        QVERIFY(missing.sections().isEmpty());
    }

    // A refused key is reported and skipped; the other keys of the batch are still written.
    void batchWritesTheRestAfterARefusedKey() {
        QByteArray traces;
        Trace::setCapture(&traces);
        ProfileFile::Batch batch(m_path);
        batch.writeString("A", "K", "1");
        batch.writeString("A", "BAD=KEY", "2");
        batch.writeString("B", "L", "3");
        const bool ok = batch.commit();
        Trace::setCapture(nullptr);
        // Here false means partly done: K and L are on disk. After a conflict it means nothing was
        // written, so a caller has to ask conflicted() to tell the two apart.
        QVERIFY(!ok);
        QVERIFY2(traces.contains("Error: ProfileFile::writeString()"), traces.constData());
        QVERIFY(traces.contains("key=BAD=KEY"));
        QCOMPARE(fileBytes(), QByteArray("[A]\nK=1\n[B]\nL=3\n"));
    }

    void batchWithoutChangeWritesNothing() {
        putFile("[A]\nK=1\n");
        // An hour back, so that any rewrite would move the time visibly, even on a file system
        // with coarse timestamps.
        QVERIFY(age(m_path, 3600));
        const QDateTime before = QFileInfo(m_path).lastModified();
        ProfileFile::Batch batch(m_path);
        batch.writeString("a", "k", "1");
        QVERIFY(batch.commit());
        QCOMPARE(QFileInfo(m_path).lastModified(), before);
    }

    // A symlinked file stays a symlink; its target gets the new content.
    void symlinkKept() {
        QVERIFY(QDir(m_dir.path()).mkpath("real"));
        const QString real = m_dir.filePath("real/Settings.ini");
        putBytes(real, "[A]\nK=1\n");
        QVERIFY(QFile::link(real, m_path));
        ProfileFile::Batch batch(m_path);
        batch.writeString("A", "K", "2");
        QVERIFY(batch.commit());
        // Renaming the temporary file onto the link's own path would put a regular file in its
        // place and leave the target with the old content.
        QVERIFY(QFileInfo(m_path).isSymLink());
        QCOMPARE(bytesOf(real), QByteArray("[A]\nK=2\n"));
    }

    // Loading or saving removes our own temporary files left by a killed save once they are a
    // minute old, and nothing else.
    void staleTemporariesRemoved_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("on load") << false;
        QTest::newRow("on save") << true;
    }
    void staleTemporariesRemoved() {
        QFETCH(bool, save);
        putFile("[A]\nK=1\n");
        const QDir dir(m_dir.path());
        // Seven lower-case letters and digits after the prefix, as our own names have. The names
        // below each miss one condition for removal.
        const QString stale = dir.filePath(".Settings.ini.tmp1z141z3");
        const QStringList kept{
            dir.filePath(".Settings.ini.tmpfresh"),    // a save running now
            dir.filePath(".Settings.ini.tmpAB"),       // not our pattern
            dir.filePath(".Settings.ini.tmp12345678"), // too long for ours
            dir.filePath(".Other.ini.tmpabc"),         // another file's
            dir.filePath("Settings.ini.tmpabc"),       // not hidden
        };
        const QStringList planted = kept + QStringList{stale};
        for (const QString& path : planted) {
            putBytes(path, "x");
            // Two minutes is past the limit of one; the fresh file fits the pattern and is kept
            // for its age alone.
            if (!path.endsWith("fresh"))
                QVERIFY(age(path, 120));
        }
        const QString linked = dir.filePath(".Settings.ini.tmplink");
        QVERIFY(QFile::link(stale, linked)); // a symlink is never ours
        if (save) {
            QVERIFY(ProfileFile::writeString(m_path, "A", "K", "2"));
        } else {
            // Building the snapshot is what loads the file and clears the stale one; the value
            // shows that the settings themselves were not touched.
            QCOMPARE(ProfileFile::Snapshot(m_path).readInt("A", "K", 0), 1);
        }
        QVERIFY(!QFileInfo::exists(stale));
        // The link's target has just been deleted, so exists() would say false for it; isSymLink()
        // looks at the link itself.
        QVERIFY(QFileInfo(linked).isSymLink());
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        // Needed for the next row, which shares the directory: QFile::link() fails when the name
        // is already taken.
        for (const QString& path : kept + QStringList{linked})
            QFile::remove(path);
    }
};

// Runs with a QCoreApplication, so no display is needed. The include below brings in the
// meta-object code of the class, which has to be compiled here because the class is declared in
// this source file.
QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"
