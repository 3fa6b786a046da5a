// The real desktop agent as a process: one agent per settings directory (a later start hands
// over and ends, another directory is another agent, a killed agent blocks nothing), and an
// end on a signal that never waits for a person, whatever box is open.
#include "control/ClientSettings.h"
#include "platform/settings/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {
QString program() {
    return qEnvironmentVariable("WK_BIN_DIR") + QStringLiteral("/wharfkeep");
}

// One started agent with its output gathered as it comes.
class Agent {
public:
    explicit Agent(const QString& dir) {
        m_process.start(program(), {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                                    QStringLiteral("-D119"), QStringLiteral("--dir"), dir});
        m_process.waitForStarted(5000);
    }
    ~Agent() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool waitForOutput(const QByteArray& text, int timeoutMs = 10000) {
        return QTest::qWaitFor(
            [&] {
                m_out += m_process.readAllStandardOutput();
                return m_out.contains(text);
            },
            timeoutMs);
    }
    bool waitForError(const QByteArray& text, int timeoutMs = 10000) {
        return QTest::qWaitFor(
            [&] {
                m_err += m_process.readAllStandardError();
                return m_err.contains(text);
            },
            timeoutMs);
    }
    bool waitForShown() { return waitForOutput("runMainWindow() shown\n"); }
    bool finishes(int timeoutMs) {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        return m_process.waitForFinished(timeoutMs);
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    void signal(int sig) { ::kill(pid_t(m_process.processId()), sig); }
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    QByteArray error() {
        m_err += m_process.readAllStandardError();
        return m_err;
    }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};
} // namespace

class TestDesktopProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // A second start on the first's directory (by any path to it) brings the first forward
    // and ends with 0; on another directory it is an agent of its own.
    void oneAgentPerDirectory_data() {
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("handsOver");
        QTest::newRow("same directory") << "a" << true;
        QTest::newRow("same directory through a link") << "link" << true;
        QTest::newRow("same directory, other spelling") << "x/../a/" << true;
        QTest::newRow("other directory") << "b" << false;
    }
    void oneAgentPerDirectory() {
        QFETCH(QString, second);
        QFETCH(bool, handsOver);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("a")));
        QVERIFY(QDir(root.path()).mkpath(QStringLiteral("x")));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("a")), root.filePath("link")));
        Agent first(root.filePath(QStringLiteral("a")));
        QVERIFY(first.waitForShown());
        Agent later(root.path() + u'/' + second);
        if (handsOver) {
            QVERIFY(later.finishes(10000));
            QCOMPARE(later.exitStatus(), QProcess::NormalExit);
            QCOMPARE(later.exitCode(), 0);
            QVERIFY(first.waitForOutput("SingleInstance::serveConnection() show requested\n"));
            QVERIFY2(later.error().contains("already running"), later.error().constData());
            // The second read and wrote nothing of the first's.
            QVERIFY(first.running());
        } else {
            QVERIFY(later.waitForShown());
            QVERIFY(first.running());
            later.signal(SIGTERM);
            QVERIFY(later.finishes(10000));
            QCOMPARE(later.exitCode(), 0);
        }
        first.signal(SIGTERM);
        QVERIFY(first.finishes(10000));
        QCOMPARE(first.exitCode(), 0);
    }

    // Two starts at the same moment: one agent stays, the other hands over to it.
    void twoStartsAtOnceGiveOneAgent() {
        QTemporaryDir dir;
        std::unique_ptr<Agent> agents[2] = {std::make_unique<Agent>(dir.path()),
                                            std::make_unique<Agent>(dir.path())};
        QVERIFY(
            QTest::qWaitFor([&] { return !agents[0]->running() || !agents[1]->running(); }, 15000));
        const int ended = agents[0]->running() ? 1 : 0;
        QVERIFY(agents[ended]->finishes(5000));
        QCOMPARE(agents[ended]->exitCode(), 0);
        Agent& staying = *agents[1 - ended];
        QVERIFY(staying.waitForShown());
        QVERIFY(staying.running());
        staying.signal(SIGTERM);
        QVERIFY(staying.finishes(10000));
        QCOMPARE(staying.exitCode(), 0);
    }

    // An agent killed outright leaves nothing that stops the next start on its directory.
    void killedAgentBlocksNothing() {
        QTemporaryDir dir;
        {
            Agent killed(dir.path());
            QVERIFY(killed.waitForShown());
            killed.signal(SIGKILL);
            QVERIFY(killed.finishes(5000));
        }
        Agent next(dir.path());
        QVERIFY(next.waitForShown());
        next.signal(SIGTERM);
        QVERIFY(next.finishes(10000));
        QCOMPARE(next.exitCode(), 0);
    }

    // A signal ends the agent within a few seconds whatever box is up or would come up: a
    // failed save is said on standard error and in the status, never in a box.
    void signalEndsWithoutAPerson_data() {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("editWhileRunning");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("SIGTERM, saved")
            << int(SIGTERM) << QByteArray() << false << 0 << QByteArray();
        QTest::newRow("SIGINT, saved") << int(SIGINT) << QByteArray() << false << 0 << QByteArray();
        // The file changed on disk under the agent: its save is refused.
        QTest::newRow("SIGTERM, save refused")
            << int(SIGTERM) << QByteArray() << true << 1 << QByteArray("settings not saved");
        QTest::newRow("SIGINT, save refused")
            << int(SIGINT) << QByteArray() << true << 1 << QByteArray("settings not saved");
        // The box about a bad setting is up at start.
        QTest::newRow("SIGTERM, box open at start")
            << int(SIGTERM) << QByteArray("[SYSTEM]\nPORT=99999\n") << false << 2
            << QByteArray("not a port number");
    }
    void signalEndsWithoutAPerson() {
        QFETCH(int, sig);
        QFETCH(QByteArray, settings);
        QFETCH(bool, editWhileRunning);
        QFETCH(int, status);
        QFETCH(QByteArray, said);
        QTemporaryDir dir;
        const QString client = dir.filePath(QLatin1String(ClientSettings::kFileName));
        if (!settings.isEmpty()) {
            QFile file(client);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(settings);
        }
        Agent agent(dir.path());
        if (status == 2) {
            QVERIFY(agent.waitForError(said));
            QVERIFY(agent.running()); // its box waits for a click
        } else {
            QVERIFY(agent.waitForShown());
        }
        if (editWhileRunning)
            QVERIFY(ProfileFile::writeString(client, "SYSTEM", "NODENAME", "edited-by-hand"));
        agent.signal(sig);
        QVERIFY(agent.finishes(5000));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), status);
        if (!said.isEmpty())
            QVERIFY2(agent.error().contains(said), agent.error().constData());
        if (editWhileRunning)
            QCOMPARE(ProfileFile::readString(client, "SYSTEM", "NODENAME", {}),
                     QStringLiteral("edited-by-hand"));
    }
};

QTEST_GUILESS_MAIN(TestDesktopProcess)
#include "tst_desktopprocess.moc"
