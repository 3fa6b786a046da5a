// The Center's session broker on its own: the decision on a request and its answer, the books
// of set-ups in progress by node (a node that leaves fails only its own), results counted only
// from the node asked, the pending limit freed with the set-up, and a session that relays
// leaving the set-up books while it goes on. Relay ports are real loopback ports; frames to
// nodes are caught where they leave the broker.
#include "center/CenterLog.h"
#include "center/CenterMetrics.h"
#include "center/CenterSettings.h"
#include "center/SessionBroker.h"
#include "center/SessionBrokerListener.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "support/TestNet.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QJsonObject>

#include <memory>

namespace {

// Stands in for the nodes and the other Centers: it records what the broker sends and answers
// nothing, so a test plays their part by calling the broker itself.
class Outbox : public SessionBrokerListener {
public:
    // Node id and frame in the order sent. Frames pile up for the whole test, so a lookup after a
    // second set-up also finds those of the first.
    QList<QPair<quint64, QByteArray>> sent;

    // Name of the Center addressed and the message, in the order sent.
    QList<QPair<QString, QJsonObject>> toPeers;

    void sendToNode(quint64 nodeId, const QByteArray& frame) override {
        sent.append({nodeId, frame});
    }
    void sendToPeer(const QString& center, const QJsonObject& message) override {
        toPeers.append({center, message});
    }
    // Frames of `type` sent to `nodeId`, oldest first.
    QList<QByteArray> to(quint64 nodeId, quint32 type) const {
        QList<QByteArray> frames;
        for (const auto& [id, frame] : sent)
            if (id == nodeId && ControlFrameView(frame).type() == type)
                frames.append(frame);
        return frames;
    }
};

using Party = SessionBroker::Party;
// The ids must differ, since Outbox::to() tells the receivers apart by id alone.
const Party kPub{1, QStringLiteral("pub"), SocketAddress::loopbackV4(0)};
const Party kReq{2, QStringLiteral("req"), SocketAddress::loopbackV4(0)};
const Party kOther{3, QStringLiteral("other"), SocketAddress::loopbackV4(0)};
const Party kThird{4, QStringLiteral("third"), SocketAddress::loopbackV4(0)};
const QStringList kServices{QStringLiteral("web")};

// The service asked for is "web" in every request built here, so the service list handed to the
// broker decides whether it is known.
ConnectSessionRequestMsg requestFor(const Party& publisher, int requestId) {
    ConnectSessionRequestMsg msg;
    msg.requestId = requestId;
    msg.entryNodeName = publisher.name;
    msg.entryServiceName = QStringLiteral("web");
    return msg;
}

} // namespace

// init() resets the shared state but creates no broker, so that a test can first change m_settings
// and then call makeBroker(). Tests drive the broker by direct calls, and where a leg has to
// connect they let the event loop run through logHas() or QTRY_COMPARE.
class TestCenterBroker : public QObject {
    Q_OBJECT

private:
    CenterSettings m_settings;
    CenterMetrics m_metrics;
    Outbox m_outbox;
    QByteArray m_log;
    // Declared last and so destroyed first, before the settings, metrics and outbox it was given.
    std::unique_ptr<SessionBroker> m_broker;

    void makeBroker() {
        m_broker = std::make_unique<SessionBroker>(m_settings, m_metrics, &m_outbox);
    }

    // Starts a session of `requester` with `publisher`; its sessionID, or 0 when refused.
    qint32 start(const Party& requester, const Party& publisher, int requestId) {
        m_broker->request(requester, requestFor(publisher, requestId), &publisher, kServices);
        const QList<QByteArray> opens = m_outbox.to(requester.id, ConnectRelayOpen);
        if (opens.isEmpty())
            return 0;
        const auto open =
            ControlMessageCodec::parseConnectRelayOpen(ControlFrameView(opens.last()));
        // The last open may belong to an earlier request. If request 3 is refused after request 2
        // was opened, the last frame still carries 2, and the mismatch yields 0 instead of the
        // session of request 2.
        return open.requestId == requestId ? open.sessionID : 0;
    }

