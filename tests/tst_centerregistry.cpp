// The Center's node registry on its own, on a clock of the test's: real loopback connections it
// adopts, the liveness deadlines (set-up time-out, probe time-out, name probe) firing exactly
// when due and not before, the name claim decided by the holder's answer or silence, and the
// frames of a batch handed on or stopped; which service lists a change reaches, how often a
// node is sent one, and a list waiting for a slow reader replaced by a newer one.
#include "center/CenterLog.h"
#include "center/CenterMetrics.h"
#include "center/CenterSettings.h"
#include "center/NodeConnection.h"
#include "center/NodeRegistry.h"
#include "center/NodeRegistryCluster.h"
#include "center/NodeRegistryListener.h"
#include "platform/net/ListenSocket.h"
#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "support/ScriptedAgent.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <vector>

namespace {

class Recorder : public NodeRegistryListener {
public:
    struct Result {
        quint64 node;
        quint32 type;
        qint32 sessionID;
        qint32 result;
    };
    QList<QPair<quint64, ConnectSessionRequestMsg>> requests;
    QList<Result> results;
    QList<quint64> left;

    void notifyOnSessionRequest(NodeConnection* requester,
                                const ConnectSessionRequestMsg& msg) override {
        requests.append({requester->id(), msg});
    }
    void notifyOnSessionResult(NodeConnection* node, quint32 type,
                               const PublicRelayResultMsg& r) override {
        results.append({node->id(), type, r.sessionID, r.result});
    }
    void notifyOnNodeLeft(quint64 nodeId) override { left.append(nodeId); }
};

QByteArray registerFrame(const QString& name) {
    NodeRegisterMsg msg;
    msg.nodeName = name;
    return ControlMessageCodec::build(msg);
}

QByteArray requestFrame(int requestId) {
    ConnectSessionRequestMsg msg;
    msg.nodeName = QStringLiteral("ignored");
    msg.requestId = requestId;
    msg.entryNodeName = QStringLiteral("pub");
    msg.entryServiceName = QStringLiteral("web");
    return ControlMessageCodec::build(msg);
}

constexpr qint64 kStart = 1000;

using Entries = QList<QPair<QString, QString>>;

QStringList tenServices(const QString& prefix) {
    QStringList services;
    for (int i = 0; i < 10; ++i)
        services << prefix + QString::number(i);
    return services;
}

QString publisher(int i) {
    return QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
}

// The 27 publishers, but for those named in `except`.
QStringList publishers(const QStringList& except = {}) {
    QStringList names;
    for (int i = 0; i < 27; ++i)
        if (!except.contains(publisher(i)))
            names << publisher(i);
    return names;
}

// The cluster as the registry sees it: what it was asked, answered by the test.
class ClusterCalls : public NodeRegistryCluster {
public:
    QList<QPair<quint64, QString>> claims;
    QStringList changed;
    QStringList gone;
    void claim(quint64 nodeId, const QString& name, const QStringList&) override {
        claims.append({nodeId, name});
    }
    void servicesChanged(const QString& name, const QStringList&) override { changed << name; }
    void released(const QString& name) override { gone << name; }
};

} // namespace

class TestCenterRegistry : public QObject {
    Q_OBJECT

private:
    struct Link {
        ScriptedAgent* agent = nullptr;
        NodeConnection* node = nullptr;
        quint64 id = 0;
    };

    qint64 m_now = kStart;
    CenterSettings m_settings;
    CenterMetrics m_metrics;
    Recorder m_recorder;
    QByteArray m_log;
    ListenSocket m_listen;
    std::unique_ptr<NodeRegistry> m_registry;
    std::vector<std::unique_ptr<ScriptedAgent>> m_agents;
    quint64 m_nextId = 1;

    qint64 setupMs() const { return qint64(m_settings.setupTimeout) * 1000; }
    qint64 probeMs() const { return qint64(m_settings.probeTimeout) * 1000; }

