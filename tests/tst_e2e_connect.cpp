// The real wharfkeepd serving a connect service from "ConnectService.ini" against a scripted
// Center: the session flow with its exact outbound bytes, refusal, a failed relay leg, a list
// without the entry, and the loss of the control connection.
#include "connectservice/CConnectServiceManager.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "support/DaemonProcess.h"
#include "support/FrameImage.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

const QString kNode = QStringLiteral("far-node");
const QString kService = QStringLiteral("ウェブ");

// The exact frames the agent must send, put together from field images, not its builders.
QByteArray expectedRequest(int requestId) {
    const auto le32 = FrameImage::le32;
    const auto textField = FrameImage::textField;
    return le32(0x10000002) + le32(20) + le32(196) + le32(0) + le32(ConnectSessionRequest) +
           textField("node-E") + le32(quint32(requestId)) + textField(kNode) + textField(kService);
}
QByteArray expectedRelayResult(int sessionID, int result) {
    const auto le32 = FrameImage::le32;
    return le32(0x10000002) + le32(20) + le32(8) + le32(0) + le32(ConnectRelayResult) +
           le32(quint32(sessionID)) + le32(quint32(result));
}

} // namespace

class TestE2eConnect : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedCenter> m_center;
    std::unique_ptr<DaemonProcess> m_agent;
    QTcpServer m_relay;
    quint16 m_port = 0;

    QByteArray listenOk() const {
        return "CTcpRepeater::start()-Listen() OK! Port=" + QByteArray::number(m_port) + "\n";
    }

    // wharfkeepd beside a ConnectService.ini that enables (kNode, kService) on a free port,
    // registered with the Center, which lists that entry and one other.
    void startAgent() {
        m_port = TestNet::freePort();
        m_agent->writeClientIni(m_center->port());
        m_agent->writeFile(CConnectServiceManager::kFileName,
                           "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=" + kNode.toUtf8() +
                               "\nSERVICENAME=" + kService.toUtf8() +
                               "\nPORT=" + QByteArray::number(m_port) + "\n");
        QVERIFY(m_agent->start());
        QVERIFY(m_center->waitForAgent());
        const QByteArray reg = m_center->nextFrame();
        QCOMPARE(ControlFrameView(reg).type(), quint32(NodeRegister));
        m_center->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
                       ScriptedCenter::serviceList({{"other", "svc"}, {kNode, kService}}));
        QVERIFY(m_agent->waitForOutput(listenOk()));
    }

    std::unique_ptr<QTcpSocket> newClient() {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, m_port);
        return client;
    }

    // The next request, compared byte for byte; its requestId (0 when it did not match).
    int takeRequest() {
        const QByteArray frame = m_center->nextFrameOfType(ConnectSessionRequest);
        if (frame.size() != 216)
            return 0;
        const int requestId = ControlFrameView(frame).int32At(84);
        return FrameImage::withoutSequence(frame) ==
                       FrameImage::withoutSequence(expectedRequest(requestId))
                   ? requestId
                   : 0;
    }

    bool relayResultIs(int sessionID, int result) {
        const QByteArray frame = m_center->nextFrameOfType(ConnectRelayResult);
        return frame.size() == 28 &&
               FrameImage::withoutSequence(frame) ==
                   FrameImage::withoutSequence(expectedRelayResult(sessionID, result));
    }

    void openRelay(int requestId, int sessionID, int relayPort) {
        m_center->send(ControlMessageCodec::build(
            ConnectRelayOpenMsg{"center", requestId, sessionID, kNode, kService, relayPort}));
    }
    void sessionResult(int requestId, int result) {
        m_center->send(ControlMessageCodec::build(
            ConnectSessionResultMsg{"center", requestId, 0, kNode, kService, result}));
    }

    // A session brought to relaying; returns the Center's end of the relay leg.
    std::unique_ptr<QTcpSocket> relayingSession(QTcpSocket& client, int sessionID) {
        if (!client.waitForConnected(5000))
            return nullptr;
        const int requestId = takeRequest();
        if (requestId == 0)
            return nullptr;
        openRelay(requestId, sessionID, m_relay.serverPort());
        if (!QTest::qWaitFor([&] { return m_relay.hasPendingConnections(); }, 5000))
            return nullptr;
        std::unique_ptr<QTcpSocket> leg(m_relay.nextPendingConnection());
        if (!relayResultIs(sessionID, 1))
            return nullptr;
        sessionResult(requestId, 1);
        client.write("ping");
        if (TestNet::readExactly(*leg, 4) != "ping")
            return nullptr;
        return leg;
    }

    bool portRefuses() {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        return !probe.waitForConnected(5000);
    }

