// The Center: registration with the name-claim probe, service lists, liveness, session set-up.
#include "center/CenterServer.h"

#include "center/CenterLog.h"
#include "center/CenterSession.h"
#include "center/NodeConnection.h"
#include "center/RelayPort.h"
#include "platform/base/Trace.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {
constexpr int kHousekeepingMs = 250;
constexpr int kAcceptsPerWake = 64;
// Agents come back in bursts (a Center restart): a short backlog would drop their SYNs and cost
// each of them a one-second retransmission. The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Connections that have not registered yet beyond the node limit (a burst of agents
// connecting at once); more are closed on arrival.
constexpr int kExtraConnections = 256;
constexpr qsizetype kEchoStampLength = 8;

// The shortest body each inbound type needs for its fields; shorter frames are malformed.
int minimumBody(quint32 type) {
    switch (type) {
    case NodeRegister:
        return 742;
    case ConnectSessionRequest:
        return 196;
    case ConnectRelayResult:
    case PublicRelayResult:
    case PublicLocalResult:
        return 8;
    default:
        return 0;
    }
}

QString str(qint64 n) {
    return QString::number(n);
}
} // namespace

CenterServer::CenterServer(const CenterSettings& settings)
    : m_settings(settings), m_listener(this),
      m_relayPorts(settings.relayPortFirst, settings.relayPortLast) {
    m_listTimer.setSingleShot(true);
    m_listTimer.setInterval(kListDelayMs);
    QObject::connect(&m_listTimer, &QTimer::timeout, [this] { sendLists(); });
    m_probeTimer.setInterval(m_settings.probeInterval * 1000);
    QObject::connect(&m_probeTimer, &QTimer::timeout, [this] { probeAll(); });
    m_housekeepingTimer.setInterval(kHousekeepingMs);
    QObject::connect(&m_housekeepingTimer, &QTimer::timeout, [this] { housekeeping(); });
}

CenterServer::~CenterServer() {
    stop();
}