    // A connection the registry adopts at the clock's time now, with the agent at its far end
    // (which answers nothing by itself).
    Link connect() {
        m_agents.push_back(std::make_unique<ScriptedAgent>());
        ScriptedAgent* agent = m_agents.back().get();
        agent->autoAnswer = false;
        if (!agent->connectTo(QStringLiteral("127.0.0.1"), m_listen.port()))
            return {};
        auto* node = new NodeConnection(m_nextId++, m_registry.get());
        if (!QTest::qWaitFor([&] { return node->acceptFrom(m_listen); }, 5000)) {
            delete node;
            return {};
        }
        m_registry->adopt(node);
        return {agent, node, node->id()};
    }

    // "p" publishing s1 and "o" publishing nothing, both registered, the lists sent.
    bool publisherAndObserver(Link* p, Link* o) {
        *p = connect();
        if (!p->node || p->agent->registerAs(QStringLiteral("p"), {QStringLiteral("s1")}) != 1)
            return false;
        *o = connect();
        if (!o->node || o->agent->registerAs(QStringLiteral("o")) != 1)
            return false;
        m_registry->sendLists();
        return true;
    }

    // Sets the clock and lets the registry act on what is due.
    void at(qint64 t) {
        m_now = t;
        m_registry->expireDue();
    }

    bool logHas(const QByteArray& text) {
        return QTest::qWaitFor([&] { return m_log.contains(text); }, 5000);
    }

    // The nodes a list was sent to, by the log, from `from` on.
    QStringList listsSentSince(qsizetype from) const {
        static const QRegularExpression line(QStringLiteral("event=list-sent node=(\\S+)"));
        QStringList names;
        auto it = line.globalMatch(QString::fromUtf8(m_log.mid(from)));
        while (it.hasNext())
            names << it.next().captured(1);
        names.sort();
        return names;
    }

    // What `viewer`'s list must hold with `nodes` (name -> services) registered.
    Entries listFor(const QString& viewer, const QMap<QString, QStringList>& nodes) const {
        Entries entries;
        for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) {
            if (it.key() == viewer || !m_settings.access.allows(viewer, it.key()))
                continue;
            for (const QString& service : it.value())
                if (entries.size() < ConnectServiceListMsg::kMaxEntries)
                    entries.append({it.key(), service});
        }
        return entries;
    }

    // The next lists `agent` receives until one equals `want`; false if none does in time.
    static bool receives(ScriptedAgent* agent, const Entries& want) {
        Entries list;
        return QTest::qWaitFor([&] { return agent->nextList(&list, 100) && list == want; }, 5000);
    }

    // A fresh registry with these access rules.
    void restart(const QList<QPair<QString, QString>>& access) {
        m_agents.clear();
        m_registry.reset();
        QString error;
        m_settings.access.clear();
        for (const auto& rule : access)
            QVERIFY2(m_settings.access.add(rule.first, rule.second, &error), qPrintable(error));
        m_registry = std::make_unique<NodeRegistry>(m_settings, m_metrics, &m_recorder,
                                                    [this] { return m_now; });
    }

private Q_SLOTS:
    void init() {
        m_now = kStart;
        m_settings = CenterSettings();
        m_metrics = CenterMetrics();
        m_recorder = Recorder();
        m_log.clear();
        CenterLog::setCapture(&m_log);
        QVERIFY(m_listen.open(SocketAddress::loopbackV4(0), 16));
        m_registry = std::make_unique<NodeRegistry>(m_settings, m_metrics, &m_recorder,
                                                    [this] { return m_now; });
    }
    void cleanup() {
        m_agents.clear();
        m_registry.reset();
        m_listen.close();
        CenterLog::setCapture(nullptr);
    }

    void livenessDeadlines_data();
    void livenessDeadlines();
    void nameClaimProbe_data();
    void nameClaimProbe();
    void onlyDueDeadlinesAreTouched();
    void framesOfABatch_data();
    void framesOfABatch();
    void listsAChangeReaches_data();
    void listsAChangeReaches();
    void listsFollowAtMostOncePerInterval();
    void waitingListIsReplacedNotQueued();
    void reloadedSettingsApplyAtOnce();
    void remoteNodesInLists();
    void probeForAnotherCenter_data();
    void probeForAnotherCenter();
    void namesClaimedInTheCluster_data();
    void namesClaimedInTheCluster();
};

