// Session broker: the decision on a request, session ids and relay ports, and the books of the
// set-ups in progress by node.
#include "center/SessionBroker.h"

#include "center/CenterLog.h"
#include "center/RelayPort.h"
#include "center/SessionBrokerListener.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

SessionBroker::SessionBroker(const CenterSettings& settings, CenterMetrics& metrics,
                             SessionBrokerListener* listener)
    : m_settings(settings), m_metrics(metrics), m_listener(listener),
      m_relayPorts(
          RelayPortRange(settings.relayPortFirst, settings.relayPortLast),
          [this](quint16 port) { return m_settings.bindAddress(port); }, kIdleRelayPorts) {}

SessionBroker::~SessionBroker() {
    stop();
}

void SessionBroker::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    const QList<CenterSession*> sessions = m_sessions.values();
    for (CenterSession* s : sessions)
        s->abort();
    qDeleteAll(sessions);
    m_sessions.clear();
    m_setupsOf.clear();
    m_pendingOf.clear();
}

int SessionBroker::relayingCount() const {
    int n = 0;
    for (const CenterSession* s : m_sessions)
        n += s->relaying() ? 1 : 0;
    return n;
}

QList<const CenterSession*> SessionBroker::sessions() const {
    QList<qint32> ids = m_sessions.keys();
    std::sort(ids.begin(), ids.end());
    QList<const CenterSession*> sessions;
    sessions.reserve(ids.size());
    for (qint32 id : std::as_const(ids))
        sessions.append(m_sessions.value(id));
    return sessions;
}

// The next sessionID not in use, from 1 up to INT_MAX and round again.
qint32 SessionBroker::nextSessionId() {
    qint32 id = 0;
    do {
        id = m_nextSessionId;
        m_nextSessionId = m_nextSessionId == INT_MAX ? 1 : m_nextSessionId + 1;
    } while (m_sessions.contains(id));
    return id;
}

void SessionBroker::request(const Party& requester, const ConnectSessionRequestMsg& msg,
                            const Party* publisher, const QStringList& publisherServices) {
    QString reason;
    if (!publisher)
        reason = QStringLiteral("unknown node");
    else if (!publisherServices.contains(msg.entryServiceName))
        reason = QStringLiteral("unknown service");
    else if (!m_settings.access.allows(requester.name, publisher->name))
        reason = QStringLiteral("access denied");
    else if (pendingSetups(requester.id) >= m_settings.maxPending) {
        reason = QStringLiteral("pending set-up limit reached");
        CenterLog::event("limit", {{"what", QStringLiteral("pending set-ups")},
                                   {"node", requester.name},
                                   {"max_pending", QString::number(m_settings.maxPending)}});
    }
    if (reason.isEmpty()) {
        const qint32 id = nextSessionId();
        auto* session = new CenterSession(this, id, msg.requestId, *publisher, requester,
                                          msg.entryServiceName, m_settings.setupTimeout * 1000);
        m_sessions.insert(id, session);
        if (session->start()) {
            ++m_metrics.setupsStarted;
            indexSetup(session);
            return;
        }
        m_sessions.remove(id);
        delete session;
        reason = QStringLiteral("no relay port free");
    }
    refuse(requester, msg, reason);
}

void SessionBroker::refuse(const Party& requester, const ConnectSessionRequestMsg& msg,
                           const QString& reason) {
    ++m_metrics.sessionRequestsRefused;
    CenterLog::peerEvent(requester.name, "session-refused",
                         {{"requester", requester.name},
                          {"publisher", msg.entryNodeName},
                          {"service", msg.entryServiceName},
                          {"request", QString::number(msg.requestId)},
                          {"reason", reason}});
    ConnectSessionResultMsg answer;
    answer.nodeName = requester.name;
    answer.requestId = msg.requestId;
    answer.entryNodeName = msg.entryNodeName;
    answer.entryServiceName = msg.entryServiceName;
    answer.result = 0;
    m_listener->sendToNode(requester.id, ControlMessageCodec::build(answer));
}

// Each result must come from the node that session asked for it.
void SessionBroker::result(quint64 from, const QString& fromName, quint32 type, qint32 sessionID,
                           qint32 result) {
    CenterSession* s = m_sessions.value(sessionID);
    const bool fromRequester = type == ConnectRelayResult;
    if (!s || s->finished() || (fromRequester ? s->requester().id : s->publisher().id) != from) {
        CenterLog::peerEvent(fromName, "ignored",
                             {{"node", fromName},
                              {"type", controlMessageTypeName(type)},
                              {"session", QString::number(sessionID)},
                              {"reason", QStringLiteral("no such session of this node")}});
        return;
    }
    switch (type) {
    case PublicRelayResult:
        return s->onPublicRelayResult(result);
    case ConnectRelayResult:
        return s->onConnectRelayResult(result);
    default:
        return s->onPublicLocalResult(result);
    }
}

// Only the node's own set-ups are touched; each failure takes it off the index (a copy is
// walked), in sessionID order.
void SessionBroker::nodeLeft(quint64 nodeId) {
    QList<qint32> ids = m_setupsOf.value(nodeId).values();
    std::sort(ids.begin(), ids.end());
    for (qint32 id : std::as_const(ids)) {
        if (CenterSession* s = m_sessions.value(id))
            s->onNodeLeft(nodeId);
    }
    m_setupsOf.remove(nodeId);
    m_pendingOf.remove(nodeId);
}

void SessionBroker::indexSetup(CenterSession* session) {
    m_setupsOf[session->publisher().id].insert(session->sessionID());
    m_setupsOf[session->requester().id].insert(session->sessionID());
    ++m_pendingOf[session->requester().id];
}

void SessionBroker::unindexSetup(CenterSession* session) {
    const qint32 id = session->sessionID();
    const quint64 requester = session->requester().id;
    for (quint64 node : {session->publisher().id, requester}) {
        const auto it = m_setupsOf.find(node);
        if (it == m_setupsOf.end() || !it->remove(id))
            continue;
        if (it->isEmpty())
            m_setupsOf.erase(it);
        if (node != requester)
            continue;
        const auto pending = m_pendingOf.find(requester);
        if (pending != m_pendingOf.end() && --*pending <= 0)
            m_pendingOf.erase(pending);
    }
}

void SessionBroker::sendToNode(quint64 nodeId, const QByteArray& frame) {
    m_listener->sendToNode(nodeId, frame);
}

std::unique_ptr<RelayPort> SessionBroker::openRelayPort(RelayPortListener* owner, int index,
                                                        const SocketAddress& expectedPeer) {
    auto port = std::make_unique<RelayPort>(owner, index, expectedPeer, &m_relayPorts);
    int error = 0;
    if (port->open(&error))
        return port;
    CenterLog::event("limit", {{"what", QStringLiteral("relay ports")},
                               {"error", QString::fromLocal8Bit(strerror(error))}});
    return nullptr;
}

void SessionBroker::notifyOnRelayRefused(CenterSession*) {
    ++m_metrics.relayConnectionsRefused;
}

// Relaying or failed, it is no longer pending for its requester.
void SessionBroker::notifyOnSetupDone(CenterSession* session) {
    unindexSetup(session);
}

void SessionBroker::notifyOnSessionEnd(CenterSession* session) {
    if (m_stopped)
        return; // stop() deletes what it aborted
    unindexSetup(session);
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
