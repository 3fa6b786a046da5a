// The public service manager inside a whole in-process agent connected to a scripted Center:
// the settings file as it is read and written, the announcements of name changes, and the
// session states that only the agent itself can show.
#include "control/CControlConManager.h"
#include "platform/net/AsyncSocket.h"
#include "platform/settings/NumberedSections.h"
#include "platform/settings/ProfileFile.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "support/AgentFixture.h"
#include "support/LoopbackListener.h"
#include "support/SilentListener.h"
#include "support/TestNet.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <sys/socket.h>

namespace {

using Services = QList<QPair<QString, int>>;

// The agent's manager, made again on the agent's control connection after a test destroyed it.
CPublicServiceManager* manager() {
    // Tests call this each time instead of keeping a pointer, because destroyInstance() would
    // leave a kept one dangling. A manager made here also reads the settings file by itself: after
    // a destroy, the tests see the saved list without calling loadServices().
    return CPublicServiceManager::create(*CControlConManager::getInstance());
}

// Entries come out in list order, which the tests rely on, because deleteService() and
// changeService() take positions in that same list.
Services servicesOf(CPublicServiceManager* m) {
    Services out;
    for (int i = 0; i < m->getServiceCount(); ++i)
        out.append({m->getService(i).serviceName, m->getService(i).port});
    return out;
}

// Returns -1 when the option cannot be read, so a bad descriptor is not mistaken for a socket with
// keepalive off, which gives 0.
int keepAliveOf(int fd) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length) == 0 ? value : -1;
}

// QVERIFY returns from the function it stands in, so this helper must return void, and a failed
// open ends the helper but not the calling test. The file is flushed and closed when f goes out of
// scope, before anybody reads it.
void writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A file that cannot be opened gives the same empty result as an empty file, so a caller checking
// that something is absent needs another check that the file has content.
QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

PublicRelayResultMsg relayResult(ScriptedCenter& center) {
    const QByteArray frame = center.nextFrameOfType(PublicRelayResult);
    return ControlMessageCodec::parsePublicRelayResult(ControlFrameView(frame));
}

PublicLocalResultMsg localResult(ScriptedCenter& center) {
    const QByteArray frame = center.nextFrameOfType(PublicLocalResult);
    return ControlMessageCodec::parsePublicLocalResult(ControlFrameView(frame));
}

// Counts refreshes so that a test can demand an exact number of them. The manager is given the
// address of a local object, so a test either removes the panel or destroys the manager before the
// panel goes out of scope.
class Panel : public CPublicServiceUIListener {
public:
    void notifyOnChangeService() override { ++services; }
    void notifyOnChangeSession() override { ++sessions; }
    int services = 0;
    int sessions = 0;
};

// Statuses are listed in session order. The values met here are 2 while the connect to the relay
// is pending, 3 when that leg is up and waits for PublicLocalOpen, and 6 when both legs are linked
// and bytes flow.
QList<int> statuses() {
    QList<int> out;
    for (int i = 0; i < manager()->getSessionCount(); ++i)
        out.append(manager()->getSession(i)->status);
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared and pairs a slot with the one of
// the same name ending in _data, running it once per row. Each test builds its own AgentFixture,
// so no list or session is meant to carry over.
class TestPublicService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadTakesEntriesAsTheFileHasThem_data();
    void loadTakesEntriesAsTheFileHasThem();
    void saveRewritesListAndLeavesStaleSections();
    void saveKeepsEveryEntry_data();
    void saveKeepsEveryEntry();
    void failedSaveIsReported();
    void editsTellPanelsAndAnnounceOnlyNameChanges();
    void sessionGoesThroughItsStates();
    void sameSessionNumberActsOnTheOlderWaitingPair();
    void lostControlConnectionKeepsOnlyRelayingSessions();
    void refusedRelayLegRefreshesTwiceAndAnswersOnce();
    void centerEndingTheLegBeforeTheLocalOpenEndsTheSession_data();
    void centerEndingTheLegBeforeTheLocalOpenEndsTheSession();
};

