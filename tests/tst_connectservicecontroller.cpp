// Tests of connect sessions inside one agent: a scripted Center on the control connection, real
// local clients on the controller's port and real relay listeners for the Center legs.
// Owns the in-process agent of each test.
#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "relay/CForwardPair.h"
#include "support/AgentFixture.h"
#include "support/TestNet.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

const QString kNode = QStringLiteral("far-node");
const QString kService = QStringLiteral("web");

QByteArray relayOpen(int requestId, int sessionID, int relayPort) {
    return ControlMessageCodec::build(
        ConnectRelayOpenMsg{"center", requestId, sessionID, kNode, kService, relayPort});
}

QByteArray sessionResult(int requestId, int result) {
    return ControlMessageCodec::build(
        ConnectSessionResultMsg{"center", requestId, 0, kNode, kService, result});
}

} // namespace

class TestConnectServiceController : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<AgentFixture> m_agent;
    quint16 m_port = 0;
    QTcpServer m_relay;

    // The agent's manager, made again on the agent's control connection after a test destroyed
    // it.
    CConnectServiceManager* manager() {
        return CConnectServiceManager::create(*CControlConManager::getInstance());
    }
    const CConnectServiceController* controller() { return manager()->getController(0); }
    int pairCount() { return controller() ? controller()->pairCount() : -1; }

    // The agent with one Enabled entry (kNode, kService) on a free port, connected to the
    // scripted Center, which lists the entry so that the controller listens.
    void startAgent() {
        m_agent = std::make_unique<AgentFixture>();
        m_port = TestNet::freePort();
        // The fixture created the manager before our file existed: recreate it to load it.
        CConnectServiceManager::destroyInstance();
        QFile ini(m_agent->filePath(CConnectServiceManager::kFileName));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=" + kNode.toUtf8() + "\nSERVICENAME=" +
                  kService.toUtf8() + "\nPORT=" + QByteArray::number(m_port) + "\n");
        ini.close();
        QCOMPARE(manager()->services().size(), 1);
        m_agent->traces.clear();
        QVERIFY(m_agent->connect());
        m_agent->center.send(ScriptedCenter::serviceList({{kNode, kService}}));
        QTRY_VERIFY(controller() && controller()->listening == 1);
    }

    std::unique_ptr<QTcpSocket> newClient() {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, m_port);
        return client;
    }

    // The next ConnectSessionRequest, checked field by field; its requestId.
    int takeRequest() {
        const QByteArray frame = m_agent->center.nextFrameOfType(ConnectSessionRequest);
        if (frame.size() != 216)
            return -12345;
        const ConnectSessionRequestMsg m =
            ControlMessageCodec::parseConnectSessionRequest(ControlFrameView(frame));
        if (m.nodeName != "node-A" || m.entryNodeName != kNode || m.entryServiceName != kService)
            return -12346;
        return m.requestId;
    }

    ConnectRelayResultMsg takeRelayResult() {
        const QByteArray frame = m_agent->center.nextFrameOfType(ConnectRelayResult);
        if (frame.size() != 28)
            return ConnectRelayResultMsg{-1, -1};
        return ControlMessageCodec::parseConnectRelayResult(ControlFrameView(frame));
    }

    // Runs a session up to relaying: request, relay leg, result 1. Returns the relay leg.
    std::unique_ptr<QTcpSocket> establish(int requestId, int sessionID) {
        m_agent->center.send(relayOpen(requestId, sessionID, m_relay.serverPort()));
        if (!QTest::qWaitFor([&] { return m_relay.hasPendingConnections(); }, 5000))
            return nullptr;
        std::unique_ptr<QTcpSocket> leg(m_relay.nextPendingConnection());
        leg->setParent(nullptr);
        const ConnectRelayResultMsg r = takeRelayResult();
        if (r.sessionID != sessionID || r.result != 1)
            return nullptr;
        m_agent->center.send(sessionResult(requestId, 1));
        return leg;
    }

