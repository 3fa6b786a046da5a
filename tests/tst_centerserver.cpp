// The Center in-process against scripted agents speaking the shared codec: registration and
// the name-claim probe, malformed input, service lists and ACCESS, liveness, and the session
// set-up state machine with its relay ports, step by step and for every failing step.
#include "center/CenterLog.h"
#include "center/CenterServer.h"
#include "center/CenterSettings.h"
#include "center/LogFolder.h"
#include "center/NodeConnection.h"
#include "center/NodeRegistry.h"
#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "relay/CTcpSockStream.h"
#include "support/RawPeer.h"
#include "support/ScriptedAgent.h"
#include "support/ScriptedSession.h"
#include "support/TestNet.h"

#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <limits>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace {
using Entries = QList<QPair<QString, QString>>;

// A NodeRegister whose 64-byte name field is filled with `units` non-zero code units.
QByteArray registerWithRawName(int units) {
    NodeRegisterMsg msg;
    msg.nodeName = QStringLiteral("x");
    QByteArray frame = ControlMessageCodec::build(msg);
    for (int i = 0; i < units; ++i)
        qToLittleEndian<quint16>(u'N', frame.data() + 20 + 2 * i);
    return frame;
}
} // namespace

class TestCenterServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CenterServer> m_center;
    QByteArray m_log;
    std::vector<std::unique_ptr<ScriptedAgent>> m_agents;

    CenterSettings settings() {
        CenterSettings s;
        s.port = 0;
        s.bind = QStringLiteral("127.0.0.1");
        return s;
    }

    void startCenter(const CenterSettings& s) {
        m_center = std::make_unique<CenterServer>(s);
        QString error;
        QVERIFY2(m_center->start(&error), qPrintable(error));
    }

    ScriptedAgent* connectAgent(const QString& source = QStringLiteral("127.0.0.1")) {
        m_agents.push_back(std::make_unique<ScriptedAgent>(source));
        ScriptedAgent* a = m_agents.back().get();
        if (!a->connectTo(QStringLiteral("127.0.0.1"), m_center->port()))
            return nullptr;
        return a;
    }

    // A registered agent whose first service list has been taken (into `firstList` if given).
    ScriptedAgent* node(const QString& name, const QStringList& services = {},
                        Entries* firstList = nullptr) {
        ScriptedAgent* a = connectAgent();
        if (!a || a->registerAs(name, services) != 1)
            return nullptr;
        Entries ignored;
        if (!a->nextList(firstList ? firstList : &ignored))
            return nullptr;
        return a;
    }

    bool logHas(const QByteArray& text, int timeoutMs = 5000) {
        return QTest::qWaitFor([&] { return m_log.contains(text); }, timeoutMs);
    }

private Q_SLOTS:
    void init() {
        m_log.clear();
        CenterLog::setCapture(&m_log);
        CenterLog::setDetailed(true); // the set-up steps are what these tests wait on
        CenterLog::forgetFolded();
    }
    void cleanup() {
        m_agents.clear();
        m_center.reset();
        CenterLog::setCapture(nullptr);
        CTcpSockStream::setIdleTimeoutMs(60000);
    }

    void registration_data();
    void registration();
    void serviceNamesAreClampedAndDeduplicated();
    void nothingCountsBeforeRegistration();
    void malformedFramesEndTheConnection_data();
    void malformedFramesEndTheConnection();
    void framesOfOneBurst_data();
    void framesOfOneBurst();
    void nameClaim_data();
    void nameClaim();
    void pinnedNamesRegisterOnlyFromTheirAddresses();
    void nodeLimit();
    void serviceListsFollowEveryChange();
    void listIsCutAt257Entries();
    void accessRulesFilterListsAndRequests();
    void sessionRelaysBothWays();
    void halfClosedSessionEndsWhenIdle();
    void sessionFailures_data();
    void sessionFailures();
    void relayPortTakesOnlyTheNodesAddress();
    void dualStackPeersCompareAsIPv4();
    void pendingSetupLimit();
    void silentNodeIsDroppedAndEchoIsLogged();
    void echoReplyStamps_data();
    void echoReplyStamps();
    void unregisteredConnectionTimesOut();
    void repeatedEventsOfOnePeerFold();
    void idleCrowdDoesNotLockOutOthers_data();
    void idleCrowdDoesNotLockOutOthers();
    void connectionWithoutAWholeFrameIsDropped();
    void burstOfRequestsIsAnsweredInFull();
};

void TestCenterServer::registration_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("log");

    NodeRegisterMsg plain;
    plain.nodeName = QStringLiteral("alpha");
    QTest::newRow("plain name") << ControlMessageCodec::build(plain) << 1
                                << QByteArray("event=registered node=alpha");
    NodeRegisterMsg update = plain;
    update.updateFlag = 1;
    QTest::newRow("update flag on a new connection")
        << ControlMessageCodec::build(update) << 1 << QByteArray("event=registered node=alpha");
    QTest::newRow("empty name") << ControlMessageCodec::build(NodeRegisterMsg{}) << 0
                                << QByteArray("reason=\"empty name\"");
    QTest::newRow("31 units") << registerWithRawName(31) << 1
                              << QByteArray("event=registered node=NNNNNNNNNN");
    QTest::newRow("name without terminating zero")
        << registerWithRawName(32) << 0 << QByteArray("reason=\"name without terminating zero\"");
}

