// Tests of AtomicFile where the profile-file tests do not reach it: the size cap at its exact
// boundary, what is at the path besides a regular file, the mode of a replacement and a rename
// that fails after the temporary file was written. Owns the temporary directory of each test.
#include "platform/settings/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

// Qt Test runs init() before each data row, so the rows can share one temporary directory without
// seeing what an earlier row left at the path.
class TestAtomicFile : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;

    // A failed check in here returns from this helper alone; the calling test goes on and is still
    // reported as failed.
    static void putBytes(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // Our temporary files start with ".<name>.tmp": none may outlive a call.
    QStringList temporaries() const {
        // The leading dot makes these names hidden, so without QDir::Hidden the list would be
        // empty whatever was left behind.
        return QDir(m_dir.path())
            .entryList({QStringLiteral(".File.tmp*")}, QDir::AllEntries | QDir::Hidden);
    }

private Q_SLOTS:
    void init() {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("File"));
        // The path may hold a file, FIFO, link, directory or nothing. removeRecursively() also
        // returns true when there is no directory, and the remove() after it takes the other
        // kinds, so its result is not checked.
        QVERIFY(QDir(m_path).removeRecursively());
        QFile::remove(m_path);
        for (const QString& name : temporaries())
            QFile::remove(m_dir.filePath(name));
    }

    void read_data() {
        QTest::addColumn<QString>("atPath");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("failure");
        QTest::addColumn<bool>("absent");
        const int ok = AtomicFile::Contents::Ok;
        const int missing = AtomicFile::Contents::Missing;
        const int failed = AtomicFile::Contents::Failed;
        QTest::newRow("nothing") << "nothing" << missing << QByteArray(std::strerror(ENOENT))
                                 << true;
        QTest::newRow("at the cap") << "16 bytes" << ok << QByteArray() << false;
        QTest::newRow("one byte over the cap")
            << "17 bytes" << failed << QByteArray(std::strerror(EFBIG)) << false;
        // Opened without O_NONBLOCK, a FIFO without a writer would hang the reader.
        QTest::newRow("FIFO") << "fifo" << failed << QByteArray("not a regular file") << false;
        QTest::newRow("directory")
            << "directory" << failed << QByteArray("not a regular file") << false;
        // read() gives the same answer as for an empty path, but isAbsent() must say false: the
        // link itself occupies the name.
        QTest::newRow("dangling symlink")
            << "dangling symlink" << missing << QByteArray(std::strerror(ENOENT)) << false;
    }
    void read() {
        QFETCH(QString, atPath);
        QFETCH(int, status);
        QFETCH(QByteArray, failure);
        QFETCH(bool, absent);
        const QByteArray sixteen(16, 'x');
        if (atPath == "16 bytes")
            putBytes(m_path, sixteen);
        else if (atPath == "17 bytes")
            putBytes(m_path, sixteen + 'x');
        else if (atPath == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(m_path).constData(), 0600), 0);
        else if (atPath == "directory")
            QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("File")));
        else if (atPath == "dangling symlink")
            QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("gone")), m_path));
        const AtomicFile::Contents read = AtomicFile::read(m_path, 16);
        QCOMPARE(int(read.status), status);
        QCOMPARE(read.failure, failure);
        // A file over the cap yields no bytes at all, not its first 16.
        QCOMPARE(read.bytes, status == AtomicFile::Contents::Ok ? sixteen : QByteArray());
        QCOMPARE(AtomicFile::isAbsent(m_path), absent);
    }

    void replace_data() {
        QTest::addColumn<QString>("atPath");
        QTest::addColumn<int>("mode"); // -1: none given
        QTest::addColumn<QByteArray>("failure");
        QTest::addColumn<uint>("modeAfter");
        // 0640 is what the umask 027 set in replace() leaves of 0666.
        QTest::newRow("new file, umask applies") << "nothing" << -1 << QByteArray() << 0640u;
        // Under the umask 027 a mode of 0604 would shrink to 0600, so finding 0604 proves that a
        // given mode is applied in full.
        QTest::newRow("mode given") << "file" << 0604 << QByteArray() << 0604u;
        // The rename fails after the temporary file was written and synced.
        QTest::newRow("a directory in the way")
            << "directory" << -1 << QByteArray(std::strerror(EISDIR)) << 0u;
        QTest::newRow("no such directory")
            << "no directory" << -1 << QByteArray(std::strerror(ENOENT)) << 0u;
    }
    void replace() {
        QFETCH(QString, atPath);
        QFETCH(int, mode);
        QFETCH(QByteArray, failure);
        QFETCH(uint, modeAfter);
        QString path = m_path;
        if (atPath == "file") {
            putBytes(m_path, "old");
        } else if (atPath == "directory") {
            // The inner directory shows afterwards that the failed call left the old content in
            // place.
            QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("File/inside")));
        } else if (atPath == "no directory") {
            path = m_dir.filePath(QStringLiteral("none/File"));
        }
        // The umask belongs to the whole process. It is restored before the first check, because a
        // failing QCOMPARE returns at once and would leave 027 set for later rows.
        const mode_t oldMask = ::umask(027);
        QByteArray why;
        const bool replaced = AtomicFile::replace(
            path, "new", mode < 0 ? std::nullopt : std::optional<mode_t>(mode_t(mode)), &why);
        ::umask(oldMask);
        // Success is expected exactly where the row names no failure, and then the reason must
        // stay empty too.
        QCOMPARE(replaced, failure.isEmpty());
        QCOMPARE(why, failure);
        QCOMPARE(temporaries(), QStringList());
        if (replaced) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("new"));
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            // The mask drops the file type bits from st_mode and keeps the permissions with
            // setuid, setgid and sticky.
            QCOMPARE(uint(st.st_mode & 07777), modeAfter);
        } else if (atPath == "directory") {
            QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("File/inside"))).isDir());
        }
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