void TestPublicService::loadTakesEntriesAsTheFileHasThem_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<Services>("expected");
    QTest::addColumn<QByteArray>("trace");

    // COUNT sets the length of the list, not the number of sections: the third entry has no
    // section and still appears, with an empty name and port 0.
    QTest::newRow("count 3, two sections")
        << QByteArray("[SYSTEM]\nCOUNT=3\n[SERVICE0]\nSERVICENAME=web\nPORT=80\n"
                      "[SERVICE1]\nSERVICENAME=ssh\nPORT=22\n")
        << Services{{"web", 80}, {"ssh", 22}, {"", 0}} << QByteArray();
    // Without COUNT the list is empty even though SERVICE0 exists; sections are not searched for
    // on their own.
    QTest::newRow("no count") << QByteArray("[SERVICE0]\nSERVICENAME=web\nPORT=80\n") << Services{}
                              << QByteArray();
    QTest::newRow("negative count")
        << QByteArray("[SYSTEM]\nCOUNT=-2\n[SERVICE0]\nSERVICENAME=web\n") << Services{}
        << QByteArray();
    // Section and key names match in any case, while values keep theirs. COUNT is read as its
    // leading number, so "2 services" gives 2.
    QTest::newRow("any case, duplicates kept")
        << QByteArray("[system]\ncount=2 services\n[Service0]\nServiceName=Web\nport=8080\n"
                      "[SERVICE1]\nSERVICENAME=Web\nPORT=8080\n")
        << Services{{"Web", 8080}, {"Web", 8080}} << QByteArray();
    // A port that cannot be one skips its entry, with an error line; the rest is used.
    for (const char* port : {"8080x", "notaport", "99999", "-1", ""})
        QTest::addRow("port \"%s\" skipped", port)
            << "[SYSTEM]\nCOUNT=3\n[SERVICE0]\nSERVICENAME=a\nPORT=1\n[SERVICE1]\nSERVICENAME=bad\n"
               "PORT=" +
                   QByteArray(port) + "\n[SERVICE2]\nSERVICENAME=c\nPORT=3\n"
            << Services{{"a", 1}, {"c", 3}}
            << "Error:CPublicServiceManager::loadServices() SERVICE1 skipped: PORT \"" +
                   QByteArray(port) + "\" is not a port number (1-65535), SERVICENAME=bad";
    // Forty characters of three UTF-8 bytes each make 120 bytes in the file. The expected warning
    // says 40, so the length is counted in UTF-16 units and not in bytes.
    const QString longName = QString(40, QChar(u'長'));
    QTest::newRow("name over 31 units kept, with a warning")
        << "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=" + longName.toUtf8() + "\nPORT=1\n"
        << Services{{longName, 1}} << QByteArray("SERVICE0 SERVICENAME has 40 characters");
    // Two sections: the entries without one stop kMaxMissingEntries later, and the far section
    // is still taken.
    Services capped{{"a", 1}};
    // The cut falls at the number of sections plus the allowed missing entries. If
    // kMaxMissingEntries were 3, positions 0 to 4 would be kept: "a" and four blanks, which is
    // what i from 1 to 4 appends.
    for (int i = 1; i < 2 + NumberedSections::kMaxMissingEntries; ++i)
        capped.append({"", 0});
    // The far entry follows directly after the last blank, so its place in the list is no longer
    // the number in its section name.
    capped.append({"far", 9});
    QTest::newRow("absurd count cut, far section kept")
        << QByteArray("[SYSTEM]\nCOUNT=2000000000\n[SERVICE0]\nSERVICENAME=a\nPORT=1\n"
                      "[SERVICE1000000]\nSERVICENAME=far\nPORT=9\n")
        << capped << QByteArray("Error:CPublicServiceManager::loadServices() COUNT=2000000000");
    // The counterpart of the cut list: a large COUNT is taken in full when every entry has its
    // section. Ports are i + 1, so they run from 1 to 1000 and stay in the valid range.
    QByteArray many = "[SYSTEM]\nCOUNT=1000\n";
    Services manyServices;
    for (int i = 0; i < 1000; ++i) {
        many += "[SERVICE" + QByteArray::number(i) + "]\nSERVICENAME=s" + QByteArray::number(i) +
                "\nPORT=" + QByteArray::number(i + 1) + "\n";
        manyServices.append({"s" + QString::number(i), i + 1});
    }
    QTest::newRow("a thousand entries, all read") << many << manyServices << QByteArray();
    // The last line ends in CR without LF. The name must still be "web" with no CR in it, and the
    // missing PORT key gives 0 and does not skip the entry, unlike a PORT that is present but
    // empty.
    QTest::newRow("bare CR ending the file")
        << QByteArray("[SYSTEM]\r\nCOUNT=1\r\n[SERVICE0]\r\nSERVICENAME=web\r")
        << Services{{"web", 0}} << QByteArray();
}