void TestCenterServer::registration() {
    QFETCH(QByteArray, frame);
    QFETCH(int, result);
    QFETCH(QByteArray, log);
    startCenter(settings());
    ScriptedAgent* a = connectAgent();
    QVERIFY(a);
    a->send(frame);
    const QByteArray answer = a->nextFrameOfType(NodeRegisterResult);
    QVERIFY(!answer.isEmpty());
    QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result, result);
    QVERIFY(logHas(log));
    QCOMPARE(m_center->registeredCount(), result);
    if (result == 1) {
        Entries list;
        QVERIFY(a->nextList(&list)); // a new node always gets its list, even an empty one
        QVERIFY(list.isEmpty());
    }
}

void TestCenterServer::serviceNamesAreClampedAndDeduplicated() {
    startCenter(settings());
    ScriptedAgent* observer = node(QStringLiteral("obs"));
    QVERIFY(observer);
    ScriptedAgent* p = connectAgent();
    QVERIFY(p);
    NodeRegisterMsg msg;
    msg.nodeName = QStringLiteral("pub");
    for (int i = 0; i < 10; ++i)
        msg.serviceNames << (i == 3 ? QStringLiteral("s0") : QStringLiteral("s%1").arg(i));
    QByteArray frame = ControlMessageCodec::build(msg);
    qToLittleEndian<qint32>(12, frame.data() + 118); // the count promises more than 10
    for (int i = 0; i < 32; ++i) // the last name fills its field: no terminating zero
        qToLittleEndian<quint16>(u'z', frame.data() + 122 + 9 * 64 + 2 * i);
    p->send(frame);
    Entries list;
    QVERIFY(observer->nextList(&list));
    QStringList names;
    for (const auto& e : list)
        names << e.second;
    QCOMPARE(names,
             (QStringList{"s0", "s1", "s2", "s4", "s5", "s6", "s7", "s8", QString(31, u'z')}));
    QVERIFY(logHas("event=clamped node=pub what=\"service count\" count=12 taken=10"));
    QVERIFY(logHas("what=\"service name without terminating zero\""));
}

void TestCenterServer::nothingCountsBeforeRegistration() {
    startCenter(settings());
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    QVERIFY(p);
    ScriptedAgent* stranger = connectAgent();
    QVERIFY(stranger);
    stranger->requestSession(1, QStringLiteral("pub"), QStringLiteral("web"));
    stranger->send(ControlMessageCodec::build(ProbeAnswerMsg{}));
    QVERIFY(logHas("event=ignored addr=127.0.0.1"));
    QVERIFY(logHas("type=ProbeAnswer reason=\"not registered\""));
    QVERIFY(p->noFrameWithin(200)); // no session was set up for it
    QVERIFY(stranger->connected());
    QCOMPARE(stranger->registerAs(QStringLiteral("late")), 1);
}

void TestCenterServer::malformedFramesEndTheConnection_data() {
    QTest::addColumn<bool>("registerFirst");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("log");

    QByteArray shortRegister = ControlFrameBuilder(NodeRegister, 100).frame();
    QTest::newRow("short NodeRegister")
        << false << shortRegister << QByteArray("malformed NodeRegister frame (120 bytes");
    QTest::newRow("short ConnectSessionRequest")
        << true << ControlFrameBuilder(ConnectSessionRequest, 10).frame()
        << QByteArray("malformed ConnectSessionRequest frame (30 bytes");
    QTest::newRow("short PublicRelayResult")
        << true << ControlFrameBuilder(PublicRelayResult, 4).frame()
        << QByteArray("malformed PublicRelayResult frame (24 bytes");
    QByteArray tinyHeader = ControlFrameBuilder(ProbeAnswer, 0).frame();
    qToLittleEndian<quint32>(4, tinyHeader.data() + 4); // header length 4: no frame at all
    QTest::newRow("header length below 20") << true << tinyHeader << QByteArray("socket-error");
    // Longer than a queue slot but inside the agent's reassembly window: it cannot be queued,
    // so it ends the connection instead of vanishing while the connection stays open.
    const QByteArray oneOver = ControlFrameBuilder(Echo, 0x8100 - 20 + 1).frame();
    QTest::newRow("one byte over a slot, before registering")
        << false << oneOver << QByteArray("reason=frame-too-large");
    QTest::newRow("one byte over a slot, registered")
        << true << oneOver << QByteArray("reason=frame-too-large");
    QTest::newRow("128 KB frame") << true << ControlFrameBuilder(Echo, 0x20100 - 20).frame()
                                  << QByteArray("reason=frame-too-large");
}