    // The result the requester was last answered for `requestId`; -1 for none.
    int answer(const Party& requester, int requestId) const {
        int result = -1;
        for (const QByteArray& frame : m_outbox.to(requester.id, ConnectSessionResult)) {
            const auto r = ControlMessageCodec::parseConnectSessionResult(ControlFrameView(frame));
            if (r.requestId == requestId)
                result = r.result;
        }
        return result;
    }

    // The relay ports the last set-up gave the publisher and the requester.
    quint16 lastPublisherPort() const {
        return quint16(ControlMessageCodec::parsePublicSessionRequest(
                           ControlFrameView(m_outbox.to(kPub.id, PublicSessionRequest).last()))
                           .relayPort);
    }
    // The same for kReq as requester: a set-up started by another party does not change the
    // result.
    quint16 lastRequesterPort() const {
        return quint16(ControlMessageCodec::parseConnectRelayOpen(
                           ControlFrameView(m_outbox.to(kReq.id, ConnectRelayOpen).last()))
                           .relayPort);
    }

    // Waits up to five seconds while running the event loop, which the broker's sockets need to
    // accept a leg in this same thread. It searches the whole log of the test, so a text that an
    // earlier session already logged matches at once and proves nothing about a later one.
    bool logHas(const QByteArray& text) {
        return QTest::qWaitFor([&] { return m_log.contains(text); }, 5000);
    }

private Q_SLOTS:
    void init() {
        m_settings = CenterSettings();
        // The test sockets connect to the loopback address, so the relay ports have to be bound
        // there.
        m_settings.bind = QStringLiteral("127.0.0.1");
        m_metrics = CenterMetrics();
        m_outbox = Outbox();
        m_log.clear();
        CenterLog::setCapture(&m_log);
        CenterLog::setDetailed(true); // the set-up steps are what these tests wait on
    }
    // Runs after a failed test as well, so the log capture does not keep pointing at m_log once
    // the test is over.
    void cleanup() {
        m_broker.reset();
        CenterLog::setCapture(nullptr);
    }

    void requestOutcome_data();
    void requestOutcome();
    void leavingNodeFailsOnlyItsOwnSetups_data();
    void leavingNodeFailsOnlyItsOwnSetups();
    void resultsCountOnlyFromTheNodeAsked_data();
    void resultsCountOnlyFromTheNodeAsked();
    void pendingLimitIsFreedWithTheSetup();
    void relayingSessionLeavesTheSetupBooks();
    void publisherHalfRunsAhead();
    void relayPortsAreReusedOnlyAfterTheirLeg();
    void requesterHalfAcrossCenters_data();
    void requesterHalfAcrossCenters();
    void publisherHalfForAnotherCenter();
    void requestFromAnotherCenterRefused();
};

void TestCenterBroker::requestOutcome_data() {
    QTest::addColumn<bool>("publisherKnown");
    QTest::addColumn<QStringList>("services");
    QTest::addColumn<QString>("accessRule"); // requester "req" may reach this; empty: no rules
    QTest::addColumn<int>("maxPending");
    QTest::addColumn<bool>("relayRangeBusy");
    QTest::addColumn<QString>("refusal"); // empty: the session starts

    QTest::newRow("starts") << true << kServices << QString() << 64 << false << QString();
    QTest::newRow("allowed by a rule") << true << kServices << "pub" << 64 << false << QString();
    // The service list is empty too, yet the reason expected is the node: that is reported ahead
    // of the service.
    QTest::newRow("unknown node") << false << QStringList() << QString() << 64 << false
                                  << "unknown node";
    QTest::newRow("unknown service")
        << true << QStringList{"ssh"} << QString() << 64 << false << "unknown service";
    // Without any rule a request passes, as in the first row. Once "req" has a rule, it reaches
    // just what the rule names, here "other" and not "pub".
    QTest::newRow("access denied")
        << true << kServices << "other" << 64 << false << "access denied";
    // A limit of 0 refuses the very first request; it does not mean unlimited.
    QTest::newRow("no set-up may be pending")
        << true << kServices << QString() << 0 << false << "pending set-up limit reached";
    QTest::newRow("no relay port free")
        << true << kServices << QString() << 64 << true << "no relay port free";
}