void TestPublicService::loadTakesEntriesAsTheFileHasThem() {
    QFETCH(QByteArray, ini);
    QFETCH(Services, expected);
    QFETCH(QByteArray, trace);
    AgentFixture agent;
    // Asking for iniPath() already creates the manager, before the text is written, so the
    // explicit loadServices() below is what brings the new content in.
    writeText(manager()->iniPath(), ini);
    manager()->loadServices();
    QCOMPARE(servicesOf(manager()), expected);
    // An empty trace column means that the row expects no particular line; it does not check that
    // nothing was traced.
    if (!trace.isEmpty())
        QVERIFY2(agent.traces.contains(trace), agent.traces.constData());
}

void TestPublicService::saveRewritesListAndLeavesStaleSections() {
    AgentFixture agent;
    const QString path = manager()->iniPath();
    writeText(path, "[SYSTEM]\nCOUNT=3\n[SERVICE0]\nSERVICENAME=a\nPORT=1\n[SERVICE1]\n"
                    "SERVICENAME=b\nPORT=2\n[SERVICE2]\nSERVICENAME=c\nPORT=3\n");
    // The list goes from a, b, c to a, c after the delete and then to a, c, " spaced \"". COUNT is
    // therefore 3 again after the save, but SERVICE1 and SERVICE2 hold different names.
    manager()->loadServices();
    manager()->deleteService(1);
    manager()->addService({QStringLiteral(" spaced \""), 4}); // reads back unchanged
    // Written only at exit: the file still holds the old list.
    QCOMPARE(ProfileFile::readString(path, "SERVICE1", "SERVICENAME", ""), QString("b"));

    // Destroying the manager is what writes the file, so the checks below read the new list
    // straight from disk.
    CPublicServiceManager::destroyInstance();
    QCOMPARE(ProfileFile::readInt(path, "SYSTEM", "COUNT", 0), 3);
    QCOMPARE(ProfileFile::readString(path, "SERVICE1", "SERVICENAME", ""), QString("c"));
    QCOMPARE(ProfileFile::readString(path, "SERVICE2", "SERVICENAME", ""), QString(" spaced \""));
    QCOMPARE(ProfileFile::readInt(path, "SERVICE2", "PORT", 0), 4);

    // The list closes up after a delete, so removing position 0 twice takes out a and then c, and
    // leaves the spaced entry at position 0.
    manager()->deleteService(0);
    manager()->deleteService(0);
    CPublicServiceManager::destroyInstance();
    QCOMPARE(ProfileFile::readInt(path, "SYSTEM", "COUNT", 0), 1);
    QCOMPARE(ProfileFile::readString(path, "SERVICE0", "SERVICENAME", ""), QString(" spaced \""));
    QCOMPARE(ProfileFile::readString(path, "SERVICE1", "SERVICENAME", ""), QString("c")); // stale
    QCOMPARE(ProfileFile::readString(path, "SERVICE2", "SERVICENAME", ""), QString(" spaced \""));
    // The leftover SERVICE1 and SERVICE2 sections do no harm on the next read, because COUNT=1
    // ends the list before them.
    QCOMPARE(servicesOf(manager()), (Services{{" spaced \"", 4}}));
}