void TestCenterServer::malformedFramesEndTheConnection() {
    QFETCH(bool, registerFirst);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, log);
    startCenter(settings());
    ScriptedAgent* a = connectAgent();
    QVERIFY(a);
    if (registerFirst)
        QCOMPARE(a->registerAs(QStringLiteral("alpha")), 1);
    a->send(frame);
    QVERIFY(a->waitForClosed());
    QVERIFY(logHas(log));
    QTRY_COMPARE(m_center->connectionCount(), 0);
    QCOMPARE(m_center->registeredCount(), 0);
}

void TestCenterServer::framesOfOneBurst_data() {
    QTest::addColumn<int>("before");        // service updates ahead of the end of the burst
    QTest::addColumn<int>("filler");        // small frames ahead of each of them
    QTest::addColumn<QByteArray>("ending"); // what ends the burst
    QTest::addColumn<bool>("closeAfter");   // the node closes its side after the burst
    QTest::addColumn<QByteArray>("log");    // why the connection ended; empty: it stays

    // Many more small frames than the receive queue holds: taken in batches, the stream
    // holding the rest back each time, none lost or reordered.
    QTest::newRow("more frames than the queue holds")
        << 30 << 40 << QByteArray() << false << QByteArray();
    // The malformed frame is reached only once held-back frames move in after a batch.
    QTest::newRow("held-back frames ahead of a malformed one")
        << 5 << 100 << ControlFrameBuilder(ConnectSessionRequest, 10).frame() << false
        << QByteArray("malformed ConnectSessionRequest frame");
    QByteArray impossible = ControlFrameBuilder(ProbeAnswer, 0).frame();
    qToLittleEndian<quint32>(4, impossible.data() + 4); // header length 4: no frame at all
    QTest::newRow("held-back frames ahead of an impossible header")
        << 5 << 100 << impossible << false << QByteArray("socket-error");
    QTest::newRow("frames ahead of the node's close")
        << 250 << 1 << QByteArray() << true << QByteArray("closed-by-peer");
}

// A registered node's burst of frames in one write: everything ahead of the end counts, in
// order, and nothing behind it.
void TestCenterServer::framesOfOneBurst() {
    QFETCH(int, before);
    QFETCH(int, filler);
    QFETCH(QByteArray, ending);
    QFETCH(bool, closeAfter);
    QFETCH(QByteArray, log);
    startCenter(settings());
    ScriptedAgent* a = node(QStringLiteral("alpha"));
    QVERIFY(a);
    const auto update = [](int n) {
        NodeRegisterMsg msg;
        msg.nodeName = QStringLiteral("alpha");
        msg.updateFlag = 1;
        msg.serviceNames = {QStringLiteral("s%1").arg(n)};
        return ControlMessageCodec::build(msg);
    };
    // A frame the Center takes whole and only logs as not meant for it.
    const QByteArray small = ControlFrameBuilder(Probe, 0).frame();
    QByteArray burst;
    for (int i = 1; i <= before; ++i)
        burst += small.repeated(filler) + update(i);
    if (!ending.isEmpty())
        burst += ending + update(before + 1) + small;
    a->socket().write(burst);
    if (closeAfter)
        a->socket().disconnectFromHost();
    const QByteArray last =
        "event=services-updated node=alpha services=s" + QByteArray::number(before) + " count=1\n";
    QVERIFY(logHas(last, 10000));
    if (log.isEmpty()) {
        QVERIFY(a->connected());
        QCOMPARE(m_center->registeredCount(), 1);
    } else {
        QVERIFY(logHas(log));
        QTRY_COMPARE(m_center->connectionCount(), 0);
    }
    // In order, each once, and none from behind the end.
    qsizetype at = 0;
    for (int i = 1; i <= before; ++i) {
        const QByteArray line = "services=s" + QByteArray::number(i) + " count=1\n";
        at = m_log.indexOf(line, at);
        QVERIFY2(at >= 0, line.constData());
    }
    QCOMPARE(m_log.count("event=services-updated"), before);
    // Every small frame was taken: logged, or counted in the folded line of its flood.
    CenterLog::flushFolded(CenterLog::monotonicMs() + LogFolder::kIntervalMs);
    qsizetype ignored = m_log.count("reason=\"not a message for the Center\"");
    const QByteArray folded = "event=folded kind=ignored peer=127.0.0.1 count=";
    for (qsizetype f = m_log.indexOf(folded); f >= 0; f = m_log.indexOf(folded, f + 1)) {
        const qsizetype from = f + folded.size();
        ignored += m_log.mid(from, m_log.indexOf(' ', from) - from).toLongLong();
    }
    QCOMPARE(ignored, qsizetype(before * filler));
}

void TestCenterServer::nameClaim_data() {
    QTest::addColumn<QString>("holder"); // what the holder does when probed
    QTest::addColumn<int>("claimant");   // the claimant's result
    QTest::newRow("holder answers") << "answers" << 0;
    QTest::newRow("holder is silent") << "silent" << 1;
    QTest::newRow("holder's connection fails") << "fails" << 1;
}

