// The real desktop agent's command line: Qt's own options are taken, the agent's own are
// honoured, anything else ends it with the usage and status 2.
#include "control/ClientSettings.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Starts the wharfkeep program as a child process and judges it by what a caller can see: exit
// status, exit code, output and the settings file left behind. The tests share only the path of
// the program, and each starts a process of its own. The first one must be stopped by a signal,
// while the others expect the agent to end by itself.
class TestDesktopCommandLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void qtOptionsAndDirAreAccepted();
    void unknownOptionIsRefused();
    void helpAndVersionAreAnsweredFirst_data();
    void helpAndVersionAreAnsweredFirst();

private:
    // The environment must set WK_BIN_DIR. When it is unset the path becomes /wharfkeep.
    static QString program() { return qEnvironmentVariable("WK_BIN_DIR") + "/wharfkeep"; }
};

void TestDesktopCommandLine::qtOptionsAndDirAreAccepted() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Only the temporary directory exists at this point, so the file check at the end also shows
    // that the agent made cfg itself.
    const QString settings = dir.filePath(QStringLiteral("cfg"));
    QProcess agent;
    agent.start(program(), {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                            QStringLiteral("-D119"), QStringLiteral("--dir"), settings});
    QVERIFY(agent.waitForStarted());
    QByteArray out;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Reading drains the pipe and the line may arrive in pieces, so the output is gathered
            // before it is searched.
            out += agent.readAllStandardOutput();
            return out.contains("CurrentDir=" + settings.toUtf8() + "\n");
        },
        10000));
    ::kill(pid_t(agent.processId()), SIGTERM);
    QVERIFY(agent.waitForFinished(10000));
    // A process that dies of an unhandled SIGTERM is reported as CrashExit, so this shows that the
    // agent caught the signal and ended in order.
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    QVERIFY(QFile::exists(settings + QLatin1Char('/') + QLatin1String(ClientSettings::kFileName)));
}

void TestDesktopCommandLine::unknownOptionIsRefused() {
    QProcess agent;
    agent.start(program(), {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                            QStringLiteral("--bogus")});
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 2);
    const QByteArray err = agent.readAllStandardError();
    QVERIFY2(err.contains("wharfkeep: --bogus: unknown option"), err.constData());
    QVERIFY(err.contains("Usage: wharfkeep"));
}

void TestDesktopCommandLine::helpAndVersionAreAnsweredFirst_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")}
                             << QByteArray("wharfkeep " WK_VERSION_TEXT "\n");
    // The unknown option alone would give status 2; a help option anywhere after it must still
    // win.
    QTest::newRow("help after an unknown option")
        << QStringList{QStringLiteral("--bogus"), QStringLiteral("-h")}
        << QByteArray("Usage: wharfkeep");
}

// Answered on standard output with status 0 before the command line is checked or a window
// can open.
void TestDesktopCommandLine::helpAndVersionAreAnsweredFirst() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, answer);
    QProcess agent;
    agent.start(program(), arguments);
    QVERIFY(agent.waitForFinished(10000));
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    const QByteArray out = agent.readAllStandardOutput();
    // Only the start is compared, because the usage text goes on after these words, but nothing
    // may be printed before it.
    QVERIFY2(out.startsWith(answer), out.constData());
}

QTEST_GUILESS_MAIN(TestDesktopCommandLine)
#include "tst_desktopcommandline.moc"
