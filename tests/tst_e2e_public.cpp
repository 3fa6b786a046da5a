// The real wharfkeepd publishing local services from "PublicService.ini" to a scripted Center:
// the session flow with its exact result bytes, bulk data both ways on several sessions at
// once, every failure path, a close with data still on its way, and the loss of the control
// connection.
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/FrameImage.h"
#include "support/LoopbackListener.h"
#include "support/PeerCollector.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The 28-byte result frames, written out here independently of the agent's builders, without
// the sequence number (bytes 12..15), which depends on what went before.
QByteArray expectedResult(quint32 type, int sessionID, int result) {
    const auto le32 = FrameImage::le32;
    return le32(0x10000002) + le32(20) + le32(8) + le32(type) + le32(quint32(sessionID)) +
           le32(quint32(result));
}

// What a test end of a session reads ahead while paused; the kernel holds the rest.
constexpr qint64 kPeerReadAhead = 64 * 1024;

const QByteArray kServiceIni = "[SYSTEM]\nCOUNT=4\n"
                               "[SERVICE0]\nSERVICENAME=web\nPORT=%WEB%\n"
                               "[SERVICE1]\nSERVICENAME=zero\nPORT=0\n"
                               "[SERVICE2]\nSERVICENAME=down\nPORT=%DOWN%\n"
                               "[SERVICE3]\nSERVICENAME=huge\nPORT=70000\n"
                               "[SERVICE7]\nSERVICENAME=stale\nPORT=7\n";

} // namespace

class TestE2ePublic : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedCenter> m_center;
    std::unique_ptr<DaemonProcess> m_agent;
    std::unique_ptr<LoopbackListener> m_service;
    std::unique_ptr<LoopbackListener> m_relay;
    quint16 m_downPort = 0;

    // wharfkeepd registered with a Center, publishing "web" on a live local listener.
    void startAgent() {
        m_center = std::make_unique<ScriptedCenter>();
        m_agent = std::make_unique<DaemonProcess>();
        m_service = std::make_unique<LoopbackListener>();
        m_relay = std::make_unique<LoopbackListener>();
        m_downPort = TestNet::freePort();
        m_agent->writeClientIni(m_center->port());
        QByteArray ini = kServiceIni;
        ini.replace("%WEB%", QByteArray::number(m_service->port()));
        ini.replace("%DOWN%", QByteArray::number(m_downPort));
        m_agent->writeFile(QLatin1String(CPublicServiceManager::kFileName), ini);
        QVERIFY(m_agent->start());
        QVERIFY(m_center->waitForAgent());
        const QByteArray reg = m_center->nextFrameOfType(NodeRegister);
        const NodeRegisterMsg msg = ControlMessageCodec::parseNodeRegister(ControlFrameView(reg));
        QCOMPARE(msg.updateFlag, 0);
        // "huge" (PORT=70000) is not published: a port that cannot be one skips its entry.
        QCOMPARE(msg.serviceNames, (QStringList{"web", "zero", "down"}));
        m_center->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
    }

    // Takes a session from the request to relaying; the two test ends of it.
    bool openSession(int sessionID, QTcpSocket** centerEnd, QTcpSocket** localEnd) {
        m_center->send(ScriptedCenter::publicSessionRequest(sessionID, QStringLiteral("web"),
                                                            m_relay->port()));
        *centerEnd = m_relay->next();
        if (!*centerEnd ||
            FrameImage::withoutSequence(m_center->nextFrameOfType(PublicRelayResult)) !=
                expectedResult(PublicRelayResult, sessionID, 1))
            return false;
        m_center->send(ScriptedCenter::publicLocalOpen(sessionID));
        *localEnd = m_service->next();
        return *localEnd &&
               FrameImage::withoutSequence(m_center->nextFrameOfType(PublicLocalResult)) ==
                   expectedResult(PublicLocalResult, sessionID, 1);
    }