qint64 CenterServer::now() {
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// Every address of both families unless BIND names one: an IPv6 wildcard socket that also
// takes IPv4 peers, or the IPv4 wildcard where IPv6 is missing.
SocketAddress CenterServer::bindAddress(quint16 port) const {
    if (!m_settings.bind.isEmpty())
        return SocketAddress::fromNumeric(m_settings.bind, port);
    static const bool v6 = [] {
        AsyncSocket probe;
        return probe.Open(SocketAddress::fromNumeric(QStringLiteral("::"), 0).family());
    }();
    return SocketAddress::fromNumeric(v6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0"), port);
}

bool CenterServer::start(QString* error) {
    const SocketAddress address = bindAddress(quint16(m_settings.port));
    // The node connections' keepalive, inherited by each accepted connection.
    m_listener.setKeepAlive(60, 10, 3);
    if (!m_listener.open(address, kListenBacklog)) {
        *error =
            QStringLiteral("cannot listen on %1: %2")
                .arg(address.toString(), QString::fromLocal8Bit(strerror(m_listener.lastError())));
        return false;
    }
    m_port = m_listener.port();
    m_probeTimer.start();
    m_housekeepingTimer.start();
    const QString relayPorts =
        m_settings.relayPortFirst == 0
            ? QStringLiteral("ephemeral")
            : QStringLiteral("%1-%2").arg(m_settings.relayPortFirst).arg(m_settings.relayPortLast);
    CenterLog::event("listening",
                     {{"address", address.host()},
                      {"port", str(m_port)},
                      {"relay_ports", relayPorts},
                      {"probe_interval_s", str(m_settings.probeInterval)},
                      {"probe_timeout_s", str(m_settings.probeTimeout)},
                      {"setup_timeout_s", str(m_settings.setupTimeout)},
                      {"max_nodes", str(m_settings.maxNodes)},
                      {"max_pending", str(m_settings.maxPending)},
                      {"access_rules", m_settings.access.restricted() ? QStringLiteral("yes")
                                                                      : QStringLiteral("no")}});
    return true;
}

void CenterServer::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_listTimer.stop();
    m_probeTimer.stop();
    m_housekeepingTimer.stop();
    m_listener.setListener(nullptr);
    m_listener.close();
    const QList<CenterSession*> sessions = m_sessions.values();
    for (CenterSession* s : sessions)
        s->abort();
    qDeleteAll(sessions);
    m_sessions.clear();
    const QList<NodeConnection*> nodes = m_nodes.values();
    for (NodeConnection* node : nodes) {
        node->close();
        delete node;
    }
    m_nodes.clear();
    m_byName.clear();
}

int CenterServer::relayingCount() const {
    int n = 0;
    for (const CenterSession* s : m_sessions)
        n += s->relaying() ? 1 : 0;
    return n;
}

QList<const NodeConnection*> CenterServer::registeredNodes() const {
    QList<const NodeConnection*> nodes;
    nodes.reserve(m_byName.size());
    for (const NodeConnection* node : m_byName)
        nodes.append(node);
    return nodes;
}

QList<const CenterSession*> CenterServer::sessions() const {
    QList<qint32> ids = m_sessions.keys();
    std::sort(ids.begin(), ids.end());
    QList<const CenterSession*> sessions;
    sessions.reserve(ids.size());
    for (qint32 id : std::as_const(ids))
        sessions.append(m_sessions.value(id));
    return sessions;
}

void CenterServer::notifyOnAcceptReady(ListenSocket*) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        auto* node = new NodeConnection(m_nextNodeId++, this);
        if (!node->acceptFrom(m_listener)) {
            delete node;
            return;
        }
        if (m_nodes.size() >= qsizetype(m_settings.maxNodes) + kExtraConnections) {
            CenterLog::event("limit",
                             {{"what", QStringLiteral("connections")}, {"addr", node->peerText()}});
            delete node;
            continue;
        }
        node->connectedAt = now();
        m_nodes.insert(node->id(), node);
        Trace::write("CenterServer::notifyOnAccept() connection=%llu from %s\n",
                     static_cast<unsigned long long>(node->id()), qPrintable(node->peerText()));
    }
}

void CenterServer::sendToNode(quint64 nodeId, const QByteArray& frame) {
    NodeConnection* node = m_nodes.value(nodeId);
    if (!node || node->closed())
        return;
    Trace::write("CenterServer send node=%s type=%s\n", Trace::text(node->name).constData(),
                 controlMessageTypeName(ControlFrameView(frame).type()));
    node->send(frame);
}

bool CenterServer::validFrame(NodeConnection* node, const ControlFrameView& frame) {
    const int need = kControlHeaderLength + minimumBody(frame.type());
    if (frame.extent() >= need)
        return true;
    dropNode(node, QStringLiteral("malformed %1 frame (%2 bytes, %3 needed)")
                       .arg(QLatin1String(controlMessageTypeName(frame.type())))
                       .arg(frame.extent())
                       .arg(need));
    return false;
}

// A frame may drop its own node (a malformed one), which ends the batch.
void CenterServer::notifyOnNodeFrames(NodeConnection* node, const QList<QByteArray>& frames) {
    for (const QByteArray& frame : frames) {
        if (node->closed())
            return;
        onNodeFrame(node, frame);
    }
}

void CenterServer::onNodeFrame(NodeConnection* node, const QByteArray& raw) {
    const ControlFrameView frame(raw);
    Trace::write("CenterServer receive node=%s type=%s length=%lld\n",
                 Trace::text(node->name).constData(), controlMessageTypeName(frame.type()),
                 static_cast<long long>(frame.extent()));
    if (!validFrame(node, frame))
        return;
    if (frame.type() == NodeRegister)
        return onNodeRegister(node, frame);
    if (!node->registered) {
        CenterLog::event("ignored", {{"addr", node->peerText()},
                                     {"type", controlMessageTypeName(frame.type())},
                                     {"reason", QStringLiteral("not registered")}});
        return;
    }
    switch (frame.type()) {
    case ProbeAnswer:
        return onProbeAnswer(node);
    case EchoReply:
        return onEchoReply(node, frame);
    case ConnectSessionRequest:
        return onConnectSessionRequest(node, frame);
    case ConnectRelayResult:
    case PublicRelayResult:
    case PublicLocalResult:
        return onSessionResult(node, frame);
    default:
        CenterLog::event("ignored", {{"node", node->name},
                                     {"type", str(frame.type())},
                                     {"reason", QStringLiteral("not a message for the Center")}});
        return;
    }
}