void TestCenterRegistry::livenessDeadlines_data() {
    QTest::addColumn<QByteArray>("registration"); // sent at the start; empty: none
    QTest::addColumn<int>("result");              // its answer
    QTest::addColumn<qint64>("answerAfter");      // a ProbeAnswer then; -1: none
    QTest::addColumn<qint64>("aliveUntil");       // still there at start + this, gone 1 ms later
    QTest::addColumn<QByteArray>("log");

    const CenterSettings d;
    const qint64 setup = qint64(d.setupTimeout) * 1000;
    const qint64 probe = qint64(d.probeTimeout) * 1000;
    // Not one whole frame: it goes well before the set-up time-out.
    QTest::newRow("never sends a whole frame")
        << QByteArray() << -1 << qint64(-1) << qint64(NodeRegistry::kFirstFrameMs)
        << QByteArray("reason=\"no whole frame in time\"");
    QTest::newRow("refused, and still not registered")
        << registerFrame(QString()) << 0 << qint64(-1) << setup
        << QByteArray("reason=\"not registered in time\"");
    QTest::newRow("registered and silent")
        << registerFrame(QStringLiteral("alpha")) << 1 << qint64(-1) << probe
        << QByteArray("event=dropped node=alpha addr=127.0.0.1:");
    QTest::newRow("registered, answers once before its time-out")
        << registerFrame(QStringLiteral("alpha")) << 1 << probe - 10 << 2 * probe - 10
        << QByteArray("reason=\"probe time-out\"");
}

void TestCenterRegistry::livenessDeadlines() {
    QFETCH(QByteArray, registration);
    QFETCH(int, result);
    QFETCH(qint64, answerAfter);
    QFETCH(qint64, aliveUntil);
    QFETCH(QByteArray, log);
    const Link link = connect();
    QVERIFY(link.node);
    if (!registration.isEmpty()) {
        link.agent->send(registration);
        const QByteArray answer = link.agent->nextFrameOfType(NodeRegisterResult);
        QVERIFY(!answer.isEmpty());
        QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result,
                 result);
    }
    if (answerAfter >= 0) {
        at(kStart + answerAfter);
        link.agent->send(ControlMessageCodec::build(ProbeAnswerMsg{}));
        // The answer has arrived once the registry answers the next frame after it.
        link.agent->send(registerFrame(QStringLiteral("alpha")));
        QVERIFY(logHas("event=services-updated node=alpha"));
    }
    at(kStart + aliveUntil);
    QCOMPARE(m_registry->connectionCount(), 1);
    QVERIFY(m_recorder.left.isEmpty());
    QVERIFY(m_registry->nextDeadline() > m_now);
    at(kStart + aliveUntil + 1);
    QCOMPARE(m_registry->connectionCount(), 0);
    QCOMPARE(m_registry->registeredCount(), 0);
    QCOMPARE(m_recorder.left, QList<quint64>{link.id});
    QCOMPARE(m_registry->nextDeadline(), qint64(-1));
    QVERIFY(m_log.contains(log));
    QCOMPARE(m_metrics.nodesDropped, quint64(result == 1 ? 1 : 0));
    QVERIFY(link.agent->waitForClosed());
}

void TestCenterRegistry::nameClaimProbe_data() {
    QTest::addColumn<bool>("holderAnswers");
    QTest::newRow("holder answers at the last moment") << true;
    QTest::newRow("holder stays silent") << false;
}

