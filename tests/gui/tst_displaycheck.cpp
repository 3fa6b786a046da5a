// Tests of the start without a display: which platform the toolkit would load, whether it
// needs a display server that the environment does not name, and the real executable ending
// with one line and status 1 instead of the toolkit's abort.
#include "ui/DisplayCheck.h"

#include <QProcess>
#include <QTest>

namespace {
// The result starts empty, so nothing of the test's own environment gets in. Each assignment is
// split at its first '=': "DISPLAY=:0" gives the value ":0", and "DISPLAY=" gives a variable that
// is set but empty, which differs from one left out.
QProcessEnvironment environment(const QStringList& assignments) {
    QProcessEnvironment env;
    for (const QString& a : assignments)
        env.insert(a.section(QLatin1Char('='), 0, 0), a.section(QLatin1Char('='), 1));
    return env;
}

QString wharfkeep() {
    return qEnvironmentVariable("WK_BIN_DIR") + QStringLiteral("/wharfkeep");
}
} // namespace

class TestDisplayCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void platformFromCommandLineOrEnvironment_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QByteArray>("platform");
        QTest::newRow("nothing") << QStringList{} << QStringList{} << QByteArray();
        QTest::newRow("environment")
            << QStringList{} << QStringList{"QT_QPA_PLATFORM=offscreen"} << QByteArray("offscreen");
        QTest::newRow("option wins") << QStringList{"-platform", "minimal"}
                                     << QStringList{"QT_QPA_PLATFORM=xcb"} << QByteArray("minimal");
        // The option is found behind an unrelated argument, so it need not come first.
        QTest::newRow("two dashes") << QStringList{"-D119", "--platform", "offscreen"}
                                    << QStringList{} << QByteArray("offscreen");
        // The value holds a second '=', so only the first one ends the option's name.
        QTest::newRow("with equals") << QStringList{"-platform=vnc:size=800x600"} << QStringList{}
                                     << QByteArray("vnc:size=800x600");
        // Nothing follows the option, so there is no value to read and the result is empty.
        QTest::newRow("option without a value")
            << QStringList{"-platform"} << QStringList{} << QByteArray();
    }
    void platformFromCommandLineOrEnvironment() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, env);
        QFETCH(QByteArray, platform);
        // The first entry takes the place of the program name, as in main(). `storage` owns the
        // bytes that argv points into, so it must outlive the call. No null pointer is appended to
        // argv: the count passed is the only sign of where the arguments end.
        QList<QByteArray> storage{"wharfkeep"};
        for (const QString& a : arguments)
            storage << a.toLocal8Bit();
        QList<char*> argv;
        for (QByteArray& a : storage)
            argv << a.data();
        QCOMPARE(DisplayCheck::requestedPlatform(int(argv.size()), argv.data(), environment(env)),
                 platform);
    }

    void displayMissing_data() {
        QTest::addColumn<QByteArray>("platform");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<bool>("missing");
        QTest::newRow("default, nothing") << QByteArray() << QStringList{} << true;
        QTest::newRow("default, empty DISPLAY") << QByteArray() << QStringList{"DISPLAY="} << true;
        QTest::newRow("default, X11") << QByteArray() << QStringList{"DISPLAY=:0"} << false;
        QTest::newRow("default, Wayland")
            << QByteArray() << QStringList{"WAYLAND_DISPLAY=wayland-0"} << false;
        // A display of the other kind does not help a platform asked for by name.
        QTest::newRow("xcb without X11")
            << QByteArray("xcb") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << true;
        QTest::newRow("wayland without Wayland")
            << QByteArray("wayland") << QStringList{"DISPLAY=:0"} << true;
        QTest::newRow("wayland-egl, socket")
            << QByteArray("wayland-egl") << QStringList{"WAYLAND_SOCKET=5"} << false;
        // One usable entry is enough: DISPLAY serves xcb although nothing here serves wayland.
        QTest::newRow("fallback list")
            << QByteArray("wayland;xcb") << QStringList{"DISPLAY=:1"} << false;
        QTest::newRow("offscreen") << QByteArray("offscreen") << QStringList{} << false;
        QTest::newRow("minimal with options")
            << QByteArray("minimal:enable_fonts") << QStringList{} << false;
        QTest::newRow("vnc") << QByteArray("vnc") << QStringList{} << false;
    }
    void displayMissing() {
        QFETCH(QByteArray, platform);
        QFETCH(QStringList, env);
        QFETCH(bool, missing);
        QCOMPARE(DisplayCheck::displayMissing(platform, environment(env)), missing);
    }

    void withoutADisplayTheAgentSaysSoAndEnds_data() {
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no display named") << QStringList{} << QByteArray(DisplayCheck::kMessage);
        // Named but unreachable: the toolkit's abort becomes one line and status 1.
        QTest::newRow("display cannot be reached")
            << QStringList{"DISPLAY=:4711"}
            << QByteArray("wharfkeep: cannot open the display \":4711\"; the headless agent is "
                          "wharfkeepd\n");
        QTest::newRow("Wayland display cannot be reached")
            << QStringList{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wharfkeep-test-none"}
            << QByteArray("wharfkeep: cannot open the display \"wharfkeep-test-none\"; the "
                          "headless agent is wharfkeepd\n");
    }
    void withoutADisplayTheAgentSaysSoAndEnds() {
        QFETCH(QStringList, env);
        QFETCH(QByteArray, expected);
        // Only PATH and HOME are taken over from the test's environment. A DISPLAY or
        // WAYLAND_DISPLAY of the session running the test must not reach the agent, or it would
        // find a display and keep running.
        QProcessEnvironment processEnv = environment(env);
        processEnv.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        processEnv.insert(QStringLiteral("HOME"), qEnvironmentVariable("HOME"));
        QProcess agent;
        agent.setProcessEnvironment(processEnv);
        agent.start(wharfkeep(), {});
        // This is false both when the program could not be started and when it still runs after 20
        // seconds.
        QVERIFY(agent.waitForFinished(20000));
        // An abort would show here as CrashExit. The exit code means something only after a normal
        // exit, so this check comes first.
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 1);
        // The whole output is compared, so an extra line from the toolkit fails the test too.
        QCOMPARE(agent.readAllStandardError(), expected);
        QCOMPARE(agent.readAllStandardOutput(), QByteArray());
    }
};

// The test runs without a GUI application object, so it needs no display itself.
QTEST_GUILESS_MAIN(TestDisplayCheck)
#include "tst_displaycheck.moc"
