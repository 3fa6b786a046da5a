// Tests of the connect service manager: "ConnectService.ini" loading and saving, the three-way
// merge of the Center's lists with its controllers on real loopback ports, and stopAll.
// Owns a temporary program directory per test.
#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "connectservice/CConnectServiceUIListener.h"
#include "control/CControlConManager.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"
#include "support/TestNet.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Each test writes an ini file into a fresh program directory, lets manager() create the singleton
// that loads it, feeds it service lists by hand and compares the resulting entries as short
// strings. The file must be written before the first manager() call, since loading happens at
// creation; destroyManager() followed by manager() plays a restart of the program. Effects are
// checked from four sides: the entry list, loopback connections to the ports, the ini file on
// disk, and the captured traces together with the notification counts kept here.
struct Counter : CConnectServiceUIListener {
    int services = 0;
    int sessions = 0;
    void notifyOnChangeService() override { ++services; }
    void notifyOnChangeSession() override { ++sessions; }
};

// Only the two names are filled in, as the merge matches entries by them; state and port keep
// their defaults.
ConnectServiceInfo record(const QString& node, const QString& service) {
    ConnectServiceInfo info;
    info.nodeName = node;
    info.serviceName = service;
    return info;
}

// "node|service|state|port" per entry, for compact comparisons.
QStringList describe(const QList<ConnectServiceInfo>& list) {
    // The state appears as its number: 1 is Enabled, 2 is Offered and 3 is Running. So
    // "far|web|3|8080" is a Running entry on port 8080, and an Offered one shows port 0.
    QStringList out;
    for (const ConnectServiceInfo& e : list)
        out << QStringLiteral("%1|%2|%3|%4")
                   .arg(e.nodeName, e.serviceName)
                   .arg(e.state)
                   .arg(e.localPort);
    return out;
}

// The system completes the connection for any listening socket, so this tells whether the port is
// open even before the controller has accepted. The client closes again on return.
bool canConnect(quint16 port) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    return client.waitForConnected(3000);
}

} // namespace