// A newcomer claims a held name: the holder is probed and has kNameProbeTimeoutMs, long before
// its probe time-out; the claimant meanwhile has no deadline of its own.
void TestCenterRegistry::nameClaimProbe() {
    QFETCH(bool, holderAnswers);
    const Link holder = connect();
    QVERIFY(holder.node);
    QCOMPARE(holder.agent->registerAs(QStringLiteral("alpha")), 1);
    at(kStart + 100);
    const Link claimant = connect();
    QVERIFY(claimant.node);
    claimant.agent->send(registerFrame(QStringLiteral("alpha")));
    QVERIFY(!holder.agent->nextFrameOfType(Probe).isEmpty());
    const qint64 probeDue = kStart + 100 + NodeRegistry::kNameProbeTimeoutMs + 1;
    QCOMPARE(m_registry->nextDeadline(), probeDue);
    at(probeDue - 1);
    QCOMPARE(m_registry->connectionCount(), 2);
    if (holderAnswers) {
        holder.agent->send(ControlMessageCodec::build(ProbeAnswerMsg{}));
        const QByteArray answer = claimant.agent->nextFrameOfType(NodeRegisterResult);
        QVERIFY(!answer.isEmpty());
        QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result, 0);
        QVERIFY(logHas("reason=\"name in use by a live node\""));
        // The refused claimant must still register in time; the holder lives on.
        at(kStart + 100 + setupMs() + 1);
        QCOMPARE(m_recorder.left, QList<quint64>{claimant.id});
        QCOMPARE(m_registry->registered(QStringLiteral("alpha")), holder.node);
        QVERIFY(holder.agent->connected());
        return;
    }
    at(probeDue);
    QVERIFY(logHas("reason=\"no answer to the probe for a claimed name\""));
    QCOMPARE(m_recorder.left, QList<quint64>{holder.id});
    const QByteArray answer = claimant.agent->nextFrameOfType(NodeRegisterResult);
    QVERIFY(!answer.isEmpty());
    QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result, 1);
    QCOMPARE(m_registry->registered(QStringLiteral("alpha")), claimant.node);
    QCOMPARE(m_registry->nextDeadline(), probeDue + probeMs() + 1);
    QVERIFY(holder.agent->waitForClosed());
}

void TestCenterRegistry::onlyDueDeadlinesAreTouched() {
    QList<quint64> ids;
    for (int i = 0; i < 3; ++i) {
        at(kStart + 1000 * i);
        const Link link = connect();
        QVERIFY(link.node);
        ids.append(link.id);
    }
    QCOMPARE(m_registry->nextDeadline(), kStart + NodeRegistry::kFirstFrameMs + 1);
    at(kStart + 1000 + NodeRegistry::kFirstFrameMs + 1);
    QCOMPARE(m_recorder.left, (QList<quint64>{ids[0], ids[1]}));
    QCOMPARE(m_registry->connectionCount(), 1);
    QCOMPARE(m_registry->nextDeadline(), kStart + 2000 + NodeRegistry::kFirstFrameMs + 1);
}

void TestCenterRegistry::framesOfABatch_data() {
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QByteArrayList>("batch");
    QTest::addColumn<int>("requests"); // handed on
    QTest::addColumn<int>("results");
    QTest::addColumn<bool>("dropped");

    const QByteArray result =
        ControlMessageCodec::build(PublicRelayResultMsg{/*sessionID*/ 7, /*result*/ 1});
    const QByteArray malformed = ControlFrameBuilder(ConnectSessionRequest, 10).frame();
    QTest::newRow("not registered: nothing handed on")
        << false << QByteArrayList{requestFrame(1), result} << 0 << 0 << false;
    QTest::newRow("registered: requests and results handed on")
        << true << QByteArrayList{requestFrame(1), result, requestFrame(2)} << 2 << 1 << false;
    QTest::newRow("a malformed frame ends the batch and the node")
        << true << QByteArrayList{requestFrame(1), malformed, requestFrame(2), result} << 1 << 0
        << true;
}

void TestCenterRegistry::framesOfABatch() {
    QFETCH(bool, registered);
    QFETCH(QByteArrayList, batch);
    QFETCH(int, requests);
    QFETCH(int, results);
    QFETCH(bool, dropped);
    const Link link = connect();
    QVERIFY(link.node);
    if (registered)
        QCOMPARE(link.agent->registerAs(QStringLiteral("req")), 1);
    m_registry->notifyOnNodeFrames(link.node, batch);
    QCOMPARE(m_recorder.requests.size(), requests);
    for (int i = 0; i < requests; ++i) {
        QCOMPARE(m_recorder.requests[i].first, link.id);
        QCOMPARE(m_recorder.requests[i].second.requestId, i + 1);
        QCOMPARE(m_recorder.requests[i].second.entryNodeName, QStringLiteral("pub"));
        QCOMPARE(m_recorder.requests[i].second.entryServiceName, QStringLiteral("web"));
    }
    QCOMPARE(m_recorder.results.size(), results);
    if (results > 0) {
        QCOMPARE(m_recorder.results[0].type, quint32(PublicRelayResult));
        QCOMPARE(m_recorder.results[0].sessionID, 7);
        QCOMPARE(m_recorder.results[0].result, 1);
    }
    QCOMPARE(link.node->closed(), dropped);
    QCOMPARE(m_recorder.left, dropped ? QList<quint64>{link.id} : QList<quint64>{});
    QCOMPARE(m_registry->connectionCount(), dropped ? 0 : 1);
}