// A name held by a live connection is refused; a holder that does not answer the probe at
// once, or whose connection fails, loses the name to the newcomer.
void TestCenterServer::nameClaim() {
    QFETCH(QString, holder);
    QFETCH(int, claimant);
    startCenter(settings());
    ScriptedAgent* h = node(QStringLiteral("alpha"), {QStringLiteral("web")});
    QVERIFY(h);
    ScriptedAgent* watcher = node(QStringLiteral("watcher"));
    QVERIFY(watcher);
    h->autoAnswer = holder == "answers";
    ScriptedAgent* c = connectAgent();
    QVERIFY(c);
    NodeRegisterMsg msg;
    msg.nodeName = QStringLiteral("alpha");
    msg.serviceNames = {QStringLiteral("ssh")};
    c->send(ControlMessageCodec::build(msg));
    QVERIFY(!h->nextFrameOfType(Probe).isEmpty() || holder == "answers");
    if (holder == "fails")
        h->close();
    const QByteArray answer = c->nextFrameOfType(NodeRegisterResult, 8000);
    QVERIFY(!answer.isEmpty());
    QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result,
             claimant);
    QCOMPARE(m_center->registeredCount(), 2);
    if (claimant == 0) {
        QVERIFY(logHas("event=refused node=alpha"));
        QVERIFY(h->connected());
        return;
    }
    QVERIFY(h->waitForClosed());
    QVERIFY(logHas("event=dropped node=alpha"));
    // The watcher now sees the newcomer's services under the name.
    Entries list;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return watcher->nextList(&list, 100) && list == Entries{{"alpha", "ssh"}};
        },
        5000));
}

void TestCenterServer::pinnedNamesRegisterOnlyFromTheirAddresses() {
    CenterSettings s = settings();
    QString error;
    QVERIFY(s.pins.add(QStringLiteral("alpha"), QStringLiteral("127.0.0.2"), &error));
    QVERIFY(s.pins.add(QStringLiteral("beta"), QStringLiteral("127.0.0.0/8"), &error));
    startCenter(s);
    ScriptedAgent* wrong = connectAgent(QStringLiteral("127.0.0.1"));
    QVERIFY(wrong);
    QCOMPARE(wrong->registerAs(QStringLiteral("alpha")), 0);
    QVERIFY(logHas("reason=\"address not allowed for this name\""));
    ScriptedAgent* right = connectAgent(QStringLiteral("127.0.0.2"));
    QVERIFY(right);
    QCOMPARE(right->registerAs(QStringLiteral("alpha")), 1);
    ScriptedAgent* network = connectAgent(QStringLiteral("127.0.0.1"));
    QVERIFY(network);
    QCOMPARE(network->registerAs(QStringLiteral("beta")), 1);
    ScriptedAgent* unpinned = connectAgent(QStringLiteral("127.0.0.1"));
    QVERIFY(unpinned);
    QCOMPARE(unpinned->registerAs(QStringLiteral("gamma")), 1);
}

void TestCenterServer::nodeLimit() {
    CenterSettings s = settings();
    s.maxNodes = 2;
    startCenter(s);
    QVERIFY(node(QStringLiteral("a")));
    QVERIFY(node(QStringLiteral("b")));
    ScriptedAgent* c = connectAgent();
    QVERIFY(c);
    QCOMPARE(c->registerAs(QStringLiteral("c")), 0);
    QVERIFY(logHas("event=limit what=nodes max_nodes=2"));
}

void TestCenterServer::serviceListsFollowEveryChange() {
    startCenter(settings());
    ScriptedAgent* a = node(QStringLiteral("a"), {QStringLiteral("web"), QStringLiteral("ssh")});
    QVERIFY(a);
    Entries list;
    ScriptedAgent* b = node(QStringLiteral("b"), {}, &list);
    QVERIFY(b);
    QCOMPARE(list, (Entries{{"a", "web"}, {"a", "ssh"}}));
    QVERIFY(a->noFrameWithin(200)); // b publishes nothing: a's list has not changed

    ScriptedAgent* c = node(QStringLiteral("c"), {QStringLiteral("db")});
    QVERIFY(c);
    QVERIFY(a->nextList(&list));
    QCOMPARE(list, (Entries{{"c", "db"}}));
    QVERIFY(b->nextList(&list));
    QCOMPARE(list, (Entries{{"a", "web"}, {"a", "ssh"}, {"c", "db"}}));

    NodeRegisterMsg update;
    update.nodeName = QStringLiteral("a");
    update.updateFlag = 1;
    update.serviceNames = {QStringLiteral("www")};
    a->send(ControlMessageCodec::build(update));
    QVERIFY(b->nextList(&list));
    QCOMPARE(list, (Entries{{"a", "www"}, {"c", "db"}}));
    QVERIFY(c->nextList(&list));
    QCOMPARE(list, (Entries{{"a", "www"}}));

    a->close();
    QVERIFY(b->nextList(&list));
    QCOMPARE(list, (Entries{{"c", "db"}}));
    QVERIFY(c->nextList(&list));
    QVERIFY(list.isEmpty());
    QVERIFY(logHas("event=dropped node=a"));
}

