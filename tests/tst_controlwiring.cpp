// Each manager built on its own against a small fake of what it talks to: the control connection
// manager hands the Center's session messages to its two receivers, and the service managers
// answer the Center through their control channel, with no other singleton involved.
#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ConnectSessionEvents.h"
#include "control/ControlChannel.h"
#include "control/PublicSessionEvents.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/MessageWindow.h"
#include "platform/settings/ProgramDirectory.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "relay/CForwardPair.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

namespace {

// A control channel that records what it is asked to send.
class FakeChannel : public ControlChannel {
public:
    // A plain flag stands in for the connection state, so a test can take the connection away
    // between two clients without closing a real socket.
    bool isConnected() const override { return connected; }
    const CenterHost& centerHost() const override { return center; }
    // Every send method appends one line: the message name, then its arguments separated by
    // spaces. Tests compare whole lines, so a changed format breaks them. Nothing here looks at
    // `connected`, so an empty list proves that the caller itself held back.
    void sendNodeRegister(int updateFlag) override {
        sent << QStringLiteral("NodeRegister %1").arg(updateFlag);
    }
    void sendConnectSessionRequest(int requestId, const QString& node,
                                   const QString& service) override {
        // The number is filled in first, then both strings in a single pass, so a percent sign
        // inside a node name is not taken for a placeholder.
        sent << QStringLiteral("ConnectSessionRequest %1 %2 %3").arg(requestId).arg(node, service);
    }
    void sendConnectRelayResult(int sessionID, int result) override {
        sent << QStringLiteral("ConnectRelayResult %1 %2").arg(sessionID).arg(result);
    }
    void sendPublicRelayResult(int sessionID, int result) override {
        sent << QStringLiteral("PublicRelayResult %1 %2").arg(sessionID).arg(result);
    }
    void sendPublicLocalResult(int sessionID, int result) override {
        sent << QStringLiteral("PublicLocalResult %1 %2").arg(sessionID).arg(result);
    }
    // The channel keeps a bare pointer and owns nothing. The last receiver set replaces the one
    // before it, and null empties the place.
    void setPublicSessionEvents(PublicSessionEvents* events) override { publicEvents = events; }
    PublicSessionEvents* publicSessionEvents() const override { return publicEvents; }
    void setConnectSessionEvents(ConnectSessionEvents* events) override { connectEvents = events; }
    ConnectSessionEvents* connectSessionEvents() const override { return connectEvents; }

    bool connected = true;
    PublicSessionEvents* publicEvents = nullptr;
    ConnectSessionEvents* connectEvents = nullptr;
    CenterHost center{QStringLiteral("127.0.0.1"), SocketAddress::loopbackV4(1)};
    // Never cleared during a test, so later checks look at the last line or compare with a copy
    // taken earlier.
    QStringList sent;
};

// Both session-event receivers in one recorder.
class FakeEvents : public PublicSessionEvents, public ConnectSessionEvents {
public:
    QStringList serviceNames() const override { return {"web", "ssh"}; }
    void openSession(int sessionID, const QString& service, const CenterHost& center, int port,
                     const QString& reqNode) override {
        calls << QStringLiteral("openSession %1 %2 %3 %4 %5")
                     .arg(sessionID)
                     .arg(service, center.name)
                     .arg(port)
                     .arg(reqNode);
    }
    void connectSessionBSide(int sessionID) override {
        calls << QStringLiteral("connectSessionBSide %1").arg(sessionID);
    }
    void closeUnconnectedSessions() override { calls << QStringLiteral("closeUnconnected"); }
    void serviceListReceived(const QList<QPair<QString, QString>>& offered) override {
        QStringList names;
        for (const auto& entry : offered)
            names << entry.first + QLatin1Char('/') + entry.second;
        // Each pair becomes node/service, so {n1, s1} and {n2, s2} are recorded as "serviceList
        // n1/s1 n2/s2".
        calls << QStringLiteral("serviceList ") + names.join(QLatin1Char(' '));
    }
    void openRelay(int requestId, int sessionID, int relayPort, const QString& node,
                   const QString& service) override {
        calls << QStringLiteral("openRelay %1 %2 %3 %4 %5")
                     .arg(requestId)
                     .arg(sessionID)
                     .arg(relayPort)
                     .arg(node, service);
    }
    void startSession(int requestId, int result, const QString& node,
                      const QString& service) override {
        calls << QStringLiteral("startSession %1 %2 %3 %4")
                     .arg(requestId)
                     .arg(result)
                     .arg(node, service);
    }
    void stopAll() override { calls << QStringLiteral("stopAll"); }