void CenterServer::notifyOnNodeLost(NodeConnection* node, const QString& reason) {
    if (node->registered) {
        ++m_metrics.nodesDropped;
        CenterLog::event("dropped",
                         {{"node", node->name}, {"addr", node->peerText()}, {"reason", reason}});
    } else
        CenterLog::event("disconnected", {{"addr", node->peerText()}, {"reason", reason}});
    forget(node);
}

void CenterServer::dropNode(NodeConnection* node, const QString& reason) {
    if (node->closed())
        return;
    node->close();
    notifyOnNodeLost(node, reason);
}

// The node leaves every table at once and is deleted on the next loop turn. Its name goes to
// the first claimant waiting for it; its set-ups in progress fail.
void CenterServer::forget(NodeConnection* node) {
    const quint64 id = node->id();
    if (!m_nodes.contains(id))
        return;
    m_nodes.remove(id);
    const bool holder = node->registered && m_byName.value(node->name) == node;
    if (holder) {
        m_byName.remove(node->name);
        if (!node->services.isEmpty())
            markListsDirty(nullptr);
    }
    node->registered = false;
    node->close();
    node->deleteLater();
    settleClaims(node, false);
    const QList<CenterSession*> sessions = m_sessions.values();
    for (CenterSession* s : sessions)
        s->onNodeLeft(id);
}

void CenterServer::onNodeRegister(NodeConnection* node, const ControlFrameView& frame) {
    const NodeRegisterMsg msg = ControlMessageCodec::parseNodeRegister(frame);
    if (msg.nodeName.isEmpty() || msg.nodeName.size() > kControlTextMaxChars) {
        refuse(node, msg.nodeName,
               msg.nodeName.isEmpty() ? QStringLiteral("empty name")
                                      : QStringLiteral("name without terminating zero"));
        return;
    }
    if (msg.serviceCount < 0 || msg.serviceCount > NodeRegisterMsg::kMaxServiceNames)
        CenterLog::event("clamped", {{"node", msg.nodeName},
                                     {"what", QStringLiteral("service count")},
                                     {"count", str(msg.serviceCount)},
                                     {"taken", str(msg.serviceNames.size())}});
    QStringList services;
    for (QString service : msg.serviceNames) {
        if (service.size() > kControlTextMaxChars) {
            CenterLog::event("clamped", {{"node", msg.nodeName},
                                         {"what", QStringLiteral("service name without "
                                                                 "terminating zero")},
                                         {"service", service}});
            service.truncate(kControlTextMaxChars);
        }
        if (!service.isEmpty() && !services.contains(service))
            services.append(service);
    }
    if (node->registered) {
        if (msg.nodeName != node->name) {
            CenterLog::event("ignored",
                             {{"node", node->name},
                              {"type", QStringLiteral("NodeRegister")},
                              {"reason", QStringLiteral("another name: ") + msg.nodeName}});
            return;
        }
        const bool changed = services != node->services;
        node->services = services;
        CenterLog::event("services-updated", {{"node", node->name},
                                              {"services", services.join(u',')},
                                              {"count", str(services.size())}});
        if (changed)
            markListsDirty(nullptr);
        return;
    }
    if (node->awaitingName) {
        CenterLog::event("ignored", {{"addr", node->peerText()},
                                     {"type", QStringLiteral("NodeRegister")},
                                     {"reason", QStringLiteral("waiting for a name probe")}});
        return;
    }
    node->name = msg.nodeName;
    node->services = services;
    admit(node);
}