void TestCenterBroker::requestOutcome() {
    QFETCH(bool, publisherKnown);
    QFETCH(QStringList, services);
    QFETCH(QString, accessRule);
    QFETCH(int, maxPending);
    QFETCH(bool, relayRangeBusy);
    QFETCH(QString, refusal);
    QTcpServer holder;
    // The system picks a free port for the holder and the relay range shrinks to that single port,
    // so the broker finds nothing to listen on. The holder lives at function scope to keep the
    // port taken until the end.
    if (relayRangeBusy) {
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        m_settings.relayPortFirst = m_settings.relayPortLast = holder.serverPort();
    }
    if (!accessRule.isEmpty()) {
        QString error;
        QVERIFY(m_settings.access.add(QStringLiteral("req"), accessRule, &error));
    }
    m_settings.maxPending = maxPending;
    makeBroker();
    m_broker->request(kReq, requestFor(kPub, 5), publisherKnown ? &kPub : nullptr, services);
    if (!refusal.isEmpty()) {
        // A refusal is one frame to the requester; the publisher hears nothing of the request.
        QCOMPARE(m_outbox.sent.size(), 1);
        QCOMPARE(m_outbox.sent[0].first, kReq.id);
        const auto r = ControlMessageCodec::parseConnectSessionResult(
            ControlFrameView(m_outbox.sent[0].second));
        QCOMPARE(r.result, 0);
        QCOMPARE(r.requestId, 5);
        QCOMPARE(r.entryNodeName, kPub.name);
        QCOMPARE(r.entryServiceName, QStringLiteral("web"));
        // A refused request leaves no trace in the books and counts as refused, not as a set-up
        // started.
        QCOMPARE(m_broker->sessionCount(), 0);
        QCOMPARE(m_broker->pendingSetups(kReq.id), 0);
        QCOMPARE(m_metrics.sessionRequestsRefused, quint64(1));
        QCOMPARE(m_metrics.setupsStarted, quint64(0));
        QVERIFY(m_log.contains("event=session-refused requester=req publisher=pub service=web "
                               "request=5 reason=\"" +
                               refusal.toUtf8() + '"'));
        return;
    }
    const QList<QByteArray> toPub = m_outbox.to(kPub.id, PublicSessionRequest);
    const QList<QByteArray> toReq = m_outbox.to(kReq.id, ConnectRelayOpen);
    QCOMPARE(toPub.size(), 1);
    QCOMPARE(toReq.size(), 1);
    const auto request = ControlMessageCodec::parsePublicSessionRequest(ControlFrameView(toPub[0]));
    const auto open = ControlMessageCodec::parseConnectRelayOpen(ControlFrameView(toReq[0]));
    // Both nodes get the same session id, by which their later results are matched to this set-up.
    QCOMPARE(request.sessionID, open.sessionID);
    QCOMPARE(request.serviceName, QStringLiteral("web"));
    QCOMPARE(request.reqNode, kReq.name);
    QCOMPARE(open.requestId, 5);
    // Each leg has a port of its own, so the broker can tell publisher and requester apart by
    // where they connect.
    QVERIFY(request.relayPort > 0 && open.relayPort > 0 && request.relayPort != open.relayPort);
    QCOMPARE(m_broker->sessionCount(), 1);
    // The two counts differ: pendingSetups() charges a set-up to the requester alone, while
    // setupsOf() lists it under both nodes, as either one's departure must find it.
    QCOMPARE(m_broker->pendingSetups(kReq.id), 1);
    QCOMPARE(m_broker->pendingSetups(kPub.id), 0);
    QCOMPARE(m_broker->setupsOf(kReq.id), 1);
    QCOMPARE(m_broker->setupsOf(kPub.id), 1);
    QCOMPARE(m_metrics.setupsStarted, quint64(1));
    QCOMPARE(answer(kReq, 5), -1); // answered once the set-up is done
}

void TestCenterBroker::leavingNodeFailsOnlyItsOwnSetups_data() {
    QTest::addColumn<quint64>("leaving");
    QTest::addColumn<bool>("firstFails"); // the set-up of req with pub
    QTest::newRow("publisher leaves") << kPub.id << true;
    QTest::newRow("requester leaves") << kReq.id << true;
    // No party has id 99, so both set-ups must survive.
    QTest::newRow("a node without set-ups leaves") << quint64(99) << false;
}

