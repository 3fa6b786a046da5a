// Tests of ProfileFile: Windows-compatible reading, in-place edits, encodings and safe writes.
// Owns only the temporary directory of each test.
#include "platform/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QByteArray utf16le(const QString& s) {
    QByteArray out("\xFF\xFE");
    for (const QChar ch : s) {
        out.append(static_cast<char>(ch.unicode() & 0xff));
        out.append(static_cast<char>(ch.unicode() >> 8));
    }
    return out;
}

} // namespace

class TestProfileFile : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;

    void putFile(const QByteArray& bytes) {
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QByteArray fileBytes() const {
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("Settings.ini"));
        QFile::remove(m_path);
    }

    void readInt_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("expected");
        QTest::newRow("above 16 bits") << QByteArray("PORT=70000") << 70000;
        QTest::newRow("negative") << QByteArray("PORT=-1") << -1;
        QTest::newRow("letters") << QByteArray("PORT=abc") << 0;
        QTest::newRow("digits then letters") << QByteArray("PORT=12ab") << 12;
        QTest::newRow("empty value") << QByteArray("PORT=") << 0;
        QTest::newRow("blanks around") << QByteArray("  port =  4242  ") << 4242;
        QTest::newRow("quoted") << QByteArray("PORT=\"80\"") << 80;
        QTest::newRow("wraps at 32 bits") << QByteArray("PORT=4294967297") << 1;
        QTest::newRow("missing key") << QByteArray("OTHER=5") << 55000;
    }
    void readInt() {
        QFETCH(QByteArray, line);
        QFETCH(int, expected);
        putFile("[SYSTEM]\n" + line + "\n");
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
        QTest::newRow("quotes removed") << "SYSTEM"
                                        << "QUOTED"
                                        << " padded ";
        QTest::newRow("one quote kept") << "SYSTEM"
                                        << "HALF"
                                        << "\"x";
        QTest::newRow("first key wins") << "SYSTEM"
                                        << "DUP"
                                        << "1";
        QTest::newRow("other section") << "OTHER"
                                       << "NODENAME"
                                       << "beta";
        QTest::newRow("comment is no key") << "SYSTEM"
                                           << "; HIDDEN"
                                           << "default";
        QTest::newRow("missing key") << "SYSTEM"
                                     << "NONE"
                                     << "default";
        QTest::newRow("missing section") << "NOSUCH"
                                         << "NODENAME"
                                         << "default";
        QTest::newRow("key before any section") << ""
                                                << "LOOSE"
                                                << "default";
    }
    void readString() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        putFile("LOOSE=1\n[ System ]\n  NodeName  =  alpha  \nEMPTY=\nQUOTED=\" padded \"\n"
                "HALF=\"x\n; HIDDEN=1\nno equals sign\nDUP=1\nDUP=2\n[OTHER]\nNODENAME=beta\n");
        QCOMPARE(ProfileFile::readString(m_path, section, key, "default"), expected);
    }

    void readStringMissingFileAndCut() {
        QCOMPARE(ProfileFile::readString(m_path, "SYSTEM", "NODENAME", "host"), QString("host"));
        const QString longValue = QString(300, u'v');
        putFile("[SYSTEM]\nNODENAME=" + longValue.toUtf8() + "\n");
        QCOMPARE(ProfileFile::readString(m_path, "SYSTEM", "NODENAME", ""), longValue.left(259));
    }

    void write_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        const QByteArray file = "; settings\n[SYSTEM]\nNODENAME=a\n; note\nPORT=1\n\n"
                                "; services\n[SERVICE0]\nPORT=7\n";
        QTest::newRow("replace in place")
            << file << "system"
            << "port"
            << "2"
            << QByteArray("; settings\n[SYSTEM]\nNODENAME=a\n; note\nPORT=2\n\n"
                          "; services\n[SERVICE0]\nPORT=7\n");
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
        QTest::newRow("no final line end") << QByteArray("[A]\nK=1") << "A"
                                           << "L"
                                           << "2" << QByteArray("[A]\nK=1\nL=2\n");
        QTest::newRow("CRLF kept") << QByteArray("[A]\r\nK=1\r\n") << "B"
                                   << "K"
                                   << "2" << QByteArray("[A]\r\nK=1\r\n[B]\r\nK=2\r\n");
        QTest::newRow("UTF-8 BOM kept")
            << QByteArray("\xEF\xBB\xBF[A]\nK=1\n") << "A"
            << "K" << QStringLiteral("\u65E5") << QByteArray("\xEF\xBB\xBF[A]\nK=\xE6\x97\xA5\n");
        QTest::newRow("invalid UTF-8 elsewhere kept")
            << QByteArray("[A]\nX=\xFF\xFE\x80\nK=1\n") << "A"
            << "K"
            << "2" << QByteArray("[A]\nX=\xFF\xFE\x80\nK=2\n");
        QTest::newRow("line break becomes blank")
            << QByteArray() << "A"
            << "K"
            << "x\r\n[EVIL]\nK=1" << QByteArray("[A]\nK=x  [EVIL] K=1\n");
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
        QVERIFY(ProfileFile::writeString(m_path, section, key, value));
        QCOMPARE(fileBytes(), after);
        // Only the settings file is left: the temporary file was renamed, not copied.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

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
        QVERIFY(ProfileFile::writeString(m_path, "SYSTEM", "PORT", "55000"));
        QVERIFY(ProfileFile::writeString(m_path, "SYSTEM", "NODENAME", "n"));
        QCOMPARE(fileBytes(), utf16le(QStringLiteral("[SYSTEM]\r\nNODENAME=n\r\nPORT=55000\r\n")));
    }

    void valueRoundTrip_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        for (const char* v :
             {" lead", "trail ", "  ", "\"quoted\"", "\"", "\"\"", "a\"b", "a=b;c", "", "[x]"})
            QTest::addRow("[%s]", v) << QString(v) << QString(v);
        QTest::newRow("tab") << "\tx"
                             << " x";
    }
    void valueRoundTrip() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QVERIFY(ProfileFile::writeString(m_path, "A", "K", value));
        QVERIFY(ProfileFile::writeString(m_path, "A", "NEXT", "n")); // K is not the last line
        QCOMPARE(ProfileFile::readString(m_path, "A", "K", "default"), expected);
        QCOMPARE(ProfileFile::readString(m_path, "A", "NEXT", "default"), QString("n"));
    }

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
        QTest::newRow("empty key") << "A"
                                   << "  ";
    }
    void refusedNames() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        putFile("[A]\nK=1\n");
        QVERIFY(!ProfileFile::writeString(m_path, section, key, "v"));
        QCOMPARE(fileBytes(), QByteArray("[A]\nK=1\n"));
    }

    void failedWritesLeaveFilesAlone() {
        const QString missingDir = m_dir.filePath("no/such/dir/Settings.ini");
        QVERIFY(!ProfileFile::writeString(missingDir, "A", "K", "v"));
        QVERIFY(!ProfileFile::writeString(m_dir.path(), "A", "K", "v")); // a directory

        // Too large to hold in memory safely: read as missing, never truncated by a write.
        const QByteArray huge = "[A]\nK=1\n" + QByteArray(ProfileFile::maxFileSize, 'x');
        putFile(huge);
        QCOMPARE(ProfileFile::readString(m_path, "A", "K", "default"), QString("default"));
        QVERIFY(!ProfileFile::writeString(m_path, "A", "K", "2"));
        QCOMPARE(fileBytes(), huge);
    }

    void permissionsKept() {
        putFile("[A]\nK=1\n");
        QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0640) == 0);
        QVERIFY(ProfileFile::writeString(m_path, "A", "K", "2"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, 0640u);
    }
};

QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"