// Registration rules for a connection that asks for node->name with node->services.
void CenterServer::admit(NodeConnection* node) {
    if (!m_settings.pins.allows(node->name, node->peer()))
        return refuse(node, node->name, QStringLiteral("address not allowed for this name"));
    if (NodeConnection* holder = m_byName.value(node->name))
        return claimName(node, holder);
    if (registeredCount() >= m_settings.maxNodes) {
        CenterLog::event(
            "limit", {{"what", QStringLiteral("nodes")}, {"max_nodes", str(m_settings.maxNodes)}});
        return refuse(node, node->name, QStringLiteral("node limit reached"));
    }
    registerNode(node);
}

void CenterServer::registerNode(NodeConnection* node) {
    node->registered = true;
    node->awaitingName = false;
    node->lastAnswerAt = now();
    node->registeredAt = QDateTime::currentDateTimeUtc();
    node->lastRttMs = -1;
    node->listSent = false;
    m_byName.insert(node->name, node);
    node->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
    CenterLog::event("registered", {{"node", node->name},
                                    {"addr", node->peerText()},
                                    {"services", node->services.join(u',')},
                                    {"count", str(node->services.size())}});
    markListsDirty(node);
    if (!node->services.isEmpty())
        markListsDirty(nullptr);
}

void CenterServer::refuse(NodeConnection* node, const QString& name, const QString& reason) {
    node->awaitingName = false;
    ++m_metrics.registrationsRefused;
    node->send(ControlMessageCodec::build(NodeRegisterResultMsg{0}));
    CenterLog::event("refused", {{"node", name}, {"addr", node->peerText()}, {"reason", reason}});
}

// The name is held: the holder is probed at once, and the claimant learns the outcome when
// the holder answers (refused) or is found dead (it takes the name over).
void CenterServer::claimName(NodeConnection* claimant, NodeConnection* holder) {
    claimant->awaitingName = true;
    holder->claimants.append(claimant->id());
    CenterLog::event("name-claimed", {{"node", holder->name},
                                      {"holder_addr", holder->peerText()},
                                      {"claimant_addr", claimant->peerText()}});
    if (holder->nameProbeSentAt >= 0)
        return;
    holder->nameProbeSentAt = now();
    holder->send(ControlMessageCodec::build(ProbeMsg{}));
}

void CenterServer::settleClaims(NodeConnection* holder, bool holderAlive) {
    const QList<quint64> claimants = holder->claimants;
    holder->claimants.clear();
    holder->nameProbeSentAt = -1;
    for (quint64 id : claimants) {
        NodeConnection* claimant = m_nodes.value(id);
        if (!claimant || claimant->closed() || !claimant->awaitingName)
            continue;
        claimant->awaitingName = false;
        if (holderAlive)
            refuse(claimant, claimant->name, QStringLiteral("name in use by a live node"));
        else
            admit(claimant); // the first takes the name; the next ones claim it from the first
    }
}

void CenterServer::onProbeAnswer(NodeConnection* node) {
    node->lastAnswerAt = now();
    if (node->nameProbeSentAt >= 0)
        settleClaims(node, true);
}

void CenterServer::onEchoReply(NodeConnection* node, const ControlFrameView& frame) {
    const QByteArray body = ControlMessageCodec::parseEcho(frame).body;
    if (body.size() != kEchoStampLength)
        return;
    // The stamp is whatever the node sent back: only one from this Center's past is a round
    // trip (checked before the subtraction, which any other value could overflow).
    const qint64 sent = qFromLittleEndian<qint64>(body.constData());
    const qint64 t = now();
    if (sent <= 0 || sent > t)
        return;
    const qint64 rtt = t - sent;
    node->lastRttMs = rtt;
    CenterLog::event("echo", {{"node", node->name}, {"rtt_ms", str(rtt)}});
}