// Runs two set-ups with no node in common, then lets one node leave. If kPub leaves, the sessions
// drop from 2 to 1 and request 1 is answered 0, while request 2 stays open and unanswered.
void TestCenterBroker::leavingNodeFailsOnlyItsOwnSetups() {
    QFETCH(quint64, leaving);
    QFETCH(bool, firstFails);
    makeBroker();
    const qint32 first = start(kReq, kPub, 1);
    const qint32 second = start(kOther, kThird, 2);
    QVERIFY(first != 0 && second != 0 && first != second);
    m_broker->nodeLeft(leaving);
    QCOMPARE(m_broker->sessionCount(), firstFails ? 1 : 2);
    QCOMPARE(answer(kReq, 1), firstFails ? 0 : -1);
    // The flag converts to a count of 1 or 0, and value() gives 0 for a step that was never
    // counted, so one line covers all rows.
    QCOMPARE(m_metrics.setupsFailed.value(QStringLiteral("node-left")), quint64(firstFails));
    QCOMPARE(m_broker->pendingSetups(kReq.id), firstFails ? 0 : 1);
    QCOMPARE(m_broker->setupsOf(kPub.id), firstFails ? 0 : 1);
    // The other set-up is untouched.
    QCOMPARE(answer(kOther, 2), -1);
    QCOMPARE(m_broker->pendingSetups(kOther.id), 1);
    QCOMPARE(m_broker->setupsOf(kThird.id), 1);
    const QList<const CenterSession*> sessions = m_broker->sessions();
    // The second session was started last, so it is the last entry whether one or two sessions
    // remain.
    QCOMPARE(sessions.last()->sessionID(), second);
    QVERIFY(!sessions.last()->finished());
}

void TestCenterBroker::resultsCountOnlyFromTheNodeAsked_data() {
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint64>("from");
    QTest::addColumn<qint32>("sessionOffset"); // added to the session's id
    QTest::addColumn<qint32>("result");
    QTest::addColumn<QString>("outcome"); // "ignored", "pending", or the failed step

    // The rows to be ignored carry the result 0 on purpose: if such a result were accepted, it
    // would end the set-up, and the session count would show it.
    QTest::newRow("publisher's result from the requester")
        << quint32(PublicRelayResult) << kReq.id << 0 << 0 << "ignored";
    QTest::newRow("requester's result from the publisher")
        << quint32(ConnectRelayResult) << kPub.id << 0 << 0 << "ignored";
    QTest::newRow("local result from a stranger")
        << quint32(PublicLocalResult) << kOther.id << 0 << 0 << "ignored";
    // Only one session exists, so its id plus 100 names none, although the sender is the right
    // node.
    QTest::newRow("result for another session")
        << quint32(PublicRelayResult) << kPub.id << 100 << 0 << "ignored";
    QTest::newRow("publisher could not open its leg")
        << quint32(PublicRelayResult) << kPub.id << 0 << 0 << "public-relay-result";
    QTest::newRow("requester could not open its leg")
        << quint32(ConnectRelayResult) << kReq.id << 0 << 0 << "connect-relay-result";
    // A good result from the right node is accepted but does not finish the set-up, which still
    // lacks the other steps.
    QTest::newRow("publisher opened its leg")
        << quint32(PublicRelayResult) << kPub.id << 0 << 1 << "pending";
}

void TestCenterBroker::resultsCountOnlyFromTheNodeAsked() {
    QFETCH(quint32, type);
    QFETCH(quint64, from);
    QFETCH(qint32, sessionOffset);
    QFETCH(qint32, result);
    QFETCH(QString, outcome);
    makeBroker();
    const qint32 id = start(kReq, kPub, 1);
    QVERIFY(id != 0);
    // The sender's name is the same in every row, so the node id is what decides whether the
    // result counts.
    m_broker->result(from, QStringLiteral("sender"), type, id + sessionOffset, result);
    // An ignored result and an accepted 1 both leave the set-up pending with the same counts; this
    // log text is what tells them apart.
    const bool ignored = m_log.contains("reason=\"no such session of this node\"");
    QCOMPARE(ignored, outcome == QLatin1String("ignored"));
    // Any other outcome is the name of the failed step, which is also the key under which the
    // metrics count the failure.
    const bool failed = outcome != QLatin1String("ignored") && outcome != QLatin1String("pending");
    QCOMPARE(m_broker->sessionCount(), failed ? 0 : 1);
    QCOMPARE(m_broker->pendingSetups(kReq.id), failed ? 0 : 1);
    QCOMPARE(m_broker->setupsOf(kPub.id), failed ? 0 : 1);
    QCOMPARE(answer(kReq, 1), failed ? 0 : -1);
    if (failed)
        QCOMPARE(m_metrics.setupsFailed.value(outcome), quint64(1));
    else
        QVERIFY(m_metrics.setupsFailed.isEmpty());
}