// What one start reads, a save at exit after one more entry was added writes back, and the next
// start reads the same plus that entry: no entry is lost, and a file cut after a CR gains no CR
// inside a value.
void TestPublicService::saveKeepsEveryEntry_data() {
    // The same rows serve here because their expected column is the list after loading: an entry
    // skipped for its port is already gone from it and is not written back.
    loadTakesEntriesAsTheFileHasThem_data();
}

void TestPublicService::saveKeepsEveryEntry() {
    QFETCH(QByteArray, ini);
    QFETCH(Services, expected);
    AgentFixture agent;
    const QString path = manager()->iniPath();
    writeText(path, ini);
    manager()->loadServices();
    manager()->addService({QStringLiteral("added"), 9});
    // destroyInstance() hands back whether the save worked. The manager() call in the next line
    // then starts a new manager, which reads the file afresh.
    QVERIFY(CPublicServiceManager::destroyInstance());
    QCOMPARE(servicesOf(manager()), (expected + Services{{"added", 9}}));
    // COUNT is rewritten to the real list length. The row with COUNT=3 and two sections loads
    // three entries and saves 4; the row with COUNT=2000000000 saves only its shortened list plus
    // one.
    QCOMPARE(ProfileFile::readInt(path, "SYSTEM", "COUNT", -1), int(expected.size()) + 1);
    // A CR left at the end of a value and followed by a CRLF line end would show up as two CRs in
    // a row.
    QVERIFY(!readText(path).contains("\r\r"));
}

void TestPublicService::failedSaveIsReported() {
    AgentFixture agent;
    QVERIFY(QDir().mkpath(manager()->iniPath())); // a directory where the file should be
    manager()->addService({QStringLiteral("web"), 80});
    QVERIFY(!manager()->saveServices());
    // Only the start of the line is compared, up to the path; the reason that follows is left
    // open.
    const QByteArray expected =
        "Error: ProfileFile::writeString() path=" + manager()->iniPath().toUtf8() + ", ";
    QVERIFY2(agent.traces.contains(expected), agent.traces.constData());
    // The save at exit meets the same directory and fails as well, and destroyInstance() passes
    // that failure on.
    QVERIFY(!CPublicServiceManager::destroyInstance());
}

