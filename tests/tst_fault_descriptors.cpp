// The real wharfkeepd started with few descriptors (soft and hard limit), so that its sessions
// use them up: a Center that answers every request at once must see exactly one request per
// client, every client is either relayed or refused (closed), the listener serves again once
// descriptors are free, and the trace says that descriptors ran out. The public path refuses
// with exactly one result per request in the same situation.
#include "connectservice/CConnectServiceManager.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Enough for start-up, the control connection and a handful of sessions (two descriptors
// each), so that the clients below run the agent out of descriptors half way.
constexpr int kOpenFileLimit = 40;
constexpr int kClients = 24;

const QString kNode = QStringLiteral("far-node");
const QString kService = QStringLiteral("svc");
const QByteArray kShortage = "descriptors ran out";

} // namespace

class TestFaultDescriptors : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedCenter> m_center;
    std::unique_ptr<DaemonProcess> m_agent;

    // wharfkeepd with kOpenFileLimit descriptors, registered with the Center.
    bool startAgent(const QString& iniName, const QByteArray& ini) {
        m_agent->writeClientIni(m_center->port());
        m_agent->writeFile(iniName, ini);
        m_agent->setOpenFileLimit(kOpenFileLimit);
        if (!m_agent->start() || !m_center->waitForAgent())
            return false;
        const QByteArray reg = m_center->nextFrame();
        if (ControlFrameView(reg).type() != NodeRegister)
            return false;
        m_center->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
        return true;
    }

private Q_SLOTS:
    void init() {
        m_center = std::make_unique<ScriptedCenter>();
        m_agent = std::make_unique<DaemonProcess>();
    }
    void cleanup() {
        if (m_agent && m_agent->running())
            QCOMPARE(m_agent->stop(), 0);
        m_agent.reset();
        m_center.reset();
    }

    void connectPathRefusesWithoutStorm();
    void publicPathRefusesWithOneResultEach();
};

// The Center answers every ConnectSessionRequest with a relay port at once and every relay
// result 1 with the go-ahead, the way a busy Center would; clients arrive one after the other
// and stay connected, so descriptors run out part way through.
void TestFaultDescriptors::connectPathRefusesWithoutStorm() {
    const quint16 port = TestNet::freePort();
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    QVERIFY(startAgent(CConnectServiceManager::kFileName,
                       "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=" + kNode.toUtf8() +
                           "\nSERVICENAME=" + kService.toUtf8() +
                           "\nPORT=" + QByteArray::number(port) + "\n"));
    m_center->send(ScriptedCenter::serviceList({{kNode, kService}}));
    QVERIFY(m_agent->waitForOutput(
        "CTcpRepeater::start()-Listen() OK! Port=" + QByteArray::number(port) + "\n"));

    int requests = 0;
    int nextSessionID = 1000;
    QHash<int, int> requestOfSession;
    std::vector<std::unique_ptr<QTcpSocket>> legs; // the Center's ends of relay legs
    const auto answer = [&] {
        for (const QByteArray& frame : m_center->takeFrames()) {
            const ControlFrameView view(frame);
            if (view.type() == ConnectSessionRequest) {
                ++requests;
                const int requestId =
                    ControlMessageCodec::parseConnectSessionRequest(view).requestId;
                const int sessionID = nextSessionID++;
                requestOfSession.insert(sessionID, requestId);
                m_center->send(ControlMessageCodec::build(ConnectRelayOpenMsg{
                    "center", requestId, sessionID, kNode, kService, relay.serverPort()}));
            } else if (view.type() == ConnectRelayResult) {
                const ConnectRelayResultMsg r = ControlMessageCodec::parseConnectRelayResult(view);
                if (r.result == 1)
                    m_center->send(ControlMessageCodec::build(
                        ConnectSessionResultMsg{"center", requestOfSession.value(r.sessionID),
                                                r.sessionID, kNode, kService, 1}));
            }
        }
        while (QTcpSocket* leg = relay.nextPendingConnection())
            legs.emplace_back(leg);
    };
    // Served: the client's first bytes came out of the newest relay leg. Refused: closed.
    const auto outcome = [&](QTcpSocket& client, size_t legsBefore) {
        answer();
        if (client.state() == QAbstractSocket::UnconnectedState)
            return -1;
        if (legs.size() > legsBefore && legs.back()->bytesAvailable() >= 4)
            return 1;
        return 0;
    };

    struct Session {
        std::unique_ptr<QTcpSocket> client;
        QTcpSocket* leg;
    };
    std::vector<Session> served;
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
        auto client = std::make_unique<QTcpSocket>();
        const size_t legsBefore = legs.size();
        client->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY2(client->waitForConnected(5000), qPrintable(QString::number(i)));
        client->write("ping");
        int result = 0;
        QVERIFY2(
            QTest::qWaitFor([&] { return (result = outcome(*client, legsBefore)) != 0; }, 10000),
            qPrintable(QStringLiteral("client %1: neither relayed nor refused, %2 requests")
                           .arg(i)
                           .arg(requests)));
        QCOMPARE(requests, i + 1); // one request per client, however the session ended
        if (result > 0)
            served.push_back({std::move(client), legs.back().get()});
        else
            ++refused;
    }
    QVERIFY2(served.size() >= 2 && refused > 0,
             qPrintable(QStringLiteral("served %1, refused %2: the limit did not bite")
                            .arg(served.size())
                            .arg(refused)));
    qInfo("%d clients: %d relayed, %d refused, %d requests", kClients, int(served.size()), refused,
          requests);
    QVERIFY(m_agent->output().contains(kShortage));
    QVERIFY(!QTest::qWaitFor(
        [&] {
            answer();
            return requests > kClients;
        },
        500));

    // The sessions that got through still relay, and once two of them end the port serves
    // again.
    served.front().client->write("more");
    QVERIFY(QTest::qWaitFor([&] { return served.front().leg->bytesAvailable() >= 8; }, 5000));
    for (int i = 0; i < 2; ++i) {
        served[i].client->disconnectFromHost();
        served[i].leg->disconnectFromHost();
    }
    QTcpSocket again;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const size_t legsBefore = legs.size();
            again.abort();
            again.connectToHost(QHostAddress::LocalHost, port);
            if (!again.waitForConnected(5000))
                return false;
            again.write("ping");
            int result = 0;
            return QTest::qWaitFor([&] { return (result = outcome(again, legsBefore)) != 0; },
                                   5000) &&
                   result > 0;
        },
        20000));
}