private Q_SLOTS:
    void init() {
        QVERIFY(m_relay.listen(QHostAddress::LocalHost, 0));
        CConnectServiceController::acceptTimeoutMs = 30000;
        startAgent();
        QVERIFY(!QTest::currentTestFailed());
    }
    void cleanup() {
        m_agent.reset();
        m_relay.close();
    }

    // The whole session: request fields, relay leg, result, bytes both ways (including bytes
    // the Center sent before the go-ahead), then the Center's leg closes and the pair goes
    // without a message.
    void sessionRelaysBothWays() {
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        QVERIFY(requestId > 0);
        QCOMPARE(pairCount(), 1);

        m_agent->center.send(relayOpen(requestId, 4711, m_relay.serverPort()));
        QTRY_VERIFY(m_relay.hasPendingConnections());
        std::unique_ptr<QTcpSocket> leg(m_relay.nextPendingConnection());
        const ConnectRelayResultMsg r = takeRelayResult();
        QCOMPARE(r.sessionID, 4711);
        QCOMPARE(r.result, 1);
        leg->write("early;");
        client->write("from client");
        QVERIFY(leg->waitForBytesWritten(5000));
        m_agent->center.send(sessionResult(requestId, 1));

        QCOMPARE(TestNet::readExactly(*leg, 11), QByteArray("from client"));
        leg->write("from center");
        QCOMPARE(TestNet::readExactly(*client, 17), QByteArray("early;from center"));
        QTRY_COMPARE(controller()->pairAt(0)->status, int(CForwardPair::Relaying));

        leg->disconnectFromHost();
        QVERIFY(TestNet::closedByPeer(*client));
        QTRY_COMPARE(pairCount(), 0);
        QVERIFY(m_agent->center.noFrameWithin(200));
    }

    // The second client is announced only when the first has been accepted, so each Accept
    // takes the client whose arrival created the pair.
    void clientsAreTakenOneAtATime() {
        auto first = newClient();
        QVERIFY(first->waitForConnected(5000));
        const int firstId = takeRequest();
        auto second = newClient();
        QVERIFY(second->waitForConnected(5000));
        QVERIFY(m_agent->center.noFrameWithin(300));
        QCOMPARE(pairCount(), 1);

        auto firstLeg = establish(firstId, 1);
        QVERIFY(firstLeg);
        const int secondId = takeRequest();
        QCOMPARE(secondId, firstId + 1);
        QCOMPARE(pairCount(), 2);

        auto secondLeg = establish(secondId, 2);
        QVERIFY(secondLeg);
        firstLeg->write("one");
        secondLeg->write("two");
        QCOMPARE(TestNet::readExactly(*first, 3), QByteArray("one"));
        QCOMPARE(TestNet::readExactly(*second, 3), QByteArray("two"));
    }

    // Result 0: the waiting client is accepted and closed; the pair is gone, so a later
    // ConnectRelayOpen for it opens nothing; the next client is announced.
    void refusedSessionClosesTheClient() {
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        m_agent->center.send(sessionResult(requestId, 0));
        QVERIFY(TestNet::closedByPeer(*client));
        QTRY_COMPARE(pairCount(), 0);

        m_agent->center.send(relayOpen(requestId, 9, m_relay.serverPort()));
        QVERIFY(m_agent->center.noFrameWithin(300));
        QVERIFY(!m_relay.hasPendingConnections());

        auto next = newClient();
        QVERIFY(next->waitForConnected(5000));
        QCOMPARE(takeRequest(), requestId + 1);
    }

    // A relay leg that cannot connect: ConnectRelayResult 0, the pair goes, and its waiting
    // client is accepted and closed so that later clients are still announced. A relay port
    // outside 1..65535 fails the same way and is never cut to 16 bits.
    void failedRelayLegReportsAndFreesThePort_data() {
        // The port: "free" (nobody listens), or the relay listener's port plus `offset`.
        QTest::addColumn<bool>("free");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("trace");
        QTest::newRow("nobody listens")
            << true << 0 << QByteArray("CForwardPair::notifyOnError() index=1, kind=B-SIDE");
        QTest::newRow("port above 65535")
            << false << 65536 << QByteArray("Error:CForwardPair::connectBSide()");
        QTest::newRow("negative port")
            << false << -65536 << QByteArray("Error:CForwardPair::connectBSide()");
    }
    void failedRelayLegReportsAndFreesThePort() {
        QFETCH(bool, free);
        QFETCH(int, offset);
        QFETCH(QByteArray, trace);
        const int relayPort = free ? int(TestNet::freePort()) : m_relay.serverPort() + offset;
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        m_agent->center.send(relayOpen(requestId, 31, relayPort));
        const ConnectRelayResultMsg r = takeRelayResult();
        QCOMPARE(r.sessionID, 31);
        QCOMPARE(r.result, 0);
        QVERIFY(m_agent->traces.contains(trace));
        QCOMPARE(pairCount(), 0);
        QVERIFY(TestNet::closedByPeer(*client));
        QVERIFY(!m_relay.hasPendingConnections());

        auto next = newClient();
        QVERIFY(next->waitForConnected(5000));
        QCOMPARE(takeRequest(), requestId + 1);
    }

    // A second ConnectRelayOpen or ConnectSessionResult for a session already past that step
    // is ignored with a trace.
    void repeatedMessagesAreIgnored() {
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        auto leg = establish(requestId, 5);
        QVERIFY(leg);
        QTRY_COMPARE(controller()->pairAt(0)->status, int(CForwardPair::Relaying));

        m_agent->center.send(relayOpen(requestId, 6, m_relay.serverPort()));
        m_agent->center.send(sessionResult(requestId, 0));
        QTRY_VERIFY(m_agent->traces.contains("connectRelay() relay leg already started"));
        QTRY_VERIFY(m_agent->traces.contains("startSession() client already accepted"));
        QVERIFY(m_agent->center.noFrameWithin(200));
        QVERIFY(!m_relay.hasPendingConnections());
        QCOMPARE(pairCount(), 1);
        leg->write("still");
        QCOMPARE(TestNet::readExactly(*client, 5), QByteArray("still"));
    }

    // A request the Center never answers does not block the port for good.
    void unansweredRequestTimesOut() {
        CConnectServiceController::acceptTimeoutMs = 300;
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int requestId = takeRequest();
        QVERIFY(TestNet::closedByPeer(*client));
        QCOMPARE(pairCount(), 0);
        auto next = newClient();
        QVERIFY(next->waitForConnected(5000));
        QCOMPARE(takeRequest(), requestId + 1);
        QVERIFY(m_agent->center.nextFrameOfType(ConnectRelayResult, 200).isEmpty());
    }

    void pairNumbersNeverZero() {
        CConnectServiceController::pairCounter = 0xFFFFFFFFu;
        QCOMPARE(CConnectServiceController::nextPairNumber(), 1u);

        CConnectServiceController::pairCounter = 0xFFFFFFFEu;
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        const int last = takeRequest();
        QCOMPARE(quint32(last), 0xFFFFFFFFu);
        m_agent->center.send(sessionResult(last, 0));
        QVERIFY(TestNet::closedByPeer(*client));
        auto next = newClient();
        QVERIFY(next->waitForConnected(5000));
        QCOMPARE(takeRequest(), 1);
    }

    // Without an established control connection no request can leave: the client is
    // accepted and closed at once instead of waiting for an answer that cannot come.
    void clientWithoutControlConnectionIsClosed() {
        CConnectServiceController standalone(*CControlConManager::getInstance());
        standalone.setNames(kNode, QStringLiteral("other"));
        standalone.localPort = TestNet::freePort();
        standalone.startListen();
        QCOMPARE(standalone.listening, 1);
        m_agent->center.closeAgent();
        QTRY_COMPARE(CControlConManager::getInstance()->state(),
                     ControlConnectionState::Disconnected);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(standalone.localPort));
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(TestNet::closedByPeer(client));
        QCOMPARE(standalone.pairCount(), 0);
    }

    void busyPortDoesNotListen() {
        CConnectServiceController busy(*CControlConManager::getInstance());
        busy.localPort = m_port; // held by the running controller
        busy.startListen();
        QCOMPARE(busy.listening, 0);
        QVERIFY(m_agent->traces.contains(
            "Error:CConnectServiceController::startListen()-Create() err="));
        busy.stopListen();
        QCOMPARE(busy.listening, 0);
        // The running controller is untouched.
        auto client = newClient();
        QVERIFY(client->waitForConnected(5000));
        QVERIFY(takeRequest() > 0);
    }

    // A list whose count promises more entries than its frame holds: the complete entries
    // are taken, nothing is read past the frame.
    void truncatedListTakesCompleteEntries() {
        QByteArray frame =
            ScriptedCenter::serviceList({{"new", "one"}, {kNode, kService}, {"cut", "off"}});
        frame.truncate(20 + 4 + 2 * 128 + 60);
        const auto put32 = [&frame](int offset, quint32 v) {
            for (int i = 0; i < 4; ++i)
                frame[offset + i] = char((v >> (8 * i)) & 0xFF);
        };
        put32(8, quint32(frame.size() - 20));
        put32(20, 200);
        m_agent->center.send(frame);
        QTRY_COMPARE(manager()->services().size(), 2);
        QCOMPARE(manager()->services().at(0).state, int(Running));
        QCOMPARE(manager()->services().at(1).nodeName, QString("new"));
        QCOMPARE(manager()->services().at(1).state, int(Offered));
        QCOMPARE(manager()->getControllerCount(), 1);
        QCOMPARE(controller()->listening, 1);
    }

    // Stopping a controller with live sessions closes every leg and sends nothing.
    void stopListenEndsEverySession() {
        auto a = newClient();
        QVERIFY(a->waitForConnected(5000));
        auto legA = establish(takeRequest(), 1);
        QVERIFY(legA);
        auto b = newClient();
        QVERIFY(b->waitForConnected(5000));
        auto legB = establish(takeRequest(), 2);
        QVERIFY(legB);
        auto waiting = newClient();
        QVERIFY(waiting->waitForConnected(5000));
        QVERIFY(takeRequest() > 0);
        QTRY_COMPARE(pairCount(), 3);

        m_agent->center.send(ScriptedCenter::serviceList({}));
        for (QTcpSocket* s : {a.get(), b.get(), waiting.get(), legA.get(), legB.get()})
            QVERIFY(TestNet::closedByPeer(*s));
        QCOMPARE(manager()->getControllerCount(), 0);
        QVERIFY(m_agent->center.noFrameWithin(200));
        QTcpSocket refused;
        refused.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(!refused.waitForConnected(5000));
    }
};

QTEST_GUILESS_MAIN(TestConnectServiceController)
#include "tst_connectservicecontroller.moc"