private Q_SLOTS:
    void init() { startAgent(); }
    void cleanup() {
        if (m_agent)
            QCOMPARE(m_agent->stop(), 0);
        m_relay.reset();
        m_service.reset();
        m_agent.reset();
        m_center.reset();
    }

    void bulkDataBothWaysOnSeveralSessions();
    void failurePaths_data();
    void failurePaths();
    void closeWithDataOnItsWayDeliversEverything();
    void halfCloseWhileTheOtherSendsDeliversEverything();
    void requestThenHalfCloseGetsTheWholeAnswer();
    void resetReachesTheOtherPeerAsReset();
    void lostControlConnectionKeepsRelayingSessions();
    void settingsWrittenAtExit();
};

void TestE2ePublic::bulkDataBothWaysOnSeveralSessions() {
    constexpr int kSessions = 4;
    constexpr qsizetype kSize = 4 * 1024 * 1024;
    std::vector<std::unique_ptr<PeerCollector>> centerEnds, localEnds;
    for (int i = 0; i < kSessions; ++i) {
        QTcpSocket* c = nullptr;
        QTcpSocket* l = nullptr;
        QVERIFY(openSession(100 + i, &c, &l));
        centerEnds.push_back(std::make_unique<PeerCollector>(c, kPeerReadAhead));
        localEnds.push_back(std::make_unique<PeerCollector>(l, kPeerReadAhead));
    }
    for (int i = 0; i < kSessions; ++i) {
        centerEnds[i]->socket->write(TestNet::randomBytes(kSize + i, 2 * i));
        localEnds[i]->socket->write(TestNet::randomBytes(kSize - i, 2 * i + 1));
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < kSessions; ++i)
                if (localEnds[i]->data.size() < kSize + i || centerEnds[i]->data.size() < kSize - i)
                    return false;
            return true;
        },
        60000));
    for (int i = 0; i < kSessions; ++i) {
        QVERIFY(localEnds[i]->data == TestNet::randomBytes(kSize + i, 2 * i));
        QVERIFY(centerEnds[i]->data == TestNet::randomBytes(kSize - i, 2 * i + 1));
    }
    // One session ends; the others are untouched.
    localEnds[0]->socket->disconnectFromHost();
    QVERIFY(TestNet::closedByPeer(*centerEnds[0]->socket));
    centerEnds[1]->socket->write("ping");
    QVERIFY(QTest::qWaitFor([&] { return localEnds[1]->data.endsWith("ping"); }, 5000));
    QVERIFY(m_center->noFrameWithin(200));
}

void TestE2ePublic::failurePaths_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("relay"); // "live", "refused" or "out of range"
    QTest::addColumn<bool>("relayResult");
    QTest::addColumn<QByteArray>("trace");

    QTest::newRow("unknown name") << "nosuch"
                                  << "live" << false << QByteArray();
    QTest::newRow("name differing in case") << "Web"
                                            << "live" << false << QByteArray();
    QTest::newRow("service port 0") << "zero"
                                    << "live" << false << QByteArray();
    QTest::newRow("refused relay port") << "web"
                                        << "refused" << false << QByteArray();
    QTest::newRow("relay port out of range")
        << "web"
        << "out of range" << false << QByteArray("Error:CConnectPair::startConnect()");
    QTest::newRow("local service down") << "down"
                                        << "live" << true << QByteArray();
    QTest::newRow("service port out of range, never published")
        << "huge"
        << "live" << false
        << QByteArray("Error:CPublicServiceManager::loadServices() SERVICE3 skipped: PORT "
                      "\"70000\" is not a port number (1-65535), SERVICENAME=huge");
}