// With a limit of 2, requests 1 and 2 of kReq start and 3 is refused. Request 4 comes from kOther
// and starts, which leaves kPub in three set-ups: the limit is counted by requester, not by
// publisher.
void TestCenterBroker::pendingLimitIsFreedWithTheSetup() {
    m_settings.maxPending = 2;
    makeBroker();
    const qint32 first = start(kReq, kPub, 1);
    QVERIFY(first != 0);
    QVERIFY(start(kReq, kPub, 2) != 0);
    QCOMPARE(start(kReq, kPub, 3), 0);
    QCOMPARE(answer(kReq, 3), 0);
    // Another requester has its own limit.
    QVERIFY(start(kOther, kPub, 4) != 0);
    QCOMPARE(m_broker->setupsOf(kPub.id), 3);
    // The failure of the first set-up takes kReq from 2 pending to 1, so request 5 fits and brings
    // it back to 2. The publisher's count goes from 3 to 2 and again to 3.
    m_broker->result(kPub.id, kPub.name, PublicRelayResult, first, 0);
    QCOMPARE(m_broker->pendingSetups(kReq.id), 1);
    QVERIFY(start(kReq, kPub, 5) != 0);
    QCOMPARE(m_broker->pendingSetups(kReq.id), 2);
    QCOMPARE(m_broker->setupsOf(kPub.id), 3);
}

// Both legs connected and every result 1: the session relays, is no longer pending and no
// longer in the set-up books, so neither node's departure touches it; stopping ends it.
void TestCenterBroker::relayingSessionLeavesTheSetupBooks() {
    makeBroker();
    const qint32 id = start(kReq, kPub, 1);
    QVERIFY(id != 0);
    QTcpSocket publisherLeg, requesterLeg;
    publisherLeg.connectToHost(QHostAddress::LocalHost, lastPublisherPort());
    requesterLeg.connectToHost(QHostAddress::LocalHost, lastRequesterPort());
    // Both legs must be accepted before the results are reported; the wait is also what lets the
    // broker accept them.
    QVERIFY(logHas("step=publisher-leg-connected"));
    QVERIFY(logHas("step=requester-leg-connected"));
    m_broker->result(kPub.id, kPub.name, PublicRelayResult, id, 1);
    m_broker->result(kReq.id, kReq.name, ConnectRelayResult, id, 1);
    QCOMPARE(m_outbox.to(kPub.id, PublicLocalOpen).size(), 1);
    // The publisher has now been told to open its local side, but the set-up goes on counting
    // against the limit until that result is in.
    QCOMPARE(m_broker->pendingSetups(kReq.id), 1);
    m_broker->result(kPub.id, kPub.name, PublicLocalResult, id, 1);
    QCOMPARE(answer(kReq, 1), 1);
    QCOMPARE(m_broker->relayingCount(), 1);
    QCOMPARE(m_broker->pendingSetups(kReq.id), 0);
    QCOMPARE(m_broker->setupsOf(kPub.id), 0);
    QCOMPARE(m_broker->setupsOf(kReq.id), 0);
    // Had the session still been listed under either node, these calls would end it as they end a
    // set-up in leavingNodeFailsOnlyItsOwnSetups().
    m_broker->nodeLeft(kPub.id);
    m_broker->nodeLeft(kReq.id);
    QCOMPARE(m_broker->relayingCount(), 1);
    // The legs carry bytes both ways.
    publisherLeg.write("to requester");
    requesterLeg.write("to publisher");
    // Both texts are 12 bytes long. QTRY_COMPARE runs the event loop while it waits, which the
    // relay needs to move them.
    QTRY_COMPARE(requesterLeg.bytesAvailable(), qint64(12));
    QTRY_COMPARE(publisherLeg.bytesAvailable(), qint64(12));
    m_broker->stop();
    QVERIFY(m_log.contains("reason=center-stopping"));
    QCOMPARE(m_broker->sessionCount(), 0);
}