void TestCenterServer::listIsCutAt257Entries() {
    startCenter(settings());
    ScriptedAgent* observer = node(QStringLiteral("observer"));
    QVERIFY(observer);
    QStringList ten;
    for (int i = 0; i < 10; ++i)
        ten << QStringLiteral("s%1").arg(i);
    for (int n = 0; n < 26; ++n)
        QVERIFY(node(QStringLiteral("n%1").arg(n, 2, 10, QLatin1Char('0')), ten));
    Entries list;
    QVERIFY(QTest::qWaitFor([&] { return observer->nextList(&list, 100) && list.size() == 257; },
                            10000));
    QCOMPARE(list.last(), (QPair<QString, QString>{"n25", "s6"}));
    QVERIFY(logHas("event=list-cut node=observer entries=257 reachable=260"));
}

void TestCenterServer::accessRulesFilterListsAndRequests() {
    CenterSettings s = settings();
    QString error;
    QVERIFY(s.access.add(QStringLiteral("beta"), QStringLiteral("alpha"), &error));
    QVERIFY(s.access.add(QStringLiteral("*"), QStringLiteral("gamma"), &error));
    startCenter(s);
    ScriptedAgent* alpha = node(QStringLiteral("alpha"), {QStringLiteral("web")});
    QVERIFY(alpha);
    ScriptedAgent* gamma = node(QStringLiteral("gamma"), {QStringLiteral("wiki")});
    QVERIFY(gamma);
    Entries list;
    QVERIFY(node(QStringLiteral("beta"), {}, &list));
    QCOMPARE(list, (Entries{{"alpha", "web"}, {"gamma", "wiki"}}));
    ScriptedAgent* delta = node(QStringLiteral("delta"), {}, &list);
    QVERIFY(delta);
    QCOMPARE(list, (Entries{{"gamma", "wiki"}}));

    // The rule holds for requests too, not only for what the lists show.
    delta->requestSession(5, QStringLiteral("alpha"), QStringLiteral("web"));
    const ConnectSessionResultMsg r = delta->nextSessionResult();
    QCOMPARE(r.result, 0);
    QCOMPARE(r.requestId, 5);
    QVERIFY(logHas("reason=\"access denied\""));
    QVERIFY(alpha->nextFrameOfType(PublicSessionRequest, 200).isEmpty());
}

void TestCenterServer::sessionRelaysBothWays() {
    startCenter(settings());
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    ScriptedSession s(p, r);
    QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web")));
    QCOMPARE(s.request.serviceName, QStringLiteral("web"));
    QCOMPARE(s.request.reqNode, QStringLiteral("req"));
    QCOMPARE(s.open.requestId, 7);
    QCOMPARE(s.open.sessionID, s.request.sessionID);
    QCOMPARE(s.open.entryNodeName, QStringLiteral("pub"));
    QCOMPARE(s.open.entryServiceName, QStringLiteral("web"));
    QVERIFY(s.open.relayPort != s.request.relayPort);
    const int id = s.request.sessionID;

    QVERIFY(s.openLegs());
    QTcpSocket* pLeg = s.publisherLeg;
    QTcpSocket* rLeg = s.requesterLeg;
    // The publisher's half goes on without waiting for the requester's result...
    p->send(ControlMessageCodec::build(PublicRelayResultMsg{id, 1}));
    const QByteArray open = p->nextFrameOfType(PublicLocalOpen);
    QCOMPARE(ControlMessageCodec::parsePublicLocalOpen(ControlFrameView(open)).sessionID, id);
    p->send(ControlMessageCodec::build(PublicLocalResultMsg{id, 1}));
    // ...but the requester is answered only once its own half is up too.
    QVERIFY(r->noFrameWithin(200));
    r->send(ControlMessageCodec::build(ConnectRelayResultMsg{id, 1}));
    const ConnectSessionResultMsg result = r->nextSessionResult();
    QCOMPARE(result.result, 1);
    QCOMPARE(result.requestId, 7);
    QVERIFY(logHas("event=session-relaying session=" + QByteArray::number(id)));

    // Each port took its one leg; a stranger there now is closed at once.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, quint16(s.request.relayPort));
    QVERIFY(!late.waitForConnected(1000) || TestNet::closedByPeer(late));

    const QByteArray up = TestNet::randomBytes(3 * 1024 * 1024, 1);
    const QByteArray down = TestNet::randomBytes(2 * 1024 * 1024 + 3, 2);
    rLeg->write(up);
    pLeg->write(down);
    QCOMPARE(TestNet::readExactly(*pLeg, up.size(), 20000), up);
    QCOMPARE(TestNet::readExactly(*rLeg, down.size(), 20000), down);
    rLeg->write("tail");
    rLeg->disconnectFromHost();
    QCOMPARE(TestNet::readExactly(*pLeg, 4), QByteArray("tail"));
    QVERIFY(TestNet::closedByPeer(*pLeg));
    QVERIFY(logHas("event=session-end session=" + QByteArray::number(id)));
    QVERIFY(logHas("bytes_to_publisher=" + QByteArray::number(up.size() + 4) +
                   " bytes_to_requester=" + QByteArray::number(down.size())));
    QTRY_COMPARE(m_center->sessionCount(), 0);
}