// init() and cleanup() run around each data row as well as each plain test, so no row sees the
// directory, manager or traces of another.
class TestConnectServiceManager : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Cleared only in init(), so errorLines() adds up over all managers a single test creates.
    QByteArray m_traces;
    Counter m_counter;

    QString iniPath() const {
        return m_dir->filePath(QLatin1String(CConnectServiceManager::kFileName));
    }
    void writeIni(const QByteArray& text) {
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // A file that cannot be opened reads as empty, the same as a file without content.
    QByteArray readIni() const {
        QFile f(iniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Null means not created yet. The instance belongs to CConnectServiceManager and is freed
    // through destroyInstance(), so this pointer must not be deleted.
    CConnectServiceManager* m_manager = nullptr;
    // The channel the manager sends through: a control connection that stays down.
    std::unique_ptr<CControlConManager> m_control;

    // The manager, created on first use (loading the file written so far) with a counting
    // observer.
    CConnectServiceManager* manager() {
        // The observer is added after create() has loaded the file, so the counts start with the
        // first change a test makes.
        if (!m_manager) {
            m_manager = CConnectServiceManager::create(*m_control);
            m_manager->addUIListener(&m_counter);
        }
        return m_manager;
    }
    // Destroying the instance may write the file. Clearing the pointer makes the next manager()
    // call load that file anew instead of returning a dead object.
    void destroyManager() {
        CConnectServiceManager::destroyInstance();
        m_manager = nullptr;
    }
    // The prefix leaves out errors traced by CConnectServiceController, so a port that cannot be
    // opened does not count here.
    int errorLines() const { return int(m_traces.count("Error:CConnectServiceManager")); }

private Q_SLOTS:
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        AppLifetime::reset();
        // Has to be set before a manager exists, because the manager looks for its file in this
        // directory.
        ProgramDirectory::set(m_dir->path());
        m_control = std::make_unique<CControlConManager>();
        m_traces.clear();
        Trace::setCapture(&m_traces);
        m_counter = Counter();
    }
    void cleanup() {
        // The manager goes first because it was created with a reference to m_control. The trace
        // capture is taken off last, so anything traced during teardown still has a buffer to go
        // to.
        destroyManager();
        m_control.reset();
        Trace::setCapture(nullptr);
    }

    void loadsTheFile_data() {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("expected");
        // The number of error lines the load must trace, one for each entry it refuses.
        QTest::addColumn<int>("skipped");
        const QByteArray one = "[SYSTEM]\nCOUNT=1\n[SERVICE0]\n";
        // An empty text makes the test write no file at all; a missing file is an empty list and
        // not an error.
        QTest::newRow("no file") << QByteArray() << QStringList() << 0;
        QTest::newRow("two entries")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n1\nSERVICENAME=web\nPORT=8080"
                          "\n[SERVICE1]\nNODENAME=n2\nSERVICENAME=ssh\nPORT=2222\n")
            << QStringList{"n1|web|1|8080", "n2|ssh|1|2222"} << 0;
        QTest::newRow("empty node name") << one + "NODENAME=\nSERVICENAME=web\nPORT=80\n"
                                         << QStringList() << 1;
        // The SERVICENAME key is missing altogether here and is treated like an empty name.
        QTest::newRow("empty service name") << one + "NODENAME=n\nPORT=80\n" << QStringList() << 1;
        // This row and the next fix the name limit: 31 characters load, while 32 lose the entry
        // rather than being cut to fit.
        QTest::newRow("31 units kept")
            << one + "NODENAME=" + QByteArray(31, 'x') + "\nSERVICENAME=web\nPORT=80\n"
            << QStringList{QString(31, 'x') + "|web|1|80"} << 0;
        QTest::newRow("32 units skipped")
            << one + "NODENAME=n\nSERVICENAME=" + QByteArray(32, 'x') + "\nPORT=80\n"
            << QStringList() << 1;
        // Together with the rows for 65536, -1 and 65535 this fixes the accepted range as 1 to
        // 65535.
        QTest::newRow("port 0") << one + "NODENAME=n\nSERVICENAME=s\nPORT=0\n"
                                << QStringList() << 1;
        QTest::newRow("port 65536") << one + "NODENAME=n\nSERVICENAME=s\nPORT=65536\n"
                                    << QStringList() << 1;
        QTest::newRow("port -1") << one + "NODENAME=n\nSERVICENAME=s\nPORT=-1\n"
                                 << QStringList() << 1;
        // A refused entry does not end the load: SERVICE0 costs one error line and SERVICE1 still
        // becomes the only entry.
        QTest::newRow("port not a number, the rest used")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n1\nSERVICENAME=a\n"
                          "PORT=notaport\n[SERVICE1]\nNODENAME=n2\nSERVICENAME=b\nPORT=81\n")
            << QStringList{"n2|b|1|81"} << 1;
        // The leading digits are not enough; 8080x is refused and not read as 8080.
        QTest::newRow("port with trailing letters")
            << one + "NODENAME=n\nSERVICENAME=s\nPORT=8080x\n"
            << QStringList() << 1;
        QTest::newRow("port 65535") << one + "NODENAME=n\nSERVICENAME=s\nPORT=65535\n"
                                    << QStringList{"n|s|1|65535"} << 0;
        // The earlier entry wins: n1 keeps port 80 and n2 is dropped, although its names are new.
        QTest::newRow("port used earlier")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n1\nSERVICENAME=a\nPORT=80\n"
                          "[SERVICE1]\nNODENAME=n2\nSERVICENAME=b\nPORT=80\n")
            << QStringList{"n1|a|1|80"} << 1;
        // The ports differ, 80 and 81, so it is the repeated name pair alone that gets the second
        // entry refused.
        QTest::newRow("same pair twice")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n\nSERVICENAME=a\nPORT=80\n"
                          "[SERVICE1]\nNODENAME=n\nSERVICENAME=a\nPORT=81\n")
            << QStringList{"n|a|1|80"} << 1;
        QTest::newRow("names differing in case are two")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n\nSERVICENAME=a\nPORT=80\n"
                          "[SERVICE1]\nNODENAME=N\nSERVICENAME=a\nPORT=81\n")
            << QStringList{"n|a|1|80", "N|a|1|81"} << 0;
        // COUNT promises SERVICE1, which is not there; the gap counts as one skipped entry.
        QTest::newRow("COUNT beyond the sections")
            << QByteArray("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n\nSERVICENAME=a\nPORT=80\n")
            << QStringList{"n|a|1|80"} << 1;
        // No section is read, not even the usable SERVICE0, and nothing is traced as an error.
        QTest::newRow("negative COUNT")
            << QByteArray("[SYSTEM]\nCOUNT=-5\n[SERVICE0]\nNODENAME=n\nSERVICENAME=a\nPORT=80\n")
            << QStringList() << 0;
    }
    void loadsTheFile() {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, expected);
        QFETCH(int, skipped);
        if (!ini.isEmpty())
            writeIni(ini);
        QCOMPARE(describe(manager()->services()), expected);
        QCOMPARE(errorLines(), skipped);
        // Loading opens no port: entries wait as Enabled until a list from the Center names them.
        QCOMPARE(manager()->getControllerCount(), 0);
    }

    // A huge COUNT is cut, quickly, and says so; a section far beyond the cut is still read.
    void hugeCountIsCapped() {
        writeIni("[SYSTEM]\nCOUNT=2147483647\n[SERVICE0]\nNODENAME=n\nSERVICENAME=a\nPORT=80\n"
                 "[SERVICE5000]\nNODENAME=n\nSERVICENAME=far\nPORT=81\n");
        // The sections between are not turned into entries, so SERVICE5000 directly follows
        // SERVICE0 in the list.
        QCOMPARE(describe(manager()->services()), (QStringList{"n|a|1|80", "n|far|1|81"}));
        QVERIFY(m_traces.contains("COUNT=2147483647"));
    }

    // Enabled and Running entries are written back as Enabled, in list order; Offered ones are
    // not; sections a longer list left behind stay, hidden by COUNT.
    void savesWantedEntries() {
        // A free port is needed for n1, which really starts listening below; port 9 of n2 is never
        // opened, because no list in this test names n2.
        const quint16 port = TestNet::freePort();
        writeIni("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n1\nSERVICENAME=a\nPORT=" +
                 QByteArray::number(port) + "\n[SERVICE1]\nNODENAME=n2\nSERVICENAME=b\nPORT=9\n");
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("x", "offered"), record("n1", "a")});
        // The list names x first, yet the file's own entries keep the front and the offered one is
        // added behind them.
        QCOMPARE(describe(m->services()),
                 (QStringList{"n1|a|3|" + QString::number(port), "n2|b|1|9", "x|offered|2|0"}));
        destroyManager(); // exit writes the file

        const QString path = iniPath();
        QCOMPARE(ProfileFile::readInt(path, "SYSTEM", "COUNT", -1), 2);
        QCOMPARE(ProfileFile::readString(path, "SERVICE0", "NODENAME", ""), QString("n1"));
        QCOMPARE(ProfileFile::readString(path, "SERVICE0", "SERVICENAME", ""), QString("a"));
        QCOMPARE(ProfileFile::readInt(path, "SERVICE0", "PORT", 0), int(port));
        QCOMPARE(ProfileFile::readString(path, "SERVICE1", "NODENAME", ""), QString("n2"));
        QCOMPARE(ProfileFile::readString(path, "SERVICE1", "SERVICENAME", ""), QString("b"));
        QCOMPARE(ProfileFile::readInt(path, "SERVICE1", "PORT", 0), 9);
        // n1 was Running (3) when it was saved and comes back as Enabled (1); x was only offered
        // and is gone.
        QCOMPARE(describe(manager()->services()),
                 (QStringList{"n1|a|1|" + QString::number(port), "n2|b|1|9"}));
        // The old instance has to go before the file is replaced, so that the next manager() call
        // loads the new text.
        destroyManager();

        // One usable entry left, but nothing of ours changed: the file stays as written, its
        // skipped entry included, until our own list changes; then COUNT shrinks and the
        // section of the skipped one stays unread.
        const QByteArray skipping = "[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n1\nSERVICENAME=a\n"
                                    "PORT=80\n[SERVICE1]\nNODENAME=n2\nSERVICENAME=b\nPORT=0\n";
        writeIni(skipping);
        // Success is reported although nothing is written; the next line compares the file byte
        // for byte.
        QVERIFY(manager()->saveServices());
        QCOMPARE(readIni(), skipping);
        // Moving the port from 80 to 81 is a change of our own list, which makes the manager
        // rewrite the file.
        QVERIFY(manager()->enableService("n1", "a", 81));
        QCOMPARE(ProfileFile::readInt(path, "SYSTEM", "COUNT", -1), 1);
        QCOMPARE(ProfileFile::readInt(path, "SERVICE0", "PORT", -1), 81);
        QCOMPARE(ProfileFile::readString(path, "SERVICE1", "SERVICENAME", ""), QString("b"));
        destroyManager();
        QCOMPARE(describe(manager()->services()), QStringList{"n1|a|1|81"});
        // The first load of the skipping file refused SERVICE1 for its port 0. The last load stops
        // at COUNT=1 and does not reach that section.
        QCOMPARE(errorLines(), 1); // the first load only
    }

    void firstListIsOffered() {
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("A", "s1"), record("B", "s2"), record("C", "s3")});
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|2|0", "B|s2|2|0", "C|s3|2|0"}));
        QCOMPARE(m->getControllerCount(), 0);
        // One notification covers the whole list, not one for each of its three entries.
        QCOMPARE(m_counter.services, 1);
        QCOMPARE(m_counter.sessions, 0);

        m->updateServiceList({record("A", "s1"), record("B", "s2"), record("C", "s3")});
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|2|0", "B|s2|2|0", "C|s3|2|0"}));

        // B omitted: erased, the others keep their order, the new one comes after them.
        m->updateServiceList({record("C", "s3"), record("D", "s4"), record("A", "s1")});
        // The list came as C, D, A, but the known A and C stay in their old order and D is added
        // last.
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|2|0", "C|s3|2|0", "D|s4|2|0"}));
        QCOMPARE(m_counter.services, 3);
    }

    void namesAreExactAndDuplicatesKept() {
        CConnectServiceManager* m = manager();
        // Nothing is folded together: A/s, a/s and A/S are three services, and N/x listed twice
        // gives two entries, whereas loading the file refuses a repeated pair.
        m->updateServiceList({record("A", "s"), record("a", "s"), record("A", "S"),
                              record("B", "s"), record("N", "x"), record("N", "x")});
        QCOMPARE(describe(m->services()),
                 (QStringList{"A|s|2|0", "a|s|2|0", "A|S|2|0", "B|s|2|0", "N|x|2|0", "N|x|2|0"}));
    }

    // Enabled + listed -> Running with a real listener; unlisted -> Enabled, port closed;
    // listed again -> a new controller on the same port.
    void enabledEntryFollowsTheList() {
        const quint16 port = TestNet::freePort();
        writeIni("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=far\nSERVICENAME=web\nPORT=" +
                 QByteArray::number(port) + "\n");
        CConnectServiceManager* m = manager();
        const QString p = QString::number(port);
        // Shows the port is closed while the entry is merely Enabled, so the later success can be
        // put down to the controller.
        QVERIFY(!canConnect(port));

        // Both copies match the one wanted entry, so neither a second controller nor an extra
        // Offered entry appears.
        m->updateServiceList({record("far", "web"), record("far", "web")});
        QCOMPARE(describe(m->services()), QStringList{"far|web|3|" + p});
        QCOMPARE(m->getControllerCount(), 1); // matched twice, started once
        QCOMPARE(m->getController(0)->getNodeName(), QString("far"));
        QCOMPARE(m->getController(0)->listening, 1);
        QCOMPARE(m_counter.sessions, 1);
        QVERIFY(canConnect(port));

        m->updateServiceList({record("other", "x")});
        // The wanted entry keeps its port and its place in front while it is not offered, ready
        // for a later list.
        QCOMPARE(describe(m->services()), (QStringList{"far|web|1|" + p, "other|x|2|0"}));
        QCOMPARE(m->getControllerCount(), 0);
        QVERIFY(!canConnect(port));

        m->updateServiceList({record("far", "web")});
        // other/x was only offered, so leaving it out of this list erases it, while far/web starts
        // again on its saved port.
        QCOMPARE(describe(m->services()), QStringList{"far|web|3|" + p});
        QCOMPARE(m->getControllerCount(), 1);
        QVERIFY(canConnect(port));

        // An empty list is a list: it stops the Running entry.
        m->updateServiceList({});
        QCOMPARE(describe(m->services()), QStringList{"far|web|1|" + p});
        QCOMPARE(m->getControllerCount(), 0);
    }

    void stopAllKeepsOnlyEnabled() {
        // Only n/run is listed below and needs a port that can be opened; n/idle stays Enabled and
        // its port 1 is never tried.
        const quint16 port = TestNet::freePort();
        writeIni("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=n\nSERVICENAME=run\nPORT=" +
                 QByteArray::number(port) + "\n[SERVICE1]\nNODENAME=n\nSERVICENAME=idle\nPORT=1\n");
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("x", "o1"), record("n", "run"), record("y", "o2")});
        QCOMPARE(m->getControllerCount(), 1);
        m->stopAll();
        // o1 and o2 disappear, as offers have no meaning without the Center; run falls from 3 to 1
        // and keeps its port.
        QCOMPARE(describe(m->services()),
                 (QStringList{"n|run|1|" + QString::number(port), "n|idle|1|1"}));
        QCOMPARE(m->getControllerCount(), 0);
        QVERIFY(!canConnect(port));

        // The first list after reconnecting restarts what it names.
        m->updateServiceList({record("n", "run")});
        QCOMPARE(m->getControllerCount(), 1);
        QVERIFY(canConnect(port));
    }

    // A port another process holds: the entry is Running with a controller that does not
    // listen, until the next list removes it.
    void busyPortStaysRegistered() {
        QTcpServer other;
        // This listener stays open for the whole test, so the controller cannot open the same
        // port.
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        writeIni("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=n\nSERVICENAME=s\nPORT=" +
                 QByteArray::number(other.serverPort()) + "\n");
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("n", "s")});
        QCOMPARE(m->getControllerCount(), 1);
        QCOMPARE(m->getController(0)->listening, 0);
        QVERIFY(m_traces.contains("Error:CConnectServiceController::startListen()-Create() err="));
        m->updateServiceList({});
        QCOMPARE(m->getControllerCount(), 0);
    }

    // The user's choices: enable starts listening at once and is written to the file,
    // a port change moves the listener, disable stops it; refused choices change nothing.
    void userChoicesTakeEffectAtOnce() {
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("A", "s1"), record("B", "s2")});
        const quint16 p = TestNet::freePort();
        const QString ps = QString::number(p);
        // The service is already offered, so enabling takes it from 2 straight to 3 without
        // waiting for another list.
        QVERIFY(m->enableService("A", "s1", p));
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|3|" + ps, "B|s2|2|0"}));
        QCOMPARE(m->getControllerCount(), 1);
        QVERIFY(m->controllerFor("A", "s1"));
        QCOMPARE(m->controllerFor("A", "s1")->listening, 1);
        QCOMPARE(m->controllerFor("B", "s2"), nullptr);
        QVERIFY(canConnect(p));
        // Read while the manager is still alive: the choice is saved at once and not just at exit.
        // B is only offered and is not counted.
        QCOMPARE(ProfileFile::readInt(iniPath(), "SYSTEM", "COUNT", -1), 1);
        QCOMPARE(ProfileFile::readString(iniPath(), "SERVICE0", "NODENAME", {}), "A");
        QCOMPARE(ProfileFile::readString(iniPath(), "SERVICE0", "SERVICENAME", {}), "s1");
        QCOMPARE(ProfileFile::readInt(iniPath(), "SERVICE0", "PORT", -1), int(p));

        // Taken before the refused calls, so the comparison after them proves that none of them
        // notified the observer.
        const int changes = m_counter.services;
        QVERIFY(!m->enableService("B", "s2", p)); // another entry's port
        QVERIFY(!m->enableService("B", "s2", 0));
        QVERIFY(!m->enableService("B", "s2", 65536));
        // The port is free and in range, so only the capital S in the name can be the reason for
        // the refusal.
        QVERIFY(!m->enableService("B", "S2", TestNet::freePort())); // names are exact
        QVERIFY(!m->disableService("B", "s2"));                     // only offered
        QCOMPARE(m_counter.services, changes);
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|3|" + ps, "B|s2|2|0"}));
        // The entry named in the call is left out of the search, so A may keep its own port while
        // the same port is taken for B.
        QVERIFY(!m->isPortTaken(p, "A", "s1"));
        QVERIFY(m->isPortTaken(p, "B", "s2"));

        const quint16 q = TestNet::freePort();
        QVERIFY(m->enableService("A", "s1", q));
        // The entry is changed in place: same position, still Running, and one controller, now on
        // the new port.
        QCOMPARE(describe(m->services()),
                 (QStringList{"A|s1|3|" + QString::number(q), "B|s2|2|0"}));
        QCOMPARE(m->getControllerCount(), 1);
        QVERIFY(canConnect(q));
        QVERIFY(!canConnect(p));
        QCOMPARE(ProfileFile::readInt(iniPath(), "SERVICE0", "PORT", -1), int(q));

        QVERIFY(m->disableService("A", "s1"));
        // The Center still lists A, so it goes back to Offered with port 0 instead of being
        // removed.
        QCOMPARE(describe(m->services()), (QStringList{"A|s1|2|0", "B|s2|2|0"}));
        QCOMPARE(m->getControllerCount(), 0);
        QVERIFY(!canConnect(q));
        QCOMPARE(ProfileFile::readInt(iniPath(), "SYSTEM", "COUNT", -1), 0);
        // One notification for the port change and one for disabling.
        QCOMPARE(m_counter.services, changes + 2);
    }

    // An entry wanted here but not offered now keeps its place and takes a new port for the
    // next time it is offered; disabling it removes it.
    void enabledEntryNotOfferedWaits() {
        writeIni("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=n\nSERVICENAME=s\nPORT=1\n");
        CConnectServiceManager* m = manager();
        const quint16 p = TestNet::freePort();
        QVERIFY(m->enableService("n", "s", p));
        // No list has arrived yet, so the new port is only remembered: the state stays 1 and no
        // controller is made.
        QCOMPARE(describe(m->services()), QStringList{"n|s|1|" + QString::number(p)});
        QCOMPARE(m->getControllerCount(), 0);
        m->updateServiceList({record("n", "s")});
        QCOMPARE(m->getControllerCount(), 1);
        QVERIFY(canConnect(p));
        m->stopAll();
        // After stopAll() the service no longer counts as offered, so disabling leaves nothing to
        // show and the entry is erased rather than turned back to Offered.
        QVERIFY(m->disableService("n", "s"));
        QVERIFY(m->services().isEmpty());
        QCOMPARE(ProfileFile::readInt(iniPath(), "SYSTEM", "COUNT", -1), 0);
    }

    void messagesForUnknownServicesChangeNothing() {
        CConnectServiceManager* m = manager();
        m->updateServiceList({record("n", "s")});
        const int before = m_counter.sessions;
        // The service n/s is listed but only offered, so it has no controller that could take
        // either message; both calls must pass without a session notification or a change of
        // state.
        m->openRelay(1, 2, 3, "n", "s");
        m->startSession(1, 1, "n", "s");
        QCOMPARE(m_counter.sessions, before);
        QCOMPARE(describe(m->services()), QStringList{"n|s|2|0"});
    }
};

// Runs the tests under a core application without a GUI, which still provides the event loop that
// Qt's sockets use.
QTEST_GUILESS_MAIN(TestConnectServiceManager)
#include "tst_connectservicemanager.moc"