void TestCenterRegistry::listsAChangeReaches_data() {
    QTest::addColumn<bool>("restricted");   // w reaches p03 and z only
    QTest::addColumn<QString>("node");      // the node that changes
    QTest::addColumn<QString>("change");    // register, update, same, leave
    QTest::addColumn<QStringList>("lists"); // the nodes sent a new list

    // Lists hold 257 entries. o's and w's (no services) and p26's end within p25; every other
    // publisher's ends within p26.
    for (const bool restricted : {false, true}) {
        const QString tag = restricted ? QStringLiteral(", with ACCESS") : QString();
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QLatin1String(name) + tag)) << restricted;
        };
        const QStringList w = QStringList{"w"};
        row("register, sorting first")
            << "a"
            << "register"
            << (QStringList{"a", "o"} + publishers() + (restricted ? QStringList() : w));
        row("register, sorting after every full list")
            << "z"
            << "register" << (QStringList{"z"} + (restricted ? w : QStringList()));
        row("update inside some full lists only") << "p26"
                                                  << "update" << publishers({"p26"});
        row("leave inside some full lists only") << "p26"
                                                 << "leave" << publishers({"p26"});
        row("update inside every list")
            << "p03"
            << "update" << (QStringList{"o", "w"} + publishers({"p03"}));
        row("update to the same services") << "p03"
                                           << "same" << QStringList();
        row("leave inside every list") << "p03"
                                       << "leave" << (QStringList{"o", "w"} + publishers({"p03"}));
    }
}

// A change reaches exactly the lists that show (or would show) the changed node: a node sorting
// after where a full list ends, or out of reach by the access rules, leaves that list alone.
void TestCenterRegistry::listsAChangeReaches() {
    QFETCH(bool, restricted);
    QFETCH(QString, node);
    QFETCH(QString, change);
    QFETCH(QStringList, lists);
    QList<QPair<QString, QString>> access;
    if (restricted) {
        for (const QString& p : publishers())
            access.append({p, QStringLiteral("*")});
        access.append({QStringLiteral("o"), QStringLiteral("*")});
        access.append({QStringLiteral("a"), QStringLiteral("*")});
        access.append({QStringLiteral("z"), QStringLiteral("*")});
        access.append({QStringLiteral("w"), QStringLiteral("p03,z")});
    }
    restart(access);

    QMap<QString, QStringList> nodes;
    QMap<QString, Link> links;
    for (const QString& name : QStringList{"o", "w"} + publishers()) {
        const Link link = connect();
        QVERIFY(link.node);
        nodes.insert(name,
                     name.startsWith(u'p') ? tenServices(QStringLiteral("s")) : QStringList());
        QCOMPARE(link.agent->registerAs(name, nodes.value(name)), 1);
        links.insert(name, link);
    }
    // Everyone's interval has passed: what is still due goes out, then every list is final.
    at(kStart + NodeRegistry::kListIntervalMs);
    m_registry->sendLists();
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        QVERIFY2(receives(it->agent, listFor(it.key(), nodes)), qPrintable(it.key()));
        it->agent->clearFrames();
    }

    at(kStart + 3 * NodeRegistry::kListIntervalMs);
    const qsizetype mark = m_log.size();
    if (change == u"register") {
        const Link link = connect();
        QVERIFY(link.node);
        nodes.insert(node, {QStringLiteral("x")});
        QCOMPARE(link.agent->registerAs(node, nodes.value(node)), 1);
        links.insert(node, link);
    } else if (change == u"leave") {
        links.value(node).agent->close();
        QVERIFY(logHas("event=dropped node=" + node.toUtf8()));
        nodes.remove(node);
        links.remove(node);
    } else {
        if (change == u"update")
            nodes.insert(node, tenServices(QStringLiteral("t")));
        NodeRegisterMsg update;
        update.nodeName = node;
        update.updateFlag = 1;
        update.serviceNames = nodes.value(node);
        links.value(node).agent->send(ControlMessageCodec::build(update));
        QVERIFY(logHas("event=services-updated node=" + node.toUtf8()));
    }
    m_registry->sendLists();
    lists.sort();
    QCOMPARE(listsSentSince(mark), lists);
    for (const QString& name : std::as_const(lists))
        QVERIFY2(receives(links.value(name).agent, listFor(name, nodes)), qPrintable(name));
}