void TestPublicService::editsTellPanelsAndAnnounceOnlyNameChanges() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    Panel panel;
    manager()->addUIListener(&panel);
    // Puts the update flag in front of the announced names so that one comparison covers both.
    // When no frame comes within three seconds it returns a marker, which makes the failure
    // message readable. Each announcement carries the whole list, not just the change.
    auto announced = [&]() -> QStringList {
        const QByteArray frame = agent.center.nextFrameOfType(NodeRegister, 3000);
        if (frame.isEmpty())
            return {QStringLiteral("<nothing>")};
        const NodeRegisterMsg msg = ControlMessageCodec::parseNodeRegister(ControlFrameView(frame));
        return QStringList{QString::number(msg.updateFlag)} + msg.serviceNames;
    };

    manager()->addService({QStringLiteral("web"), 80});
    QCOMPARE(announced(), (QStringList{"1", "web"}));
    // "Web" and "web" are two different services here: the add is accepted and both names are
    // announced.
    manager()->addService({QStringLiteral("Web"), 81});
    QCOMPARE(announced(), (QStringList{"1", "web", "Web"}));
    QCOMPARE(panel.services, 2);

    PublicServiceInfo found;
    QVERIFY(manager()->findServiceByName(QStringLiteral("Web"), found));
    QCOMPARE(found.port, 81);
    QVERIFY(!manager()->findServiceByName(QStringLiteral("WEB"), found));
    // With web on 80 and Web on 81, an equal name or an equal port is enough to be a duplicate.
    // The entry at the given position is left out of the comparison: {web, 80} at position 0
    // matches only itself, while {x, 80} at position 1 collides with the port of position 0.
    QVERIFY(manager()->isDuplicateOfOther(0, {QStringLiteral("Web"), 1}));
    QVERIFY(!manager()->isDuplicateOfOther(0, {QStringLiteral("web"), 80}));
    QVERIFY(manager()->isDuplicateOfOther(1, {QStringLiteral("x"), 80}));

    manager()->changeService(1, QStringLiteral("Web"), 8081); // port only: panels, no frame
    QCOMPARE(panel.services, 3);
    QVERIFY(agent.center.noFrameWithin(300));
    // A change of case alone counts as a name change and is announced.
    manager()->changeService(1, QStringLiteral("WEB"), 8081);
    QCOMPARE(announced(), (QStringList{"1", "web", "WEB"}));
    manager()->deleteService(0);
    QCOMPARE(announced(), (QStringList{"1", "WEB"}));
    // Two adds, two changes and one delete make five refreshes, whether or not a frame was sent.
    QCOMPARE(panel.services, 5);

    // Positions outside the list are ignored without a refresh or a frame, and getService()
    // answers such a position with an empty entry.
    manager()->changeService(5, QStringLiteral("x"), 1);
    manager()->deleteService(-1);
    QCOMPARE(panel.services, 5);
    QVERIFY(agent.center.noFrameWithin(300));
    QCOMPARE(manager()->getService(7).serviceName, QString());
    manager()->removeUIListener(&panel);
}

void TestPublicService::sessionGoesThroughItsStates() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    LoopbackListener relay, service;
    manager()->addService({QStringLiteral("web"), service.port()});
    Panel panel;
    manager()->addUIListener(&panel);

    agent.center.send(ScriptedCenter::publicSessionRequest(5, QStringLiteral("web"), relay.port()));
    QVERIFY(relay.waitForConnections(1));
    QCOMPARE(relayResult(agent.center), (PublicRelayResultMsg{5, 1}));
    QCOMPARE(statuses(), QList<int>{3});
    // The pointer is used only while the session is in the list; it must not be touched after the
    // session ends further down.
    const CConnectPair* pair = manager()->getSession(0);
    QCOMPARE(pair->getServiceName(), QString("web"));
    QCOMPARE(pair->getReqNode(), QString("far-node"));
    QCOMPARE(pair->localPort, int(service.port()));

    // The Center side speaks first; its bytes wait in the relay leg until the link.
    relay.accepted[0]->write("hello");
    // Only this message makes the agent connect to the service. Until then just the relay leg is
    // open, and the session stays at status 3.
    agent.center.send(ScriptedCenter::publicLocalOpen(5));
    QVERIFY(service.waitForConnections(1));
    QCOMPARE(localResult(agent.center), (PublicLocalResultMsg{5, 1}));
    QCOMPARE(statuses(), QList<int>{6});
    QCOMPARE(TestNet::readExactly(*service.accepted[0], 5), QByteArray("hello"));
    // The Center leg keeps its keepalive; the leg to the service on this host needs none.
    QCOMPARE(keepAliveOf(pair->aSide.descriptor()), 1);
    QCOMPARE(keepAliveOf(pair->bSide.descriptor()), 0);

    // A repeated PublicLocalOpen opens nothing and answers nothing.
    agent.center.send(ScriptedCenter::publicLocalOpen(5));
    QTRY_VERIFY(agent.traces.contains("connectSessionBSide() sessionID=5 ignored"));
    QVERIFY(agent.center.noFrameWithin(200));
    QVERIFY(!service.hasPendingConnections());

    // Taken just before the end so that the refreshes of the set-up do not count, and the end
    // itself must add exactly one.
    const int refreshes = panel.sessions;
    service.accepted[0]->write("bye");
    // disconnectFromHost() lets pending writes go out first, so "bye" is sent before the close.
    // The agent has to pass these last bytes to the relay leg even though the session is ending.
    service.accepted[0]->disconnectFromHost();
    QTRY_COMPARE(manager()->getSessionCount(), 0);
    QCOMPARE(panel.sessions, refreshes + 1);
    QCOMPARE(TestNet::readExactly(*relay.accepted[0], 3), QByteArray("bye"));
    QTRY_COMPARE(relay.accepted[0]->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(agent.center.noFrameWithin(200)); // nothing is sent when a session ends
    manager()->removeUIListener(&panel);
}