// Every failure answers exactly one result 0 and leaves no session behind.
void TestE2ePublic::failurePaths() {
    QFETCH(QString, service);
    QFETCH(QString, relay);
    QFETCH(bool, relayResult);
    QFETCH(QByteArray, trace);
    const int id = 77;
    const int port = relay == "live"      ? m_relay->port()
                     : relay == "refused" ? TestNet::freePort()
                                          : 65536 + m_relay->port();
    m_center->send(ScriptedCenter::publicSessionRequest(id, service, port));
    QByteArray frame = m_center->nextFrame();
    QCOMPARE(FrameImage::withoutSequence(frame),
             expectedResult(PublicRelayResult, id, relayResult ? 1 : 0));
    if (relayResult) {
        QTcpSocket* centerEnd = m_relay->next();
        QVERIFY(centerEnd);
        m_center->send(ScriptedCenter::publicLocalOpen(id));
        frame = m_center->nextFrame();
        QCOMPARE(FrameImage::withoutSequence(frame), expectedResult(PublicLocalResult, id, 0));
        QVERIFY(TestNet::closedByPeer(*centerEnd)); // the session is gone with its relay leg
    }
    if (!trace.isEmpty())
        QVERIFY(m_agent->waitForOutput(trace));
    QVERIFY(!m_relay->hasPendingConnections());
    // A number the agent does not hold is ignored without an answer.
    m_center->send(ScriptedCenter::publicLocalOpen(id));
    m_center->send(ScriptedCenter::publicLocalOpen(4242));
    QVERIFY(m_center->noFrameWithin(300));
}

void TestE2ePublic::closeWithDataOnItsWayDeliversEverything() {
    QTcpSocket* c = nullptr;
    QTcpSocket* l = nullptr;
    QVERIFY(openSession(5, &c, &l));
    PeerCollector centerEnd(c, kPeerReadAhead);
    centerEnd.paused = true;
    const QByteArray payload = TestNet::randomBytes(8 * 1024 * 1024 + 3, 42);
    l->write(payload);
    l->disconnectFromHost(); // the service sends everything and closes at once
    // The Center reads nothing for a while (until the service has handed everything over, or
    // a second at most), then reads it all.
    (void)QTest::qWaitFor([&] { return l->state() == QAbstractSocket::UnconnectedState; }, 1000);
    centerEnd.resume();
    QVERIFY(QTest::qWaitFor([&] { return centerEnd.closed; }, 30000));
    QCOMPARE(centerEnd.data.size(), payload.size());
    QVERIFY(centerEnd.data == payload);
    QVERIFY(m_center->noFrameWithin(200));
}

// The Center finishes and half-closes while the service is still sending: the end reaches the
// service after every byte before it, the service's answer keeps flowing to the Center, and
// both directions arrive whole once the service ends too. Closing the legs at the end must not
// reset a connection before its peer has read the tail.
void TestE2ePublic::halfCloseWhileTheOtherSendsDeliversEverything() {
    for (int round = 0; round < 4; ++round) {
        QTcpSocket* c = nullptr;
        QTcpSocket* l = nullptr;
        QVERIFY(openSession(60 + round, &c, &l));
        const int center = TestNet::blockingEnd(c);
        const int local = TestNet::blockingEnd(l);
        const QByteArray fromCenter = TestNet::randomBytes(2 * 1024 * 1024, 60 + round);
        const QByteArray fromLocal = TestNet::randomBytes(2 * 1024 * 1024, 90 + round);
        QByteArray atLocal, atCenter;
        std::thread centerSends([&] {
            TestNet::sendAll(center, fromCenter);
            ::shutdown(center, SHUT_WR);
        });
        std::thread localSends([&] {
            TestNet::sendAll(local, fromLocal);
            ::shutdown(local, SHUT_WR);
        });
        std::thread localReads([&] { atLocal = TestNet::receiveAll(local); });
        std::thread centerReads([&] { atCenter = TestNet::receiveAll(center); });
        for (std::thread* t : {&centerSends, &localSends, &localReads, &centerReads})
            t->join();
        ::close(center);
        ::close(local);
        QCOMPARE(atLocal.size(), fromCenter.size());
        QVERIFY(atLocal == fromCenter);
        QCOMPARE(atCenter.size(), fromLocal.size());
        QVERIFY(atCenter == fromLocal);
    }
}