// The first change goes out at once; the ones within the following interval make one list
// when it has passed.
void TestCenterRegistry::listsFollowAtMostOncePerInterval() {
    Link p, o;
    QVERIFY(publisherAndObserver(&p, &o));
    Entries list;
    QVERIFY(o.agent->nextList(&list));
    QCOMPARE(list, (Entries{{"p", "s1"}}));

    const auto update = [&](const QString& service) {
        NodeRegisterMsg msg;
        msg.nodeName = QStringLiteral("p");
        msg.updateFlag = 1;
        msg.serviceNames = {service};
        p.agent->send(ControlMessageCodec::build(msg));
        return logHas("event=services-updated node=p services=" + service.toUtf8());
    };
    at(kStart + 1500);
    QVERIFY(update(QStringLiteral("s2")));
    m_registry->sendLists();
    QVERIFY(o.agent->nextList(&list));
    QCOMPARE(list, (Entries{{"p", "s2"}}));

    at(kStart + 1600);
    const qsizetype mark = m_log.size();
    QVERIFY(update(QStringLiteral("s3")));
    QVERIFY(update(QStringLiteral("s4")));
    m_registry->sendLists();
    at(kStart + 1500 + NodeRegistry::kListIntervalMs - 1);
    m_registry->sendLists();
    QCOMPARE(listsSentSince(mark), QStringList());
    at(kStart + 1500 + NodeRegistry::kListIntervalMs);
    m_registry->sendLists();
    QCOMPARE(listsSentSince(mark), QStringList{"o"});
    QVERIFY(o.agent->nextList(&list));
    QCOMPARE(list, (Entries{{"p", "s4"}}));
    QVERIFY(o.agent->nextFrameOfType(ConnectServiceList, 200).isEmpty());
}

// A node that does not read keeps one list waiting at the Center, the newest: when it reads
// again it gets that one only.
void TestCenterRegistry::waitingListIsReplacedNotQueued() {
    Link p, o;
    QVERIFY(publisherAndObserver(&p, &o));
    Entries list;
    QVERIFY(o.agent->nextList(&list));

    // Frames pile up until the socket takes no more.
    o.agent->setReading(false);
    const QByteArray filler = ControlMessageCodec::build(EchoMsg{QByteArray(30000, 'f')});
    int sent = 0;
    for (; sent < 150 && !o.node->sendWaiting(); ++sent) {
        m_registry->sendTo(o.id, filler);
        QCoreApplication::processEvents(); // the send kick runs
    }
    QVERIFY(o.node->sendWaiting());

    for (int i = 2; i <= 3; ++i) {
        at(kStart + (i - 1) * NodeRegistry::kListIntervalMs);
        NodeRegisterMsg msg;
        msg.nodeName = QStringLiteral("p");
        msg.updateFlag = 1;
        msg.serviceNames = {QStringLiteral("s%1").arg(i)};
        p.agent->send(ControlMessageCodec::build(msg));
        QVERIFY(logHas("event=services-updated node=p services=s" + QByteArray::number(i)));
        m_registry->sendLists();
        QVERIFY(o.node->listWaiting());
    }
    QVERIFY(o.node->sendWaiting());

    o.agent->setReading(true);
    QVERIFY(o.agent->nextList(&list));
    QCOMPARE(list, (Entries{{"p", "s3"}}));
    QVERIFY(o.agent->nextFrameOfType(ConnectServiceList, 200).isEmpty());
    QVERIFY(!o.node->listWaiting());
}