void CenterServer::onConnectSessionRequest(NodeConnection* node, const ControlFrameView& frame) {
    const ConnectSessionRequestMsg msg = ControlMessageCodec::parseConnectSessionRequest(frame);
    NodeConnection* publisher = m_byName.value(msg.entryNodeName);
    QString reason;
    if (!publisher)
        reason = QStringLiteral("unknown node");
    else if (!publisher->services.contains(msg.entryServiceName))
        reason = QStringLiteral("unknown service");
    else if (!m_settings.access.allows(node->name, publisher->name))
        reason = QStringLiteral("access denied");
    else if (node->pendingSetups >= m_settings.maxPending) {
        reason = QStringLiteral("pending set-up limit reached");
        CenterLog::event("limit", {{"what", QStringLiteral("pending set-ups")},
                                   {"node", node->name},
                                   {"max_pending", str(m_settings.maxPending)}});
    }
    qint32 id = 0;
    CenterSession* session = nullptr;
    if (reason.isEmpty()) {
        do {
            id = m_nextSessionId;
            m_nextSessionId = m_nextSessionId == INT_MAX ? 1 : m_nextSessionId + 1;
        } while (m_sessions.contains(id));
        session = new CenterSession(this, id, msg.requestId,
                                    {publisher->id(), publisher->name, publisher->peer()},
                                    {node->id(), node->name, node->peer()}, msg.entryServiceName,
                                    m_settings.setupTimeout * 1000);
        m_sessions.insert(id, session);
        if (session->start()) {
            ++m_metrics.setupsStarted;
            ++node->pendingSetups;
            return;
        }
        m_sessions.remove(id);
        delete session;
        reason = QStringLiteral("no relay port free");
    }
    ++m_metrics.sessionRequestsRefused;
    CenterLog::event("session-refused", {{"requester", node->name},
                                         {"publisher", msg.entryNodeName},
                                         {"service", msg.entryServiceName},
                                         {"request", str(msg.requestId)},
                                         {"reason", reason}});
    ConnectSessionResultMsg answer;
    answer.nodeName = node->name;
    answer.requestId = msg.requestId;
    answer.entryNodeName = msg.entryNodeName;
    answer.entryServiceName = msg.entryServiceName;
    answer.result = 0;
    node->send(ControlMessageCodec::build(answer));
}

// The three results share one layout; each must come from the node that session asked.
void CenterServer::onSessionResult(NodeConnection* node, const ControlFrameView& frame) {
    const PublicRelayResultMsg r = ControlMessageCodec::parsePublicRelayResult(frame);
    CenterSession* s = m_sessions.value(r.sessionID);
    const bool fromRequester = frame.type() == ConnectRelayResult;
    if (!s || s->finished() ||
        (fromRequester ? s->requester().id : s->publisher().id) != node->id()) {
        CenterLog::event("ignored", {{"node", node->name},
                                     {"type", controlMessageTypeName(frame.type())},
                                     {"session", str(r.sessionID)},
                                     {"reason", QStringLiteral("no such session of this node")}});
        return;
    }
    switch (frame.type()) {
    case PublicRelayResult:
        return s->onPublicRelayResult(r.result);
    case ConnectRelayResult:
        return s->onConnectRelayResult(r.result);
    default:
        return s->onPublicLocalResult(r.result);
    }
}

std::unique_ptr<RelayPort> CenterServer::openRelayPort(RelayPortListener* owner, int index,
                                                       const SocketAddress& expectedPeer) {
    auto port = std::make_unique<RelayPort>(owner, index, expectedPeer);
    int error = 0;
    quint16 p = 0;
    for (int tried = 0; tried < m_relayPorts.triesPerPick(); ++tried) {
        p = m_relayPorts.next(p);
        if (port->open(bindAddress(p), &error))
            return port;
        if (error != EADDRINUSE)
            break;
    }
    CenterLog::event("limit", {{"what", QStringLiteral("relay ports")},
                               {"error", QString::fromLocal8Bit(strerror(error))}});
    return nullptr;
}

void CenterServer::notifyOnRelayRefused(CenterSession*) {
    ++m_metrics.relayConnectionsRefused;
}