void TestPublicService::sameSessionNumberActsOnTheOlderWaitingPair() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    LoopbackListener relay, service;
    manager()->addService({QStringLiteral("web"), service.port()});
    // Two requests with the same number are not merged: each opens its own relay leg and becomes
    // its own session.
    agent.center.send(ScriptedCenter::publicSessionRequest(9, QStringLiteral("web"), relay.port()));
    agent.center.send(ScriptedCenter::publicSessionRequest(9, QStringLiteral("web"), relay.port()));
    QVERIFY(relay.waitForConnections(2));
    QTRY_COMPARE(statuses(), (QList<int>{3, 3}));

    agent.center.send(ScriptedCenter::publicLocalOpen(9));
    QVERIFY(service.waitForConnections(1));
    QTRY_COMPARE(statuses(), (QList<int>{6, 3}));
    agent.center.send(
        ScriptedCenter::publicLocalOpen(9)); // the first is past waiting: the second is meant
    QVERIFY(service.waitForConnections(2));
    QTRY_COMPARE(statuses(), (QList<int>{6, 6}));

    // The end of the second session removes that pair, not the first with the same number.
    const CConnectPair* first = manager()->getSession(0);
    // The service connections were opened one after the other, so accepted[1] belongs to the
    // second pair. Comparing the pointer of the remaining pair is needed because the number 9
    // would fit either one.
    service.accepted[1]->disconnectFromHost();
    QTRY_COMPARE(manager()->getSessionCount(), 1);
    QCOMPARE(manager()->getSession(0), first);
    service.accepted[0]->write("still here");
    QCOMPARE(TestNet::readExactly(*relay.accepted[0], 10), QByteArray("still here"));
}

void TestPublicService::lostControlConnectionKeepsOnlyRelayingSessions() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    LoopbackListener relay, service;
    manager()->addService({QStringLiteral("web"), service.port()});

    // A relay port whose accept queue is full leaves the next connect pending (status 2).
    SilentListener crowded;
    // A precondition of the test: if the port accepted connections after all, the third session
    // would move on to status 3 and the pending case would not be covered.
    QVERIFY(crowded.isSilent());

    agent.center.send(ScriptedCenter::publicSessionRequest(1, QStringLiteral("web"), relay.port()));
    QVERIFY(relay.waitForConnections(1));
    agent.center.send(ScriptedCenter::publicLocalOpen(1));
    QVERIFY(service.waitForConnections(1));
    agent.center.send(ScriptedCenter::publicSessionRequest(2, QStringLiteral("web"), relay.port()));
    // Session 2 gets no PublicLocalOpen and so stays at status 3. Waiting for each connection
    // before the next request also fixes which entry of relay.accepted belongs to which session.
    QVERIFY(relay.waitForConnections(2));
    agent.center.send(
        ScriptedCenter::publicSessionRequest(3, QStringLiteral("web"), crowded.port()));
    QTRY_COMPARE(statuses(), (QList<int>{6, 3, 2}));

    Panel panel;
    manager()->addUIListener(&panel);
    agent.center.closeAgent();
    QTRY_COMPARE(CControlConManager::getInstance()->state(), ControlConnectionState::Disconnected);
    // Checked without waiting: by the time the state reads Disconnected, the two unfinished
    // sessions must already be gone.
    QCOMPARE(statuses(), QList<int>{6});
    // Two sessions were dropped, but the panels are refreshed once for the whole loss.
    QCOMPARE(panel.sessions, 1);
    QTRY_COMPARE(relay.accepted[1]->state(), QAbstractSocket::UnconnectedState);
    // A linked session does not depend on the control connection, so new bytes still get through
    // after it is lost.
    relay.accepted[0]->write("after the loss");
    QCOMPARE(TestNet::readExactly(*service.accepted[0], 14), QByteArray("after the loss"));

    // At exit the relaying session is closed without telling the panels.
    CPublicServiceManager::destroyInstance();
    QCOMPARE(panel.sessions, 1);
    QTRY_COMPARE(service.accepted[0]->state(), QAbstractSocket::UnconnectedState);
}