// A client in the style of `nc -N` or an HTTP/1.0 tool: request, end of its sending side, then
// the answer (1 MiB) until the service closes.
void TestE2ePublic::requestThenHalfCloseGetsTheWholeAnswer() {
    QTcpSocket* c = nullptr;
    QTcpSocket* l = nullptr;
    QVERIFY(openSession(70, &c, &l));
    const int client = TestNet::blockingEnd(c);
    const int service = TestNet::blockingEnd(l);
    const QByteArray request = TestNet::randomBytes(300, 70);
    const QByteArray answer = TestNet::randomBytes(1024 * 1024, 71);
    TestNet::sendAll(client, request);
    ::shutdown(client, SHUT_WR);
    QCOMPARE(TestNet::receiveAll(service), request); // ends with the client's end of stream
    TestNet::sendAll(service, answer);
    ::close(service);
    const QByteArray got = TestNet::receiveAll(client);
    ::close(client);
    QCOMPARE(got.size(), answer.size());
    QVERIFY(got == answer);
}

// The service resets its connection in the middle of an answer: the client sees a reset, not
// an orderly end that would make the cut-off answer look complete.
void TestE2ePublic::resetReachesTheOtherPeerAsReset() {
    QTcpSocket* c = nullptr;
    QTcpSocket* l = nullptr;
    QVERIFY(openSession(72, &c, &l));
    const int client = TestNet::blockingEnd(c);
    const int service = TestNet::blockingEnd(l);
    TestNet::sendAll(service, TestNet::randomBytes(4096, 72));
    QCOMPARE(TestNet::receiveExactly(client, 4096).size(), 4096);
    QCOMPARE(TestNet::resetAndReadOther(service, client), ECONNRESET);
}

void TestE2ePublic::lostControlConnectionKeepsRelayingSessions() {
    QTcpSocket* c = nullptr;
    QTcpSocket* l = nullptr;
    QVERIFY(openSession(1, &c, &l));
    PeerCollector centerEnd(c, kPeerReadAhead), localEnd(l, kPeerReadAhead);
    m_center->send(ScriptedCenter::publicSessionRequest(2, QStringLiteral("web"), m_relay->port()));
    QTcpSocket* waiting = m_relay->next(); // relay leg up, local leg never asked for
    QVERIFY(waiting);
    QCOMPARE(FrameImage::withoutSequence(m_center->nextFrameOfType(PublicRelayResult)),
             expectedResult(PublicRelayResult, 2, 1));

    m_center->closeAgent();
    QVERIFY(m_agent->waitForOutput("CControlConManager::notifyOnClose()"));
    QVERIFY(TestNet::closedByPeer(*waiting));
    c->write("still relaying");
    QVERIFY(QTest::qWaitFor([&] { return localEnd.data == "still relaying"; }, 5000));
    l->write("both ways");
    QVERIFY(QTest::qWaitFor([&] { return centerEnd.data == "both ways"; }, 5000));
}

void TestE2ePublic::settingsWrittenAtExit() {
    QTcpSocket* c = nullptr;
    QTcpSocket* l = nullptr;
    QVERIFY(openSession(3, &c, &l));
    QCOMPARE(m_agent->stop(), 0);
    // Sessions end with the agent, and nothing is sent about them.
    QVERIFY(TestNet::closedByPeer(*c));
    QVERIFY(TestNet::closedByPeer(*l));
    QCOMPARE(m_center->pendingFrames(), 0);
    const QByteArray ini = m_agent->readFile(QLatin1String(CPublicServiceManager::kFileName));
    m_agent.reset();
    QVERIFY(ini.contains("COUNT=4"));
    QVERIFY(ini.contains("SERVICENAME=huge"));
    QVERIFY(ini.contains("PORT=70000"));
    QVERIFY(ini.contains("[SERVICE7]\nSERVICENAME=stale")); // beyond COUNT, left in place
}

QTEST_GUILESS_MAIN(TestE2ePublic)
#include "tst_e2e_public.moc"