// The requester ends its side and the publisher answers but never ends its own: once nothing
// has moved either way for the idle time (shortened here), the Center ends the session in
// order, with the bytes that went each way.
void TestCenterServer::halfClosedSessionEndsWhenIdle() {
    CTcpSockStream::setIdleTimeoutMs(300);
    startCenter(settings());
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    ScriptedSession s(p, r);
    QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web")));
    QVERIFY(s.openLegs());
    QVERIFY(s.answerAll());
    QTcpSocket* rLeg = s.requesterLeg;
    RawPeer pLeg(s.publisherLeg); // stays half-open after the Center's end: Qt would close it
    rLeg->write("request");
    QVERIFY(rLeg->waitForBytesWritten(5000));
    ::shutdown(int(rLeg->socketDescriptor()), SHUT_WR);
    QVERIFY(QTest::qWaitFor([&] { return pLeg.drain(); }, 5000));
    QCOMPARE(pLeg.endError, 0);
    QCOMPARE(pLeg.data, QByteArray("request"));
    QVERIFY(pLeg.push("answer"));
    QCOMPARE(TestNet::readExactly(*rLeg, 6), QByteArray("answer"));
    QVERIFY(logHas("event=session-end", 10000));
    QVERIFY(logHas("bytes_to_publisher=7 bytes_to_requester=6"));
    QVERIFY(TestNet::closedByPeer(*rLeg));
    QTRY_COMPARE(m_center->sessionCount(), 0);
}

void TestCenterServer::sessionFailures_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("log");
    QTest::newRow("unknown node") << "unknown node" << QByteArray("reason=\"unknown node\"");
    QTest::newRow("unknown service")
        << "unknown service" << QByteArray("reason=\"unknown service\"");
    QTest::newRow("service name differs in case")
        << "case" << QByteArray("reason=\"unknown service\"");
    QTest::newRow("publisher relay result 0")
        << "public relay 0" << QByteArray("step=public-relay-result");
    QTest::newRow("requester relay result 0")
        << "connect relay 0" << QByteArray("step=connect-relay-result");
    QTest::newRow("public local result 0")
        << "public local 0" << QByteArray("step=public-local-result");
    QTest::newRow("publisher leaves") << "publisher leaves" << QByteArray("step=node-left");
    QTest::newRow("relay leg fails") << "leg reset" << QByteArray("step=leg-error");
    QTest::newRow("set-up time-out") << "timeout" << QByteArray("step=timeout");
}

