// Tests of the settings-location rule: portable beside the executable, --dir, systemd's state
// directory, the user's configuration directory; and making the chosen directory.
#include "platform/settings/SettingsLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// QTest's data columns and QFETCH carry the value through Qt's meta-type system, so the type is
// declared to it, at global scope and ahead of its first use as a column.
Q_DECLARE_METATYPE(SettingsLocation::Program)

namespace {
using Program = SettingsLocation::Program;
constexpr Program kDesktop = Program::Desktop;
constexpr Program kDaemon = Program::Daemon;
} // namespace

// Works through the three steps separately. choose() gets a table of made-up facts and only its
// returned path is compared; resolve() runs on temporary directories, where the result on disk is
// checked too; gather() runs against the directory of the test executable itself.
class TestSettingsLocation : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choose_data();
    void choose();
    void resolveMakesAPrivateUserDirectory();
    void resolveMakesTheNamedDirectory();
    void resolveReportsADirectoryThatCannotBeMade();
    void gatherSeesTheExecutableDirectory();
};

// Each row streams its values in the order of the columns below. The two bools sit side by side
// (writable, then holds files), so swapping them still compiles but tests another case. A new
// column needs a value in every row and a QFETCH in choose().
void TestSettingsLocation::choose_data() {
    QTest::addColumn<Program>("program");
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("holdsFiles");
    QTest::addColumn<QString>("dirOption");
    QTest::addColumn<QString>("stateDir");
    QTest::addColumn<QString>("xdg");
    QTest::addColumn<QString>("expected");
    const QString opt = QStringLiteral("/opt/wk");
    const QString usr = QStringLiteral("/usr/bin");
    // Stands for an option or environment variable that was not given.
    const QString none;
    const QString xdg = QStringLiteral("/home/u/cfg");
    // This and userXdg show the two forms of the user's directory: home plus .config when
    // XDG_CONFIG_HOME gives nothing usable, otherwise that variable's directory without .config.
    const QString userDefault = QStringLiteral("/home/u/.config/wharfkeep");
    const QString userXdg = QStringLiteral("/home/u/cfg/wharfkeep");
    const QString state = QStringLiteral("/var/lib/wharfkeepd");
    const QString dir = QStringLiteral("/srv/wk");

    // Portable mode: a writable executable directory, or one that already holds the files.
    QTest::newRow("writable exe dir")
        << kDesktop << opt << true << false << none << none << xdg << opt;
    // With writable false, the files alone must be enough to select the directory.
    QTest::newRow("read-only exe dir with files")
        << kDesktop << opt << false << true << none << none << xdg << opt;
    QTest::newRow("daemon, writable exe dir")
        << kDaemon << opt << true << false << none << none << none << opt;
    QTest::newRow("daemon, read-only exe dir with files")
        << kDaemon << opt << false << true << none << none << none << opt;
    // Otherwise the user's configuration directory.
    QTest::newRow("read-only exe dir, XDG_CONFIG_HOME set")
        << kDesktop << opt << false << false << none << none << xdg << userXdg;
    QTest::newRow("read-only exe dir, XDG_CONFIG_HOME unset")
        << kDesktop << opt << false << false << none << none << none << userDefault;
    // "cfg" is neither joined to the home directory nor to the working directory; the result is
    // the same as with the variable unset.
    QTest::newRow("relative XDG_CONFIG_HOME is ignored")
        << kDesktop << opt << false << false << none << none << QStringLiteral("cfg")
        << userDefault;
    // Paths are compared as strings, so a doubled slash, as in /home/u/cfg//wharfkeep, would fail.
    QTest::newRow("XDG_CONFIG_HOME with trailing slash")
        << kDesktop << opt << false << false << none << none << QStringLiteral("/home/u/cfg/")
        << userXdg;
    // Root can write /usr/bin, but an installed program keeps its settings elsewhere.
    QTest::newRow("writable system dir without files")
        << kDesktop << usr << true << false << none << none << none << userDefault;
    // The reverse of the row above: in a system directory existing files count, even when it is
    // read-only, while being writable does not.
    QTest::newRow("system dir that holds files")
        << kDesktop << usr << false << true << none << none << none << usr;
    QTest::newRow("writable /usr/local/bin") << kDesktop << QStringLiteral("/usr/local/bin") << true
                                             << false << none << none << xdg << userXdg;
    // --dir, then $STATE_DIRECTORY, win over everything else.
    QTest::newRow("--dir over a writable exe dir")
        << kDaemon << opt << true << true << dir << none << none << dir;
    // The repeated slash, the "." and the trailing slash all go: /srv//wk/./ becomes /srv/wk.
    QTest::newRow("--dir is cleaned")
        << kDaemon << opt << true << false << QStringLiteral("/srv//wk/./") << none << none << dir;
    QTest::newRow("--dir over STATE_DIRECTORY")
        << kDaemon << usr << false << false << dir << state << none << dir;
    QTest::newRow("desktop --dir") << kDesktop << opt << true << true << dir << none << xdg << dir;
    QTest::newRow("STATE_DIRECTORY")
        << kDaemon << usr << false << false << none << state << xdg << state;
    // Both conditions for portable mode hold here, and the state directory still comes first.
    QTest::newRow("STATE_DIRECTORY over a writable exe dir with files")
        << kDaemon << opt << true << true << none << state << none << state;
    // systemd separates several state directories with colons; the first one is taken.
    QTest::newRow("STATE_DIRECTORY with several entries")
        << kDaemon << usr << false << false << none << state + QStringLiteral(":/var/lib/other")
        << none << state;
    // Only the program kind keeps the state directory from being chosen here.
    QTest::newRow("desktop ignores STATE_DIRECTORY")
        << kDesktop << usr << false << false << none << state << none << userDefault;
    // A daemon started by hand from an installed copy, with nothing named: the user's directory.
    QTest::newRow("daemon, read-only exe dir, nothing named")
        << kDaemon << usr << false << false << none << none << xdg << userXdg;
}

