// The real wharfkeepd on SIGHUP: published services announced again with update flag 1,
// connect services merged from the file as a new list would be, a changed Center reconnected,
// an unchanged one left alone.
#include "connectservice/CConnectServiceManager.h"
#include "control/ClientSettings.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {
QByteArray publicIni(const QList<QPair<QString, int>>& services) {
    QByteArray ini = "[SYSTEM]\nCOUNT=" + QByteArray::number(services.size()) + "\n";
    for (int i = 0; i < services.size(); ++i)
        ini += "[SERVICE" + QByteArray::number(i) + "]\nSERVICENAME=" + services[i].first.toUtf8() +
               "\nPORT=" + QByteArray::number(services[i].second) + "\n";
    return ini;
}

QByteArray connectIni(const QList<QPair<QString, quint16>>& entries) {
    QByteArray ini = "[SYSTEM]\nCOUNT=" + QByteArray::number(entries.size()) + "\n";
    for (int i = 0; i < entries.size(); ++i)
        ini += "[SERVICE" + QByteArray::number(i) +
               "]\nNODENAME=far-node\nSERVICENAME=" + entries[i].first.toUtf8() +
               "\nPORT=" + QByteArray::number(entries[i].second) + "\n";
    return ini;
}

bool accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(2000);
}

NodeRegisterMsg registration(ScriptedCenter& center) {
    const QByteArray frame = center.nextFrameOfType(NodeRegister);
    return ControlMessageCodec::parseNodeRegister(ControlFrameView(frame));
}
} // namespace

class TestE2eReload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publishedServicesAnnouncedAgain();
    void connectServicesMergedFromTheFile();
    void changedCenterReconnectsUnchangedStays();
    void filesEditedByHandSurviveTheExit();
};

void TestE2eReload::publishedServicesAnnouncedAgain() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    agent.writeFile(QLatin1String(CPublicServiceManager::kFileName),
                    publicIni({{QStringLiteral("a"), 1001}}));
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    const NodeRegisterMsg first = registration(center);
    QCOMPARE(first.updateFlag, 0);
    QCOMPARE(first.serviceNames, QStringList{QStringLiteral("a")});
    center.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));

    const QByteArray edited = publicIni({{QStringLiteral("b"), 1002}, {QStringLiteral("c"), 1003}});
    agent.writeFile(QLatin1String(CPublicServiceManager::kFileName), edited);
    agent.sendSignal(SIGHUP);
    const NodeRegisterMsg again = registration(center);
    QCOMPARE(again.updateFlag, 1);
    QCOMPARE(again.serviceNames, (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    QVERIFY(agent.running());
    QCOMPARE(center.connectionCount(), 1);
    QCOMPARE(agent.stop(), 0);
}

void TestE2eReload::connectServicesMergedFromTheFile() {
    ScriptedCenter center;
    DaemonProcess agent;
    const quint16 p1 = TestNet::freePort();
    const quint16 p2 = TestNet::freePort();
    const quint16 p3 = TestNet::freePort();
    agent.writeClientIni(center.port());
    agent.writeFile(QLatin1String(CConnectServiceManager::kFileName),
                    connectIni({{QStringLiteral("one"), p1}, {QStringLiteral("two"), p2}}));
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    QVERIFY(!center.nextFrame().isEmpty());
    center.send(
        ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
        ScriptedCenter::serviceList({{QStringLiteral("far-node"), QStringLiteral("one")},
                                     {QStringLiteral("far-node"), QStringLiteral("two")},
                                     {QStringLiteral("far-node"), QStringLiteral("three")}}));
    QVERIFY(agent.waitForOutput("Listen() OK! Port=" + QByteArray::number(p2)));
    QVERIFY(accepts(p1));

    // "one" leaves the file, "two" moves to p3's place... and "three" (offered) takes p1.
    agent.writeFile(QLatin1String(CConnectServiceManager::kFileName),
                    connectIni({{QStringLiteral("two"), p3}, {QStringLiteral("three"), p1}}));
    const qsizetype before = agent.output().size();
    agent.sendSignal(SIGHUP);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QByteArray fresh = agent.output().mid(before);
            return fresh.contains("Listen() OK! Port=" + QByteArray::number(p3)) &&
                   fresh.contains("Listen() OK! Port=" + QByteArray::number(p1));
        },
        10000));
    QVERIFY(accepts(p1)); // now "three"
    QVERIFY(accepts(p3));
    QVERIFY(!accepts(p2));
    // Nothing was written: the file is as the operator left it.
    QCOMPARE(agent.readFile(QLatin1String(CConnectServiceManager::kFileName)),
             connectIni({{QStringLiteral("two"), p3}, {QStringLiteral("three"), p1}}));
    QCOMPARE(agent.stop(), 0);
    // The re-read file is what the daemon holds: nothing of its own to write at exit either.
    QCOMPARE(agent.readFile(QLatin1String(CConnectServiceManager::kFileName)),
             connectIni({{QStringLiteral("two"), p3}, {QStringLiteral("three"), p1}}));
}