    // Both interfaces write to this one list, so a test can check the order of calls across the
    // two receivers and not just within each.
    QStringList calls;
};

// The connection panel's part: every announced frame drains the manager's queue.
class Dispatcher : public MessageWindow {
public:
    // Only a reference is kept, so the manager must be built before the dispatcher and outlive it.
    explicit Dispatcher(CControlConManager& manager) : m_manager(manager) {}

protected:
    // The message number and its parameters are ignored: whatever is announced, the queue is
    // drained.
    void onMessage(unsigned, qintptr, qintptr) override { m_manager.dispatchMessages(); }

private:
    CControlConManager& m_manager;
};

} // namespace

class TestControlWiring : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function. A fresh directory keeps files written under the
    // program directory by one test from reaching the next, and it is checked before its path is
    // handed on.
    void init() {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        ProgramDirectory::set(m_dir->path());
        AppLifetime::reset();
    }
    // Destroying the QTemporaryDir also removes the directory and its contents from disk.
    void cleanup() { m_dir.reset(); }

    void controlManagerHandsSessionMessagesToItsReceivers();
    void serviceManagersTakeSessionMessagesWhileTheyLive();
    void publicManagerAnswersThroughItsChannel();
    void connectControllerAsksThroughItsChannel();
    void lateNotificationOfFinishedPublicPairIsHarmless();
    void lateNotificationOfFinishedForwardPairIsHarmless();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestControlWiring::controlManagerHandsSessionMessagesToItsReceivers() {
    ScriptedCenter center;
    FakeEvents events;
    CControlConManager manager;
    Dispatcher dispatcher(manager);
    // Receivers and window are in place before connecting, because the registration frame checked
    // below carries the service names that `events` supplies.
    manager.setPublicSessionEvents(&events);
    manager.setConnectSessionEvents(&events);
    manager.setNotifyWindow(&dispatcher);
    manager.setHostname(QStringLiteral("127.0.0.1"));
    manager.setPort(center.port());
    manager.connectPeer();
    QVERIFY(center.waitForAgent());
    const QByteArray reg = center.nextFrameOfType(NodeRegister);
    QCOMPARE(ControlMessageCodec::parseNodeRegister(ControlFrameView(reg)).serviceNames,
             QStringList({"web", "ssh"}));
    QVERIFY(manager.isConnected());

    center.send(ScriptedCenter::publicSessionRequest(7, QStringLiteral("web"), 4000));
    center.send(ScriptedCenter::publicLocalOpen(7));
    center.send(ScriptedCenter::serviceList({{"n1", "s1"}, {"n2", "s2"}}));
    // The relay port is the last field of this message, but the receiver gets it third, before
    // node and service: the expected line reads "openRelay 3 11 5000 n1 s1".
    center.send(ControlMessageCodec::build(ConnectRelayOpenMsg{"c", 3, 11, "n1", "s1", 5000}));
    center.send(ControlMessageCodec::build(ConnectSessionResultMsg{"c", 3, 11, "n1", "s1", 1}));
    const QStringList expected{
        "openSession 7 web 127.0.0.1 4000 far-node",
        "connectSessionBSide 7",
        "serviceList n1/s1 n2/s2",
        "openRelay 3 11 5000 n1 s1",
        "startSession 3 1 n1 s1",
    };
    // The frames travel over a real socket, so the check keeps running the event loop until all
    // five calls are recorded or the wait times out. The list must match the order of sending.
    QTRY_COMPARE(events.calls, expected);

    center.closeAgent();
    // Dropping the first five calls leaves only those caused by the lost connection. Until they
    // arrive `mid` returns an empty list, so the retry simply goes on.
    QTRY_COMPARE(events.calls.mid(expected.size()), QStringList({"stopAll", "closeUnconnected"}));
    QVERIFY(!manager.isConnected());
}