void TestPublicService::refusedRelayLegRefreshesTwiceAndAnswersOnce() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    const quint16 closedPort = TestNet::freePort(); // nobody listens there
    manager()->addService({QStringLiteral("web"), 80});
    Panel panel;
    manager()->addUIListener(&panel);
    agent.center.send(ScriptedCenter::publicSessionRequest(4, QStringLiteral("web"), closedPort));
    // The second number is the outcome: 0 for a relay leg that could not be opened, where a
    // successful one reports 1.
    QCOMPARE(relayResult(agent.center), (PublicRelayResultMsg{4, 0}));
    QCOMPARE(manager()->getSessionCount(), 0);
    QCOMPARE(panel.sessions, 2);
    QVERIFY(agent.center.noFrameWithin(200));
    manager()->removeUIListener(&panel);
}

// Sockets and the QTRY macros need an event loop but no windows, so the guiless main is enough.
// The moc file is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestPublicService)
#include "tst_publicservice.moc"

void TestPublicService::centerEndingTheLegBeforeTheLocalOpenEndsTheSession_data() {
    QTest::addColumn<QByteArray>("sentFirst");
    QTest::newRow("nothing sent") << QByteArray();
    // The leg has paused its reads for want of a partner when the end comes.
    QTest::newRow("bytes sent first") << QByteArray("early bytes");
}

// The Center gave up the set-up (its other half failed) and closed the relay leg before any
// PublicLocalOpen: the session can never relay, so it ends instead of waiting for good.
void TestPublicService::centerEndingTheLegBeforeTheLocalOpenEndsTheSession() {
    QFETCH(QByteArray, sentFirst);
    AgentFixture agent;
    QVERIFY(agent.connect());
    LoopbackListener relay, service;
    manager()->addService({QStringLiteral("web"), service.port()});
    agent.center.send(ScriptedCenter::publicSessionRequest(9, QStringLiteral("web"), relay.port()));
    QVERIFY(relay.waitForConnections(1));
    QCOMPARE(relayResult(agent.center), (PublicRelayResultMsg{9, 1}));
    QCOMPARE(statuses(), QList<int>{3});
    // The write alone is not enough: the test waits for the trace showing that the leg met data
    // without a partner, so that the close arrives after the reads have paused. Closing earlier
    // could leave this row testing the same case as the empty one.
    if (!sentFirst.isEmpty()) {
        relay.accepted[0]->write(sentFirst);
        QVERIFY(relay.accepted[0]->waitForBytesWritten(5000));
        QTRY_VERIFY(agent.traces.contains("Error:CTcpSockStream::OnReceive() NOT PairSocket\n"));
    }
    relay.accepted[0]->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(manager()->getSessionCount(), 0, 5000);
    // No PublicLocalOpen was sent, so the service must not have been contacted at any time.
    QVERIFY(!service.hasPendingConnections());
    QVERIFY(agent.center.noFrameWithin(200)); // nothing is sent when a session ends
}