// The publisher's local leg is opened once its own relay leg is up, without waiting for the
// requester's; bytes its service sends first wait until the requester's half is up too, and
// only then is the requester answered.
void TestCenterBroker::publisherHalfRunsAhead() {
    makeBroker();
    const qint32 id = start(kReq, kPub, 1);
    QVERIFY(id != 0);
    QTcpSocket publisherLeg;
    publisherLeg.connectToHost(QHostAddress::LocalHost, lastPublisherPort());
    QVERIFY(logHas("step=publisher-leg-connected"));
    m_broker->result(kPub.id, kPub.name, PublicRelayResult, id, 1);
    // The requester has not connected yet, so this open depends on the publisher's half alone.
    QCOMPARE(m_outbox.to(kPub.id, PublicLocalOpen).size(), 1);
    m_broker->result(kPub.id, kPub.name, PublicLocalResult, id, 1);
    publisherLeg.write("banner first");
    // Hands the bytes to the system while no requester leg exists, so that they are on their way
    // before the other half comes up.
    QVERIFY(publisherLeg.waitForBytesWritten(5000));
    QCOMPARE(answer(kReq, 1), -1);
    QCOMPARE(m_broker->relayingCount(), 0);
    QTcpSocket requesterLeg;
    requesterLeg.connectToHost(QHostAddress::LocalHost, lastRequesterPort());
    QVERIFY(logHas("step=requester-leg-connected"));
    QCOMPARE(answer(kReq, 1), -1); // its relay result is still missing
    m_broker->result(kReq.id, kReq.name, ConnectRelayResult, id, 1);
    QCOMPARE(answer(kReq, 1), 1);
    QCOMPARE(m_broker->relayingCount(), 1);
    // All 12 bytes written before the relay started must arrive, none dropped and none doubled.
    QTRY_COMPARE(requesterLeg.bytesAvailable(), qint64(12));
    QCOMPARE(requesterLeg.readAll(), QByteArray("banner first"));
}