void CenterServer::notifyOnSetupDone(CenterSession* session) {
    if (NodeConnection* requester = m_nodes.value(session->requester().id))
        requester->pendingSetups = qMax(0, requester->pendingSetups - 1);
}

void CenterServer::notifyOnSessionEnd(CenterSession* session) {
    if (m_stopped)
        return; // stop() deletes what it aborted
    if (!session->failedStep().isEmpty()) {
        ++m_metrics.setupsFailed[session->failedStep()];
    } else {
        quint64 toPublisher = 0, toRequester = 0;
        session->bytesRelayed(&toPublisher, &toRequester);
        ++m_metrics.sessionsEnded;
        m_metrics.endedBytesToPublisher += toPublisher;
        m_metrics.endedBytesToRequester += toRequester;
    }
    m_sessions.remove(session->sessionID());
    session->deleteLater();
}

void CenterServer::markListsDirty(NodeConnection* only) {
    if (only)
        m_dirtyLists.append(only->id());
    else
        m_allListsDirty = true;
    if (!m_listTimer.isActive() && !m_stopped)
        m_listTimer.start();
}

void CenterServer::sendLists() {
    if (m_allListsDirty) {
        for (NodeConnection* node : std::as_const(m_byName))
            sendList(node);
    } else {
        for (quint64 id : std::as_const(m_dirtyLists)) {
            NodeConnection* node = m_nodes.value(id);
            if (node && node->registered)
                sendList(node);
        }
    }
    m_allListsDirty = false;
    m_dirtyLists.clear();
}

// Every service of every other node this node may reach, by node name; sent when it differs
// from what the node was last sent.
void CenterServer::sendList(NodeConnection* node) {
    ConnectServiceListMsg msg;
    int total = 0;
    for (auto it = m_byName.cbegin(); it != m_byName.cend(); ++it) {
        if (it.value() == node || !m_settings.access.allows(node->name, it.key()))
            continue;
        for (const QString& service : std::as_const(it.value()->services)) {
            ++total;
            if (msg.entries.size() < ConnectServiceListMsg::kMaxEntries)
                msg.entries.append({it.key(), service});
        }
    }
    const QByteArray frame = ControlMessageCodec::build(msg);
    const size_t hash = qHash(frame);
    if (node->listSent && hash == node->listHash)
        return;
    node->listSent = true;
    node->listHash = hash;
    node->send(frame);
    if (total > msg.entries.size())
        CenterLog::event("list-cut", {{"node", node->name},
                                      {"entries", str(msg.entries.size())},
                                      {"reachable", str(total)}});
    CenterLog::event("list-sent", {{"node", node->name}, {"entries", str(msg.entries.size())}});
}

void CenterServer::probeAll() {
    QByteArray stamp(kEchoStampLength, '\0');
    qToLittleEndian<qint64>(now(), stamp.data());
    const QByteArray probe = ControlMessageCodec::build(ProbeMsg{});
    const QByteArray echo = ControlMessageCodec::build(EchoMsg{stamp});
    for (NodeConnection* node : std::as_const(m_byName)) {
        node->send(probe);
        node->send(echo);
    }
}

void CenterServer::housekeeping() {
    const qint64 t = now();
    const qint64 probeTimeout = qint64(m_settings.probeTimeout) * 1000;
    const qint64 setupTimeout = qint64(m_settings.setupTimeout) * 1000;
    const QList<NodeConnection*> nodes = m_nodes.values();
    for (NodeConnection* node : nodes) {
        if (node->closed())
            continue;
        if (node->registered && node->nameProbeSentAt >= 0 &&
            t - node->nameProbeSentAt > kNameProbeTimeoutMs)
            dropNode(node, QStringLiteral("no answer to the probe for a claimed name"));
        else if (node->registered && t - node->lastAnswerAt > probeTimeout)
            dropNode(node, QStringLiteral("probe time-out"));
        else if (!node->registered && !node->awaitingName && t - node->connectedAt > setupTimeout)
            dropNode(node, QStringLiteral("not registered in time"));
    }
}