QTEST_GUILESS_MAIN(TestCenterRegistry)
// A reload reaches nodes already registered: a name whose NODES entry no longer covers its
// address goes, the others stay; a shorter probe time-out counts from their last answer; a
// changed ACCESS sends each node its new list, and only to nodes whose list changed.
void TestCenterRegistry::reloadedSettingsApplyAtOnce() {
    m_registry->start();
    Link a = connect();
    Link b = connect();
    Link c = connect();
    QVERIFY(a.agent && b.agent && c.agent);
    QCOMPARE(a.agent->registerAs(QStringLiteral("a"), {QStringLiteral("sa")}), 1);
    QCOMPARE(b.agent->registerAs(QStringLiteral("b"), {QStringLiteral("sb")}), 1);
    QCOMPARE(c.agent->registerAs(QStringLiteral("c")), 1);
    m_now += NodeRegistry::kListIntervalMs;
    m_registry->sendLists();
    QVERIFY(QTest::qWaitFor([&] { return listsSentSince(0).size() >= 3; }, 5000));

    CenterSettings next = m_settings;
    QString error;
    QVERIFY(next.pins.add(QStringLiteral("a"), QStringLiteral("10.9.9.9"), &error));
    QVERIFY(next.pins.add(QStringLiteral("b"), QStringLiteral("127.0.0.0/8"), &error));
    // c may reach b only; a and b keep seeing everything there is.
    QVERIFY(next.access.add(QStringLiteral("c"), QStringLiteral("b"), &error));
    QVERIFY(next.access.add(QStringLiteral("a"), QStringLiteral("*"), &error));
    QVERIFY(next.access.add(QStringLiteral("b"), QStringLiteral("*"), &error));
    next.probeTimeout = 40;
    const qsizetype mark = m_log.size();
    m_registry->applySettings(next);
    QVERIFY(logHas("event=dropped node=a"));
    QVERIFY(m_log.mid(mark).contains("reason=\"address no longer allowed for this name\""));
    QVERIFY(a.agent->waitForClosed());
    QCOMPARE(m_registry->registeredCount(), 2);

    // a's leaving changes b's list; c's list is now b's service only.
    m_now += NodeRegistry::kListIntervalMs;
    m_registry->sendLists();
    QVERIFY(receives(c.agent, {{"b", "sb"}}));
    QVERIFY(receives(b.agent, {}));
    QCOMPARE(listsSentSince(mark), (QStringList{"b", "c"}));

    // Nobody has answered a probe since the start: the new time-out counts from there.
    const qint64 last = kStart;
    at(last + 40 * 1000);
    QCOMPARE(m_registry->registeredCount(), 2);
    at(last + 40 * 1000 + 1);
    QCOMPARE(m_registry->registeredCount(), 0);
}

// Nodes other Centers hold show in the lists in name order among the nodes here; a name held
// here is this Center's whatever an older view of the others says.
void TestCenterRegistry::remoteNodesInLists() {
    Link p, o;
    QVERIFY(publisherAndObserver(&p, &o));
    QVERIFY(receives(o.agent, {{"p", "s1"}}));
    m_registry->setRemoteNode(QStringLiteral("m"), {QStringLiteral("east"), {"r1", "r2"}});
    m_registry->setRemoteNode(QStringLiteral("p"), {QStringLiteral("east"), {"stale"}});
    at(m_now + NodeRegistry::kListIntervalMs);
    m_registry->sendLists();
    QVERIFY(receives(o.agent, {{"m", "r1"}, {"m", "r2"}, {"p", "s1"}}));
    QVERIFY(receives(p.agent, {{"m", "r1"}, {"m", "r2"}}));
    QCOMPARE(m_registry->remoteCount(), 1);
    QVERIFY(m_registry->remoteNode(QStringLiteral("m")));
    QCOMPARE(m_registry->remoteNode(QStringLiteral("m"))->center, QStringLiteral("east"));

    m_registry->removeRemoteNode(QStringLiteral("m"));
    at(m_now + NodeRegistry::kListIntervalMs);
    m_registry->sendLists();
    QVERIFY(receives(o.agent, {{"p", "s1"}}));
    QVERIFY(receives(p.agent, {}));
}

void TestCenterRegistry::probeForAnotherCenter_data() {
    QTest::addColumn<QString>("holder"); // answers, silent, none
    QTest::newRow("holder answers") << "answers";
    QTest::newRow("holder stays silent") << "silent";
    QTest::newRow("no such node here") << "none";
}