// Every failure answers the requester 0 exactly once, closes what was opened and names the
// step in the log.
void TestCenterServer::sessionFailures() {
    QFETCH(QString, failure);
    QFETCH(QByteArray, log);
    CenterSettings cs = settings();
    cs.setupTimeout = 1;
    startCenter(cs);
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    if (failure == "unknown node" || failure == "unknown service" || failure == "case") {
        r->requestSession(
            9, failure == "unknown node" ? QStringLiteral("nobody") : QStringLiteral("pub"),
            failure == "case" ? QStringLiteral("WEB") : QStringLiteral("nosuch"));
    } else {
        ScriptedSession s(p, r);
        QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web"), 9));
        const int id = s.request.sessionID;
        QVERIFY(s.openLegs());
        QTcpSocket* pLeg = s.publisherLeg;
        QTcpSocket* rLeg = s.requesterLeg;
        const bool pubOk = failure != "public relay 0";
        p->send(ControlMessageCodec::build(PublicRelayResultMsg{id, pubOk ? 1 : 0}));
        if (pubOk)
            r->send(ControlMessageCodec::build(
                ConnectRelayResultMsg{id, failure == "connect relay 0" ? 0 : 1}));
        if (failure == "public local 0" || failure == "publisher leaves") {
            QVERIFY(!p->nextFrameOfType(PublicLocalOpen).isEmpty());
            if (failure == "publisher leaves")
                p->close();
            else
                p->send(ControlMessageCodec::build(PublicLocalResultMsg{id, 0}));
        }
        if (failure == "leg reset") {
            QVERIFY(logHas("step=publisher-leg-connected"));
            const linger reset{1, 0}; // close with a reset instead of a FIN
            setsockopt(int(pLeg->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            pLeg->abort();
        }
        if (failure != "timeout" && failure != "leg reset")
            QVERIFY(TestNet::closedByPeer(*rLeg));
    }
    const ConnectSessionResultMsg result = r->nextSessionResult(5000);
    QCOMPARE(result.result, 0);
    QCOMPARE(result.requestId, 9);
    QVERIFY(logHas(log));
    QVERIFY(r->nextFrameOfType(ConnectSessionResult, 300).isEmpty()); // answered once
    QTRY_COMPARE(m_center->sessionCount(), 0);
    if (failure != "publisher leaves")
        QVERIFY(r->connected() && p->connected());
}

void TestCenterServer::relayPortTakesOnlyTheNodesAddress() {
    startCenter(settings());
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    ScriptedSession s(p, r);
    QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web")));
    const int id = s.request.sessionID;
    ScriptedAgent stranger(QStringLiteral("127.0.0.2"));
    QTcpSocket* intruder = stranger.openRelayLeg(quint16(s.request.relayPort));
    QVERIFY(intruder);
    QVERIFY(TestNet::closedByPeer(*intruder));
    QVERIFY(logHas("event=relay-refused session=" + QByteArray::number(id)));
    QVERIFY(logHas("from=127.0.0.2 expected=127.0.0.1 node=pub"));
    // The port still waits for the right leg, and the session goes through.
    QVERIFY(s.openLegs());
    QVERIFY(s.answerAll());
    s.requesterLeg->write("through");
    QCOMPARE(TestNet::readExactly(*s.publisherLeg, 7), QByteArray("through"));
}

// On a dual-stack socket IPv4 peers appear as ::ffff:a.b.c.d; the relay check still matches
// them with the IPv4 address of their control connection.
void TestCenterServer::dualStackPeersCompareAsIPv4() {
    CenterSettings cs = settings();
    cs.bind = QStringLiteral("::ffff:127.0.0.1");
    m_center = std::make_unique<CenterServer>(cs);
    QString error;
    if (!m_center->start(&error))
        QSKIP("no IPv6 sockets here");
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    QVERIFY(logHas("event=registered node=pub addr=127.0.0.1:"));
    ScriptedSession s(p, r);
    QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web")));
    QVERIFY(p->openRelayLeg(quint16(s.request.relayPort)));
    QVERIFY(logHas("step=publisher-leg-connected"));
    QVERIFY(!m_log.contains("relay-refused"));
}

void TestCenterServer::pendingSetupLimit() {
    CenterSettings cs = settings();
    cs.maxPending = 1;
    startCenter(cs);
    ScriptedAgent* p = node(QStringLiteral("pub"), {QStringLiteral("web")});
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(p && r);
    ScriptedSession s(p, r);
    QVERIFY(s.begin(QStringLiteral("pub"), QStringLiteral("web"), 1));
    r->requestSession(2, QStringLiteral("pub"), QStringLiteral("web"));
    const ConnectSessionResultMsg refused = r->nextSessionResult();
    QCOMPARE(refused.requestId, 2);
    QCOMPARE(refused.result, 0);
    QVERIFY(logHas("event=limit what=\"pending set-ups\" node=req max_pending=1"));
    QVERIFY(logHas("request=2 reason=\"pending set-up limit reached\""));
}

void TestCenterServer::silentNodeIsDroppedAndEchoIsLogged() {
    CenterSettings cs = settings();
    cs.probeInterval = 1;
    cs.probeTimeout = 2;
    startCenter(cs);
    ScriptedAgent* live = node(QStringLiteral("live"));
    ScriptedAgent* silent = node(QStringLiteral("silent"), {QStringLiteral("web")});
    QVERIFY(live && silent);
    silent->autoAnswer = false;
    QVERIFY(!silent->nextFrameOfType(Probe, 3000).isEmpty());
    QVERIFY(!silent->nextFrameOfType(Echo, 1000).isEmpty());
    QVERIFY(silent->waitForClosed(5000));
    QVERIFY(logHas("event=dropped node=silent addr=127.0.0.1"));
    QVERIFY(logHas("reason=\"probe time-out\""));
    QVERIFY(logHas("event=echo node=live rtt_ms="));
    QVERIFY(live->connected());
    QCOMPARE(m_center->registeredCount(), 1);
}

// The stamp comes back from the node: only one from the Center's past gives a round trip; any
// other (a forged or corrupted one, at the ends of the range included) is ignored and the node
// stays.
void TestCenterServer::echoReplyStamps_data() {
    QTest::addColumn<qint64>("stamp");
    QTest::addColumn<bool>("counted");
    QTest::newRow("from the past") << qint64(1) << true;
    QTest::newRow("zero") << qint64(0) << false;
    QTest::newRow("negative") << qint64(-1) << false;
    QTest::newRow("lowest") << std::numeric_limits<qint64>::min() << false;
    QTest::newRow("highest") << std::numeric_limits<qint64>::max() << false;
}

void TestCenterServer::echoReplyStamps() {
    QFETCH(qint64, stamp);
    QFETCH(bool, counted);
    startCenter(settings());
    ScriptedAgent* a = node(QStringLiteral("stamper"));
    QVERIFY(a);
    QByteArray body(8, '\0');
    qToLittleEndian(stamp, body.data());
    const QByteArray echo = ControlMessageCodec::build(EchoMsg{body});
    a->send(ControlMessageCodec::buildEchoReply(ControlFrameView(echo)));
    // Frames are handled in order: once the request after it is answered, the reply was seen.
    a->requestSession(7, QStringLiteral("nobody"), QStringLiteral("svc"));
    QCOMPARE(a->nextSessionResult().requestId, 7);
    QCOMPARE(m_log.contains("event=echo node=stamper"), counted);
    QVERIFY(a->connected());
    QCOMPARE(m_center->registeredNodes().size(), 1);
    QCOMPARE(m_center->registeredNodes().first()->lastRttMs >= 0, counted);
}

void TestCenterServer::unregisteredConnectionTimesOut() {
    CenterSettings cs = settings();
    cs.setupTimeout = 1;
    startCenter(cs);
    ScriptedAgent* idle = connectAgent();
    QVERIFY(idle);
    // A byte, so that the Center takes the connection at once: a silent one waits in the
    // kernel until its first bytes (or about kFirstFrameMs) before the Center sees it.
    idle->send(QByteArray(1, '\x02'));
    QVERIFY(idle->waitForClosed(5000));
    QVERIFY(logHas("reason=\"not registered in time\""));
}

// A peer's flood of frames before registering writes the first few lines, then one folded line
// with the count; another kind of event from it is not held back.
void TestCenterServer::repeatedEventsOfOnePeerFold() {
    startCenter(settings());
    ScriptedAgent* a = connectAgent();
    QVERIFY(a);
    const int flood = 50;
    QByteArray frames;
    for (int i = 0; i < flood; ++i)
        frames += ControlMessageCodec::build(ProbeAnswerMsg{});
    a->send(frames);
    QCOMPARE(a->registerAs(QStringLiteral("late")), 1); // taken after the whole flood
    QCOMPARE(m_log.count("event=ignored addr=127.0.0.1"), qsizetype(LogFolder::kBurst));
    QVERIFY(m_log.contains("event=registered node=late"));
    QVERIFY(!m_log.contains("event=folded"));
    CenterLog::flushFolded(CenterLog::monotonicMs() + LogFolder::kIntervalMs);
    QVERIFY2(m_log.contains("event=folded kind=ignored peer=127.0.0.1 count=" +
                            QByteArray::number(flood - LogFolder::kBurst) + " seconds=10"),
             m_log.constData());
}

// Connections from one address that never register cannot keep a node from another address
// out: beyond the per-address limit, and when the table is full, the oldest of them make room.
void TestCenterServer::idleCrowdDoesNotLockOutOthers_data() {
    QTest::addColumn<int>("maxUnregistered");
    QTest::addColumn<int>("maxNodes");
    QTest::addColumn<int>("crowd");
    QTest::addColumn<int>("held"); // connections the crowd keeps at most
    QTest::newRow("over the per-address limit") << 8 << 100 << 40 << 8;
    // maxNodes 1: the table holds 1 + 256 connections.
    QTest::newRow("connection table full") << 100000 << 1 << 300 << 257;
}

void TestCenterServer::idleCrowdDoesNotLockOutOthers() {
    QFETCH(int, maxUnregistered);
    QFETCH(int, maxNodes);
    QFETCH(int, crowd);
    QFETCH(int, held);
    CenterSettings cs = settings();
    cs.maxUnregistered = maxUnregistered;
    cs.maxNodes = maxNodes;
    startCenter(cs);
    // Each sends a first byte and no more, so the Center holds it as soon as it comes.
    for (int i = 0; i < crowd; ++i) {
        ScriptedAgent* idle = connectAgent(QStringLiteral("127.0.0.2"));
        QVERIFY(idle);
        idle->send(QByteArray(1, '\x02'));
        QTRY_VERIFY(m_center->connectionCount() >= qMin(i + 1, held));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_center->connectionCount(), held, 10000);
    // The oldest went first: the newest of the crowd are still there.
    QVERIFY(m_agents.back()->connected());
    QVERIFY(logHas("reason=\"make room"));
    ScriptedAgent* a = connectAgent(QStringLiteral("127.0.0.1"));
    QVERIFY(a);
    QCOMPARE(a->registerAs(QStringLiteral("alpha")), 1);
    QCOMPARE(m_center->registeredCount(), 1);
}

void TestCenterServer::connectionWithoutAWholeFrameIsDropped() {
    startCenter(settings());
    ScriptedAgent* a = connectAgent();
    QVERIFY(a);
    a->send(ControlMessageCodec::build(NodeRegisterMsg{}).left(30)); // never completed
    QVERIFY(a->waitForClosed(NodeRegistry::kFirstFrameMs + 5000));
    QVERIFY(logHas("reason=\"no whole frame in time\""));
}

// Far more requests in one write than the send queue once held frames: every one is answered
// (here refused: no such service) and the node stays registered.
void TestCenterServer::burstOfRequestsIsAnsweredInFull() {
    startCenter(settings());
    ScriptedAgent* r = node(QStringLiteral("req"));
    QVERIFY(r);
    const int requests = 1000;
    for (int i = 1; i <= requests; ++i)
        r->requestSession(i, QStringLiteral("nobody"), QStringLiteral("web"));
    for (int i = 1; i <= requests; ++i) {
        const ConnectSessionResultMsg answer = r->nextSessionResult(10000);
        QCOMPARE(answer.requestId, i);
        QCOMPARE(answer.result, 0);
    }
    QVERIFY(r->connected());
    QCOMPARE(m_center->registeredCount(), 1);
}

QTEST_GUILESS_MAIN(TestCenterServer)
#include "tst_centerserver.moc"