// A relay port that handed over its leg listens on for a later session; one whose set-up
// died first is closed, so a leg that comes late is refused by the system instead of landing
// in another session. A stranger at a port kept between sessions is closed at once.
void TestCenterBroker::relayPortsAreReusedOnlyAfterTheirLeg() {
    makeBroker();
    const qint32 first = start(kReq, kPub, 1);
    QVERIFY(first != 0);
    const quint16 pubPort = lastPublisherPort();
    const quint16 reqPort = lastRequesterPort();
    QTcpSocket publisherLeg, requesterLeg;
    publisherLeg.connectToHost(QHostAddress::LocalHost, pubPort);
    requesterLeg.connectToHost(QHostAddress::LocalHost, reqPort);
    // The ports are handed back when their legs have arrived, so both must be seen before the
    // ports can be tried as idle.
    QVERIFY(logHas("step=publisher-leg-connected"));
    QVERIFY(logHas("step=requester-leg-connected"));

    // This has to come before the second start(): that hands the ports out again, and a connection
    // there would then be taken for a leg.
    QTcpSocket stranger;
    stranger.connectToHost(QHostAddress::LocalHost, pubPort);
    QVERIFY(TestNet::closedByPeer(stranger));

    // The second set-up gets the two ports the first handed back, and dies before its legs.
    const qint32 second = start(kReq, kPub, 2);
    QVERIFY(second != 0 && second != first);
    const quint16 secondPort = lastRequesterPort();
    // Which of the two ports goes to which leg is not fixed, so either one is accepted.
    QVERIFY(secondPort == pubPort || secondPort == reqPort);
    // Ends the second set-up while both its ports still wait for a leg, the case in which they
    // must be closed and not kept.
    m_broker->result(kReq.id, kReq.name, ConnectRelayResult, second, 0);
    QCOMPARE(answer(kReq, 2), 0);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, secondPort);
    // A port still listening would let the connection succeed and close it afterwards, as for the
    // stranger. Failing to connect, with a refusal as the error, shows that the listener itself is
    // gone.
    QVERIFY(!late.waitForConnected(5000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

// Supplies a main() with a core application, whose event loop the sockets need, and no GUI. The
// test functions defined below it still run, since the class declares them as slots.
QTEST_GUILESS_MAIN(TestCenterBroker)
// This Center holds the requester; "east" holds the publisher. However the set-up ends before
// relaying, the requester is answered 0 once, and "east" is told to give up only when it was
// not "east" that ended it.
void TestCenterBroker::requesterHalfAcrossCenters_data() {
    QTest::addColumn<QString>("ending");
    // The name of the failed step, looked for both in the log and as the key of the failure
    // metric.
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("cancelSent");
    QTest::newRow("publisher's Center refuses") << "refused"
                                                << "remote-refused" << false;
    QTest::newRow("link to it lost") << "link-lost"
                                     << "peer-lost" << false;
    QTest::newRow("requester cannot open its leg") << "requester-fails"
                                                   << "connect-relay-result" << true;
}

void TestCenterBroker::requesterHalfAcrossCenters() {
    QFETCH(QString, ending);
    QFETCH(QString, step);
    QFETCH(bool, cancelSent);
    makeBroker();
    // Starts just the requester's half: kReq is told to open its leg here, while the publisher's
    // side is asked for through a message to "east".
    m_broker->requestRemote(kReq, requestFor(kPub, 7), QStringLiteral("east"), kServices);
    QCOMPARE(m_outbox.toPeers.size(), 1);
    QCOMPARE(m_outbox.toPeers[0].first, QStringLiteral("east"));
    const QJsonObject open = m_outbox.toPeers[0].second;
    QCOMPARE(open.value("op").toString(), QStringLiteral("open"));
    QCOMPARE(open.value("requester").toString(), kReq.name);
    QCOMPARE(open.value("publisher").toString(), kPub.name);
    QCOMPARE(open.value("service").toString(), QStringLiteral("web"));
    const qint32 id = open.value("sid").toInt();
    // toInt() gives 0 for a missing value, so this also proves that the message carries the id.
    QVERIFY(id > 0);
    QCOMPARE(m_outbox.to(kReq.id, ConnectRelayOpen).size(), 1);
    QCOMPARE(m_broker->remoteCount(), 1);

    // Answers about this session from another Center are not this session's.
    m_broker->remoteResult(QStringLiteral("west"), id, 1, {});
    m_broker->peerLost(QStringLiteral("west"));
    QCOMPARE(answer(kReq, 7), -1);

    if (ending == u"refused")
        m_broker->remoteResult(QStringLiteral("east"), id, 0, QStringLiteral("unknown service"));
    else if (ending == u"link-lost")
        m_broker->peerLost(QStringLiteral("east"));
    else
        m_broker->result(kReq.id, kReq.name, ConnectRelayResult, id, 0);
    QCOMPARE(answer(kReq, 7), 0);
    QVERIFY(
        logHas("event=setup-failed session=" + QByteArray::number(id) + " step=" + step.toUtf8()));
    // The size is tested first, as the second message exists only if a cancel was sent.
    const bool cancelled = m_outbox.toPeers.size() == 2 &&
                           m_outbox.toPeers[1].second.value("op").toString() == u"cancel" &&
                           m_outbox.toPeers[1].second.value("sid").toInt() == id;
    QCOMPARE(cancelled, cancelSent);
    // Checks the number by itself as well: in the rows without a cancel, a second message of
    // another kind would otherwise go unnoticed.
    QCOMPARE(m_outbox.toPeers.size(), cancelSent ? 2 : 1);
    QCOMPARE(m_broker->pendingSetups(kReq.id), 0);
    QCOMPARE(m_metrics.setupsFailed.value(step), quint64(1));
}

// This Center holds the publisher; "west" holds the requester and connects the requester's leg
// to the port it is told. The publisher's steps run as for any session, and "west" learns the
// outcome instead of a requester.
void TestCenterBroker::publisherHalfForAnotherCenter() {
    makeBroker();
    Party remote;
    remote.name = QStringLiteral("far-req");
    remote.center = QStringLiteral("west");
    // This is the id "west" uses for the session. Messages to "west" carry 41 as their sid, while
    // the publisher's results use the id this broker assigned, found in request.sessionID.
    remote.remoteSession = 41;
    remote.address = SocketAddress::loopbackV4(0);
    m_broker->remoteRequest(remote, kPub.name, QStringLiteral("web"), &kPub, kServices);
    const auto request = ControlMessageCodec::parsePublicSessionRequest(
        ControlFrameView(m_outbox.to(kPub.id, PublicSessionRequest).last()));
    QCOMPARE(request.reqNode, QStringLiteral("far-req"));
    QCOMPARE(m_outbox.toPeers.size(), 1);
    const QJsonObject opened = m_outbox.toPeers[0].second;
    QCOMPARE(opened.value("op").toString(), QStringLiteral("opened"));
    QCOMPARE(opened.value("sid").toInt(), 41);
    const int port = opened.value("port").toInt();
    QVERIFY(port > 0);

    QTcpSocket publisherLeg, westLeg;
    publisherLeg.connectToHost(QHostAddress::LocalHost, quint16(request.relayPort));
    westLeg.connectToHost(QHostAddress::LocalHost, quint16(port));
    QVERIFY(logHas("step=publisher-leg-connected"));
    QVERIFY(logHas("step=requester-leg-connected"));
    // Two results from the publisher and the two connected legs are enough here. No
    // ConnectRelayResult is reported, as the requester is not a node of this Center.
    m_broker->result(kPub.id, kPub.name, PublicRelayResult, request.sessionID, 1);
    m_broker->result(kPub.id, kPub.name, PublicLocalResult, request.sessionID, 1);
    QCOMPARE(m_broker->relayingCount(), 1);
    QCOMPARE(m_outbox.toPeers.size(), 2);
    // The outcome goes to "west" under its own id, with an empty reason on success.
    QCOMPARE(m_outbox.toPeers[1].second,
             (QJsonObject{{"op", "result"}, {"sid", 41}, {"result", 1}, {"why", ""}}));
    westLeg.write("to the publisher");
    publisherLeg.write("to the requester");
    // Both texts are 16 bytes long; reading them afterwards shows that each went to the opposite
    // leg.
    QTRY_COMPARE(publisherLeg.bytesAvailable(), qint64(16));
    QTRY_COMPARE(westLeg.bytesAvailable(), qint64(16));
    QCOMPARE(publisherLeg.readAll(), QByteArray("to the publisher"));
    QCOMPARE(westLeg.readAll(), QByteArray("to the requester"));

    // A second session that "west" gives up before relaying ends here without an answer back.
    remote.remoteSession = 42;
    m_broker->remoteRequest(remote, kPub.name, QStringLiteral("web"), &kPub, kServices);
    QCOMPARE(m_broker->sessionCount(), 2);
    // The set-up is found by the Center's name and that Center's id 42, so the relaying session 41
    // is left alone.
    m_broker->remoteCancel(QStringLiteral("west"), 42, QStringLiteral("requester left"));
    QVERIFY(logHas("step=remote-refused"));
    // The three messages are "opened" and "result" for 41 and "opened" for 42.
    QCOMPARE(m_outbox.toPeers.size(), 3); // only the second "opened"
    QCOMPARE(m_broker->relayingCount(), 1);
}

// A null publisher stands for a node this Center does not know. The refusal goes back to the
// asking Center under its id 9, and no node receives a frame.
void TestCenterBroker::requestFromAnotherCenterRefused() {
    makeBroker();
    Party remote;
    remote.name = QStringLiteral("far-req");
    remote.center = QStringLiteral("west");
    remote.remoteSession = 9;
    m_broker->remoteRequest(remote, QStringLiteral("nobody"), QStringLiteral("web"), nullptr, {});
    QCOMPARE(m_outbox.toPeers.size(), 1);
    QCOMPARE(m_outbox.toPeers[0].first, QStringLiteral("west"));
    QCOMPARE(m_outbox.toPeers[0].second,
             (QJsonObject{{"op", "result"}, {"sid", 9}, {"result", 0}, {"why", "unknown node"}}));
    QCOMPARE(m_broker->sessionCount(), 0);
    QVERIFY(m_outbox.sent.isEmpty());
}

#include "tst_centerbroker.moc"