// Another Center claims a name held here: the node is probed as for a claimant of this Center,
// and the answer goes back once, alive or not (the silent one is dropped, its name free).
void TestCenterRegistry::probeForAnotherCenter() {
    QFETCH(QString, holder);
    const Link node = connect();
    QVERIFY(node.node);
    QCOMPARE(node.agent->registerAs(QStringLiteral("alpha")), 1);
    QList<bool> answers;
    m_registry->probeForPeer(holder == u"none" ? QStringLiteral("beta") : QStringLiteral("alpha"),
                             [&answers](bool alive) { answers << alive; });
    if (holder == u"none") {
        QCOMPARE(answers, QList<bool>{false});
        return;
    }
    QVERIFY(!node.agent->nextFrameOfType(Probe).isEmpty());
    QVERIFY(answers.isEmpty());
    if (holder == u"answers") {
        node.agent->send(ControlMessageCodec::build(ProbeAnswerMsg{}));
        QTRY_COMPARE(answers, QList<bool>{true});
        QCOMPARE(m_registry->registered(QStringLiteral("alpha")), node.node);
        return;
    }
    at(kStart + NodeRegistry::kNameProbeTimeoutMs + 1);
    QCOMPARE(answers, QList<bool>{false});
    QVERIFY(!m_registry->registered(QStringLiteral("alpha")));
}

void TestCenterRegistry::namesClaimedInTheCluster_data() {
    QTest::addColumn<QString>("outcome"); // taken, refused, gone
    QTest::newRow("taken") << "taken";
    QTest::newRow("refused") << "refused";
    QTest::newRow("connection gone before the outcome") << "gone";
}

// In a cluster a node registers only once the cluster has given it the name; the cluster hears
// of its services and of its departure, and a name given to a connection that has gone is
// handed back.
void TestCenterRegistry::namesClaimedInTheCluster() {
    QFETCH(QString, outcome);
    ClusterCalls cluster;
    m_registry->setCluster(&cluster);
    const Link node = connect();
    QVERIFY(node.node);
    node.agent->send(registerFrame(QStringLiteral("alpha")));
    QTRY_COMPARE(cluster.claims.size(), 1);
    QCOMPARE(cluster.claims[0].second, QStringLiteral("alpha"));
    QCOMPARE(m_registry->registeredCount(), 0);
    QCOMPARE(m_registry->nextDeadline(), qint64(-1)); // waits for the cluster, which answers
    if (outcome == u"gone") {
        node.agent->close();
        QTRY_COMPARE(m_recorder.left.size(), 1);
        m_registry->claimSettled(node.id, QStringLiteral("alpha"), NodeRegistry::Claim::Taken, {});
        QCOMPARE(cluster.gone, QStringList{"alpha"});
        QCOMPARE(m_registry->registeredCount(), 0);
        return;
    }
    if (outcome == u"refused") {
        m_registry->claimSettled(node.id, QStringLiteral("alpha"), NodeRegistry::Claim::Refused,
                                 QStringLiteral("name in use by a live node on Center east"));
        const QByteArray answer = node.agent->nextFrameOfType(NodeRegisterResult);
        QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result, 0);
        QVERIFY(logHas("reason=\"name in use by a live node on Center east\""));
        QCOMPARE(m_registry->registeredCount(), 0);
        return;
    }
    m_registry->claimSettled(node.id, QStringLiteral("alpha"), NodeRegistry::Claim::Taken, {});
    const QByteArray answer = node.agent->nextFrameOfType(NodeRegisterResult);
    QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result, 1);
    QCOMPARE(m_registry->registered(QStringLiteral("alpha")), node.node);
    NodeRegisterMsg update;
    update.nodeName = QStringLiteral("alpha");
    update.serviceNames = {QStringLiteral("web")};
    update.updateFlag = 1;
    node.agent->send(ControlMessageCodec::build(update));
    QTRY_COMPARE(cluster.changed, QStringList{"alpha"});
    node.agent->close();
    QTRY_COMPARE(cluster.gone, QStringList{"alpha"});
}

#include "tst_centerregistry.moc"