void TestE2eReload::changedCenterReconnectsUnchangedStays() {
    ScriptedCenter first;
    ScriptedCenter second;
    DaemonProcess agent;
    agent.writeClientIni(first.port());
    QVERIFY(agent.start());
    QVERIFY(first.waitForAgent());
    QVERIFY(!first.nextFrame().isEmpty());
    first.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));

    agent.sendSignal(SIGHUP); // nothing changed: the connection stays and is announced on
    QCOMPARE(registration(first).updateFlag, 1);
    QVERIFY(agent.waitForOutput("reloadSettings() host=127.0.0.1"));
    QVERIFY(first.agentConnected());
    QCOMPARE(first.connectionCount(), 1);

    agent.writeClientIni(second.port());
    agent.sendSignal(SIGHUP);
    QVERIFY(second.waitForAgent());
    QCOMPARE(registration(second).updateFlag, 0);
    QVERIFY(first.waitForAgentClosed());
    QCOMPARE(first.connectionCount(), 1);
    // One status line for each reload, naming the Center in force.
    const auto reloads = [&agent] {
        return agent.errorOutput().count("wharfkeepd: settings reloaded: 0 published, 0 connect "
                                         "services, Center 127.0.0.1:");
    };
    QVERIFY(QTest::qWaitFor([&] { return reloads() == 2; }, 5000));
    QVERIFY(agent.errorOutput().contains("Center 127.0.0.1:" + QByteArray::number(second.port()) +
                                         "\n"));

    // A port that cannot be one is not taken on reload: the connection stays, and says why.
    agent.writeFile(QLatin1String(ClientSettings::kFileName),
                    "[SYSTEM]\nNODENAME=node-E\nHOSTNAME=127.0.0.1\nPORT=99999\n");
    agent.sendSignal(SIGHUP);
    QVERIFY(QTest::qWaitFor([&] { return reloads() == 3; }, 5000));
    QVERIFY2(agent.errorOutput().contains("PORT \"99999\" is not a port number (1-65535); port " +
                                          QByteArray::number(second.port()) + " kept"),
             agent.errorOutput().constData());
    QVERIFY(second.agentConnected());
    QCOMPARE(second.connectionCount(), 1);
    QCOMPARE(agent.stop(), 0);
}

// The daemon changes none of its settings itself, so at exit it writes only a file that is
// still missing: files edited or made by hand while it ran (before or after a reload) stay as
// the operator left them, comments and all.
void TestE2eReload::filesEditedByHandSurviveTheExit() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    agent.writeFile(QLatin1String(CConnectServiceManager::kFileName),
                    connectIni({{QStringLiteral("x"), TestNet::freePort()}}));
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    const QByteArray client = "; edited by hand\n[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" +
                              QByteArray::number(center.port()) + "\nNODENAME=by-hand\n";
    agent.writeFile(QLatin1String(ClientSettings::kFileName), client);
    agent.writeFile(QLatin1String(CConnectServiceManager::kFileName),
                    "; edited by hand\n" + connectIni({}));
    agent.sendSignal(SIGHUP);
    QVERIFY(agent.waitForOutput("reloadSettings() host=127.0.0.1"));
    const QByteArray con = "; edited again\n" + connectIni({{QStringLiteral("y"), 1}});
    agent.writeFile(QLatin1String(CConnectServiceManager::kFileName), con);
    const QByteArray pub = "; made by hand\n" + publicIni({{QStringLiteral("b"), 1002}});
    agent.writeFile(QLatin1String(CPublicServiceManager::kFileName), pub);
    QCOMPARE(agent.stop(), 0);
    QCOMPARE(agent.readFile(QLatin1String(ClientSettings::kFileName)), client);
    QCOMPARE(agent.readFile(QLatin1String(CPublicServiceManager::kFileName)), pub);
    QCOMPARE(agent.readFile(QLatin1String(CConnectServiceManager::kFileName)), con);
    QVERIFY2(!agent.errorOutput().contains("not written"), agent.errorOutput().constData());

    // Missing at start and still missing at exit: written, so that there is a file to edit.
    QFile::remove(agent.directory() + QLatin1Char('/') +
                  QLatin1String(CPublicServiceManager::kFileName));
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    QCOMPARE(agent.stop(), 0);
    QCOMPARE(agent.readFile(QLatin1String(CPublicServiceManager::kFileName)),
             QByteArray("[SYSTEM]\nCOUNT=0\n"));
}

QTEST_GUILESS_MAIN(TestE2eReload)
#include "tst_e2e_reload.moc"