// Each service manager is its channel's receiver from its making to its end; one that goes
// leaves a newer manager's place alone.
void TestControlWiring::serviceManagersTakeSessionMessagesWhileTheyLive() {
    // Declared outside the block so that it outlives all four managers and can still be inspected
    // after they are gone.
    FakeChannel channel;
    {
        // Held by pointer so that the older managers can be destroyed while the newer ones live,
        // the reverse of the usual scope order.
        auto olderPublic = std::make_unique<CPublicServiceManager>(channel);
        auto olderConnect = std::make_unique<CConnectServiceManager>(channel);
        QCOMPARE(channel.publicEvents, olderPublic.get());
        QCOMPARE(channel.connectEvents, olderConnect.get());

        CPublicServiceManager newerPublic(channel);
        CConnectServiceManager newerConnect(channel);
        // By now the newer managers have taken both places. If an older one cleared its place
        // without checking who holds it, the next comparisons would find null.
        olderPublic.reset();
        olderConnect.reset();
        QCOMPARE(channel.publicEvents, &newerPublic);
        QCOMPARE(channel.connectEvents, &newerConnect);
    }
    // The newer managers ended with the block and were still registered, so their places must be
    // empty; otherwise the channel would keep dangling pointers.
    QCOMPARE(channel.publicEvents, nullptr);
    QCOMPARE(channel.connectEvents, nullptr);
}

void TestControlWiring::publicManagerAnswersThroughItsChannel() {
    LoopbackListener relay;
    LoopbackListener service;
    FakeChannel channel;
    CPublicServiceManager manager(channel);
    manager.addService({QStringLiteral("web"), service.port()});
    QCOMPARE(channel.sent, QStringList({"NodeRegister 1"}));

    // An unknown service is answered with result 0 before the call returns, so a plain comparison
    // is enough and no event loop is needed.
    manager.openSession(5, QStringLiteral("unknown"), channel.center, relay.port(), "far");
    QCOMPARE(channel.sent.last(), QStringLiteral("PublicRelayResult 5 0"));

    manager.openSession(6, QStringLiteral("web"), channel.center, relay.port(), "far");
    QVERIFY(relay.next());
    // Success is reported only once the relay leg has connected, which takes turns of the event
    // loop, hence the retrying check.
    QTRY_COMPARE(channel.sent.last(), QStringLiteral("PublicRelayResult 6 1"));
    // The leg to the service's own port is a separate step with its own answer, PublicLocalResult.
    manager.connectSessionBSide(6);
    QVERIFY(service.next());
    QTRY_COMPARE(channel.sent.last(), QStringLiteral("PublicLocalResult 6 1"));
    // Only session 6 is counted; the refused session 5 left no entry behind.
    QCOMPARE(manager.getSessionCount(), 1);
    QCOMPARE(manager.getSession(0)->status, 6);
}

void TestControlWiring::connectControllerAsksThroughItsChannel() {
    LoopbackListener relay;
    FakeChannel channel;
    CConnectServiceController controller(channel);
    controller.setNames(QStringLiteral("n1"), QStringLiteral("s1"));
    controller.localPort = TestNet::freePort();
    controller.startListen();
    QCOMPARE(controller.listening, 1);

    // No control connection: the client is refused and nothing is asked.
    channel.connected = false;
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, quint16(controller.localPort));
    QVERIFY(TestNet::closedByPeer(refused));
    QVERIFY(channel.sent.isEmpty());

    channel.connected = true;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(controller.localPort));
    QTRY_COMPARE(controller.pairCount(), 1);
    // The ID is read from the pair rather than assumed, since the later calls must name this same
    // request.
    const int requestId = controller.pairAt(0)->requestId;
    QCOMPARE(channel.sent,
             QStringList({QStringLiteral("ConnectSessionRequest %1 n1 s1").arg(requestId)}));

    // The request ID finds the waiting pair, while 9 is the session ID, and the answer to the
    // channel carries the 9.
    controller.connectRelay(requestId, 9, relay.port());
    QTcpSocket* relayLeg = relay.next();
    QVERIFY(relayLeg);
    QTRY_COMPARE(channel.sent.last(), QStringLiteral("ConnectRelayResult 9 1"));
    // The request ID comes second here but first in ConnectSessionEvents::startSession. Both
    // arguments are plain ints, so swapping them would still compile.
    controller.startSession(1, requestId);
    client.write("hello");
    QCOMPARE(TestNet::readExactly(*relayLeg, 5), QByteArray("hello"));
}