// PublicSessionRequests one after the other, each relayed session kept open: once descriptors
// run out, each request gets exactly one result 0 and nothing else is sent.
void TestFaultDescriptors::publicPathRefusesWithOneResultEach() {
    LoopbackListener service;
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    QVERIFY(startAgent(CPublicServiceManager::kFileName,
                       "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\n"
                       "PORT=" +
                           QByteArray::number(service.port()) + "\n"));
    std::vector<std::unique_ptr<QTcpSocket>> legs;
    int served = 0, refused = 0;
    // The single result frame of `type` for `sessionID`: its result, or -1 when another frame
    // or none came.
    const auto result = [&](quint32 type, int sessionID) {
        const QByteArray frame = m_center->nextFrame();
        const ControlFrameView view(frame);
        if (view.type() != type)
            return -1;
        if (type == PublicRelayResult) {
            const PublicRelayResultMsg r = ControlMessageCodec::parsePublicRelayResult(view);
            return r.sessionID == sessionID ? r.result : -1;
        }
        const PublicLocalResultMsg r = ControlMessageCodec::parsePublicLocalResult(view);
        return r.sessionID == sessionID ? r.result : -1;
    };
    for (int i = 0; i < kClients; ++i) {
        const int sessionID = 500 + i;
        m_center->send(ScriptedCenter::publicSessionRequest(sessionID, QStringLiteral("web"),
                                                            relay.serverPort()));
        const int relayResult = result(PublicRelayResult, sessionID);
        QVERIFY2(relayResult == 0 || relayResult == 1, qPrintable(QString::number(i)));
        if (relayResult == 0) {
            ++refused;
            continue;
        }
        QVERIFY(QTest::qWaitFor([&] { return relay.hasPendingConnections(); }, 5000));
        legs.emplace_back(relay.nextPendingConnection());
        m_center->send(ScriptedCenter::publicLocalOpen(sessionID));
        const int localResult = result(PublicLocalResult, sessionID);
        QVERIFY2(localResult == 0 || localResult == 1, qPrintable(QString::number(i)));
        if (localResult == 0) {
            QVERIFY(TestNet::closedByPeer(*legs.back()));
            ++refused;
            continue;
        }
        QVERIFY(service.next() != nullptr);
        ++served;
    }
    QVERIFY2(served > 0 && refused > 0,
             qPrintable(QStringLiteral("served %1, refused %2: the limit did not bite")
                            .arg(served)
                            .arg(refused)));
    qInfo("%d requests: %d relayed, %d refused", kClients, served, refused);
    QVERIFY(m_center->noFrameWithin(300));
    QVERIFY(m_agent->output().contains(kShortage));
}

QTEST_GUILESS_MAIN(TestFaultDescriptors)
#include "tst_fault_descriptors.moc"