private Q_SLOTS:
    void init() {
        m_center = std::make_unique<ScriptedCenter>();
        m_agent = std::make_unique<DaemonProcess>();
        QVERIFY(m_relay.listen(QHostAddress::LocalHost, 0));
        startAgent();
        QVERIFY(!QTest::currentTestFailed());
    }
    void cleanup() {
        if (m_agent && m_agent->running())
            QCOMPARE(m_agent->stop(), 0);
        m_agent.reset();
        m_center.reset();
        m_relay.close();
    }

    void sessionFlow() {
        // Accepted and relayed both ways.
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        QVERIFY(requestId != 0);
        openRelay(requestId, 0x01020304, m_relay.serverPort());
        QTRY_VERIFY(m_relay.hasPendingConnections());
        std::unique_ptr<QTcpSocket> leg(m_relay.nextPendingConnection());
        QVERIFY(relayResultIs(0x01020304, 1));
        sessionResult(requestId, 1);
        QByteArray big(200000, 'x');
        for (int i = 0; i < big.size(); i += 997)
            big[i] = char(i);
        client->write(big);
        QCOMPARE(TestNet::readExactly(*leg, big.size()), big);
        leg->write("answer");
        QCOMPARE(TestNet::readExactly(*client, 6), QByteArray("answer"));

        // Refused by the Center: accepted and closed at once.
        auto refused = newClient();
        QVERIFY(refused->waitForConnected(5000));
        const int refusedId = takeRequest();
        QCOMPARE(refusedId, requestId + 1);
        sessionResult(refusedId, 0);
        QVERIFY(TestNet::closedByPeer(*refused));

        // The relay leg cannot connect: result 0, client closed, the port still serves.
        auto failed = newClient();
        QVERIFY(failed->waitForConnected(5000));
        const int failedId = takeRequest();
        QVERIFY(failedId != 0);
        openRelay(failedId, 77, TestNet::freePort());
        QVERIFY(relayResultIs(77, 0));
        QVERIFY(TestNet::closedByPeer(*failed));

        auto last = newClient();
        QVERIFY(last->waitForConnected(5000));
        QCOMPARE(takeRequest(), failedId + 1);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState); // the first still relays
        leg->write("more");
        QCOMPARE(TestNet::readExactly(*client, 4), QByteArray("more"));
    }

    // A list without the entry stops its listener and its sessions and sends nothing; a list
    // with it again listens again.
    void listWithoutEntryStopsIt() {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, m_port);
        auto leg = relayingSession(client, 5);
        QVERIFY(leg);
        auto waiting = newClient();
        QVERIFY(waiting->waitForConnected(5000));
        QVERIFY(takeRequest() != 0);

        m_center->send(ScriptedCenter::serviceList({{"other", "svc"}}));
        QVERIFY(TestNet::closedByPeer(client));
        QVERIFY(TestNet::closedByPeer(*leg));
        QVERIFY(TestNet::closedByPeer(*waiting));
        QVERIFY(portRefuses());
        QVERIFY(m_center->noFrameWithin(300));

        m_center->send(ScriptedCenter::serviceList({{kNode, kService}}));
        QTRY_COMPARE(m_agent->output().count(listenOk()), 2);
        auto again = newClient();
        QVERIFY(again->waitForConnected(5000));
        QVERIFY(takeRequest() != 0);
    }

    // Losing the control connection stops every controller with its sessions; the entry is
    // still written back as enabled at exit.
    void lostControlConnectionStopsControllers() {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, m_port);
        auto leg = relayingSession(client, 6);
        QVERIFY(leg);

        m_center->closeAgent();
        QVERIFY(TestNet::closedByPeer(client));
        QVERIFY(TestNet::closedByPeer(*leg));
        QVERIFY(portRefuses());
        QVERIFY(m_agent->running());

        QCOMPARE(m_agent->stop(), 0);
        const QByteArray ini = m_agent->readFile(CConnectServiceManager::kFileName);
        QVERIFY(ini.contains("COUNT=1"));
        QVERIFY(ini.contains("NODENAME=" + kNode.toUtf8()));
        QVERIFY(ini.contains("SERVICENAME=" + kService.toUtf8()));
        QVERIFY(ini.contains("PORT=" + QByteArray::number(m_port)));
    }
};

QTEST_GUILESS_MAIN(TestE2eConnect)
#include "tst_e2e_connect.moc"