// A pair that finished leaves the list at once and closes its legs, but stays in memory until
// the event loop turns: a notification its other leg had already queued finds it alive and
// reaches nobody.
void TestControlWiring::lateNotificationOfFinishedPublicPairIsHarmless() {
    LoopbackListener relay;
    FakeChannel channel;
    CPublicServiceManager manager(channel);
    manager.addService({QStringLiteral("web"), TestNet::freePort()});
    manager.openSession(6, QStringLiteral("web"), channel.center, relay.port(), "far");
    QTcpSocket* relayLeg = relay.next();
    QVERIFY(relayLeg);
    QTRY_COMPARE(channel.sent.last(), QStringLiteral("PublicRelayResult 6 1"));
    // Taken while the pair is still listed, because `getSession` cannot reach it once it has
    // finished. The cast is needed because the notifications below take a non-const pair.
    auto* pair = const_cast<CConnectPair*>(manager.getSession(0));
    const QStringList sent = channel.sent;

    manager.notifyOnClosePair(pair, 6, LegSide::ASide);
    QCOMPARE(manager.getSessionCount(), 0);
    // Nothing between the close and these late calls may run the event loop, so the checks are
    // plain QCOMPAREs; a retrying one could free the pair while it is still in use.
    pair->notifyOnError(int(LegSide::BSide), QStringLiteral("B-SIDE"), ECONNRESET);
    pair->notifyOnConnect(int(LegSide::BSide), QStringLiteral("B-SIDE"));
    manager.notifyOnErrorPair(pair, 6, LegSide::BSide, ECONNRESET);
    QCOMPARE(channel.sent, sent);
    QCOMPARE(manager.getSessionCount(), 0);
    // Kept last because waiting on the socket can turn the event loop, after which `pair` must not
    // be touched.
    QVERIFY(TestNet::closedByPeer(*relayLeg)); // its legs closed at once
}

void TestControlWiring::lateNotificationOfFinishedForwardPairIsHarmless() {
    LoopbackListener relay;
    FakeChannel channel;
    CConnectServiceController controller(channel);
    controller.setNames(QStringLiteral("n1"), QStringLiteral("s1"));
    controller.localPort = TestNet::freePort();
    controller.startListen();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(controller.localPort));
    QTRY_COMPARE(controller.pairCount(), 1);
    auto* pair = const_cast<CForwardPair*>(controller.pairAt(0));
    // `startSession` is never called in this test, so the client is still waiting when its pair
    // ends.
    controller.connectRelay(pair->requestId, 9, relay.port());
    QVERIFY(relay.next());
    QTRY_COMPARE(channel.sent.last(), QStringLiteral("ConnectRelayResult 9 1"));
    const QStringList sent = channel.sent;

    controller.notifyOnCloseForward(pair, pair->requestId, 9, LegSide::BSide);
    QCOMPARE(controller.pairCount(), 0);
    pair->notifyOnError(int(LegSide::BSide), QStringLiteral("B-SIDE"), ECONNRESET);
    pair->notifyOnConnect(int(LegSide::BSide), QStringLiteral("B-SIDE"));
    // Reading `pair->requestId` here already relies on the finished pair still being in memory.
    controller.notifyOnErrorForward(pair, pair->requestId, 9, LegSide::BSide, ECONNRESET);
    QCOMPARE(channel.sent, sent);
    QCOMPARE(controller.pairCount(), 0);
    QVERIFY(TestNet::closedByPeer(client)); // the waiting client was taken and closed
}

// Creates the application object that the sockets' event loop needs. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestControlWiring)
#include "tst_controlwiring.moc"