void TestSettingsLocation::choose() {
    QFETCH(Program, program);
    QFETCH(QString, exeDir);
    QFETCH(bool, writable);
    QFETCH(bool, holdsFiles);
    QFETCH(QString, dirOption);
    QFETCH(QString, stateDir);
    QFETCH(QString, xdg);
    QFETCH(QString, expected);
    SettingsLocation::Facts facts;
    facts.program = program;
    facts.executableDir = exeDir;
    facts.executableDirWritable = writable;
    facts.executableDirHoldsSettings = holdsFiles;
    facts.dirOption = dirOption;
    facts.stateDirectory = stateDir;
    facts.xdgConfigHome = xdg;
    // The expected paths userDefault and userXdg are spelled out under this home, so the two must
    // change together.
    facts.home = QStringLiteral("/home/u");
    QCOMPARE(SettingsLocation::choose(facts), expected);
}

// Only the executable's directory and the home are set, the other facts keep their defaults, and
// the choice falls to the user's directory. The temporary home starts empty, so .config has to be
// made as well as the directory inside it.
void TestSettingsLocation::resolveMakesAPrivateUserDirectory() {
    QTemporaryDir home;
    QVERIFY(home.isValid());
    SettingsLocation::Facts facts;
    facts.executableDir = QStringLiteral("/usr/bin");
    facts.home = home.path();
    QString error;
    const QString dir = SettingsLocation::resolve(facts, &error);
    QCOMPARE(dir, home.path() + QStringLiteral("/.config/wharfkeep"));
    QVERIFY2(QFileInfo(dir).isDir(), qPrintable(error));
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(dir).constData(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
    // alone, and any group or other bit fails the exact comparison.
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    // A second start finds it as it is.
    QCOMPARE(SettingsLocation::resolve(facts, &error), dir);
}

// None of a, b and c exists beforehand, so the missing parents must be made too.
void TestSettingsLocation::resolveMakesTheNamedDirectory() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SettingsLocation::Facts facts;
    facts.program = Program::Daemon;
    facts.dirOption = root.filePath(QStringLiteral("a/b/c"));
    QString error;
    QCOMPARE(SettingsLocation::resolve(facts, &error), facts.dirOption);
    QVERIFY(QFileInfo(facts.dirOption).isDir());
}

// Covers a path that is itself a regular file and one whose parent is a regular file. Both fail
// even for root, which a directory without write permission would not.
void TestSettingsLocation::resolveReportsADirectoryThatCannotBeMade() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile file(root.filePath(QStringLiteral("plain")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QStringList bad = {root.filePath(QStringLiteral("plain")),
                             root.filePath(QStringLiteral("plain/sub"))};
    for (const QString& dir : bad) {
        SettingsLocation::Facts facts;
        facts.program = Program::Daemon;
        facts.dirOption = dir;
        QString error;
        // An empty path is how resolve() signals failure; the reason comes back through error.
        QCOMPARE(SettingsLocation::resolve(facts, &error), QString());
        // Each case must name the place that failed. Looking for the temporary root accepts a
        // message with the full path or with a parent inside it.
        QVERIFY2(error.contains(root.path()), qPrintable(error));
    }
}

void TestSettingsLocation::gatherSeesTheExecutableDirectory() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString exeDir = QCoreApplication::applicationDirPath();
    const SettingsLocation::Facts none = SettingsLocation::gather(
        Program::Desktop, QString(), {QStringLiteral("no-such-file-here.ini")});
    QCOMPARE(none.executableDir, exeDir);
    QVERIFY(!none.executableDirHoldsSettings);
    // The running test binary is a file certain to be in the executable's directory, so its name
    // can play a settings file without writing anything there.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // The missing name comes first in the list, so one match among several names must be enough.
    const SettingsLocation::Facts holds = SettingsLocation::gather(
        Program::Daemon, dir.path(), {QStringLiteral("no-such-file-here.ini"), self});
    QVERIFY(holds.executableDirHoldsSettings);
    QCOMPARE(holds.dirOption, dir.path());
    QCOMPARE(holds.program, Program::Daemon);
}

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "tst_settingslocation.moc"
