// Session broker: the decision on a request, session ids and relay ports, and the books of the
// set-ups in progress by node.
#include "center/SessionBroker.h"

#include "center/CenterLog.h"
#include "center/RelayPort.h"
#include "center/SessionBrokerListener.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"

#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

// Decides on session requests from local nodes and other Centers and runs each accepted one as a
// CenterSession, which calls back here for relay ports, frames and its end. request(),
// requestRemote() and remoteRequest() meet in startSession(), which files the session by sessionID
// and, once it has started, by node. notifyOnSetupDone() and notifyOnSessionEnd() take it out of
// those books again. The relay port range is fixed at construction, while the bind address is
// asked of m_settings for each port tried.
SessionBroker::SessionBroker(const CenterSettings& settings, CenterMetrics& metrics,
                             SessionBrokerListener* listener)
    : m_settings(settings), m_metrics(metrics), m_listener(listener),
      m_relayPorts(
          RelayPortRange(settings.relayPortFirst, settings.relayPortLast),
          [this](quint16 port) { return m_settings.bindAddress(port); }, kIdleRelayPorts) {}

// The sessions are deleted here, before the members go, because their relay ports were given a
// pointer to m_relayPorts.
SessionBroker::~SessionBroker() {
    stop();
}

void SessionBroker::stop() {
    if (m_stopped)
        return;
    // Set before any abort, so that notifyOnSessionEnd() returns early and neither changes
    // m_sessions nor schedules a second deletion of a session that is deleted below.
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

// QHash has no fixed order, so the ids are sorted to give callers a stable list.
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
        // The counter moves on even past an id in use, so an id that has just ended is not handed
        // out again until the counter comes round. INT_MAX is tested before adding, since adding 1
        // to it would overflow.
        m_nextSessionId = m_nextSessionId == INT_MAX ? 1 : m_nextSessionId + 1;
    } while (m_sessions.contains(id));
    return id;
}

// The first check that fails gives the reason, and the null check on publisher must stay ahead of
// those that read it. The limit counts set-ups already in progress: with maxPending 3, a requester
// that has three is refused the fourth.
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
    // An empty reason means accepted so far. startSession() can still fill it, so both kinds of
    // failure end in the same refuse().
    if (reason.isEmpty())
        reason = startSession(*publisher, requester, msg.requestId, msg.entryServiceName);
    if (!reason.isEmpty())
        refuse(requester, msg, reason);
}

// Shared by the local and cross-Center requests. The callers have done the checks; here the only
// failure is a session that does not start, and then everything entered for it is taken back.
QString SessionBroker::startSession(const Party& publisher, const Party& requester,
                                    qint32 requestId, const QString& service) {
    const qint32 id = nextSessionId();
    auto* session = new CenterSession(this, id, requestId, publisher, requester, service,
                                      m_settings.setupTimeout * 1000);
    // Filed before start(), so that a lookup by sessionID or by remote key made while it runs
    // already finds the session.
    m_sessions.insert(id, session);
    if (requester.remote())
        m_byRemote.insert(remoteKey(requester.center, requester.remoteSession), id);
    if (session->start()) {
        ++m_metrics.setupsStarted;
        // Indexed only after a successful start, so the failure path below has no per-node entries
        // or pending count to undo.
        indexSetup(session);
        return {};
    }
    m_sessions.remove(id);
    if (requester.remote())
        m_byRemote.remove(remoteKey(requester.center, requester.remoteSession));
    delete session;
    return QStringLiteral("no relay port free");
}

// The number holds no newline, so the last one in the key always marks where the name ends.
// Without a separator, Center "a1" with session 2 and Center "a" with session 12 would both give
// "a12".
QString SessionBroker::remoteKey(const QString& center, qint32 sessionID) {
    return center + u'\n' + QString::number(sessionID);
}

// The counterpart of request() for a publisher on another Center. The caller has already found
// that Center, so there is no check for an unknown node, and the requester is a local node that
// refuse() can answer.
void SessionBroker::requestRemote(const Party& requester, const ConnectSessionRequestMsg& msg,
                                  const QString& center, const QStringList& services) {
    QString reason;
    if (!services.contains(msg.entryServiceName))
        reason = QStringLiteral("unknown service");
    else if (!m_settings.access.allows(requester.name, msg.entryNodeName))
        reason = QStringLiteral("access denied");
    else if (pendingSetups(requester.id) >= m_settings.maxPending)
        reason = QStringLiteral("pending set-up limit reached");
    if (reason.isEmpty()) {
        // Only the name and the Center are filled in; frames for this publisher go to its Center
        // through sendToPeer(), not to a node connection.
        Party publisher;
        publisher.name = msg.entryNodeName;
        publisher.center = center;
        reason = startSession(publisher, requester, msg.requestId, msg.entryServiceName);
    }
    if (!reason.isEmpty())
        refuse(requester, msg, reason);
}

// The receiving end of another Center's "open". The requester has no connection here, so a refusal
// goes to its Center, under the sessionID that Center uses, instead of through refuse().
void SessionBroker::remoteRequest(const Party& requester, const QString& publisherName,
                                  const QString& service, const Party* publisher,
                                  const QStringList& publisherServices) {
    QString reason;
    if (!publisher)
        reason = QStringLiteral("unknown node");
    else if (!publisherServices.contains(service))
        reason = QStringLiteral("unknown service");
    else if (!m_settings.access.allows(requester.name, publisherName))
        reason = QStringLiteral("access denied");
    else if (m_byRemote.contains(remoteKey(requester.center, requester.remoteSession)))
        reason = QStringLiteral("session already known");
    // The request id is 0 because the requester's Center tells its sessions apart by
    // remoteSession. The duplicate check above keeps startSession() from overwriting the
    // m_byRemote entry of a live session.
    if (reason.isEmpty())
        reason = startSession(*publisher, requester, 0, service);
    if (reason.isEmpty())
        return;
    ++m_metrics.sessionRequestsRefused;
    CenterLog::peerEvent(requester.center, "session-refused",
                         {{"requester", requester.name},
                          {"center", requester.center},
                          {"publisher", publisherName},
                          {"service", service},
                          {"reason", reason}});
    m_listener->sendToPeer(requester.center, QJsonObject{{"op", "result"},
                                                         {"sid", requester.remoteSession},
                                                         {"result", 0},
                                                         {"why", reason}});
}

// Only a session of this Center whose publisher that Center holds.
CenterSession* SessionBroker::ownSession(const QString& center, qint32 sessionID) const {
    CenterSession* s = m_sessions.value(sessionID);
    // Comparing the Center keeps one peer from answering for a session whose publisher is held by
    // another, even if it names a sessionID in use here. The callers drop a null result without a
    // log line.
    if (!s || s->finished() || s->publisher().center != center)
        return nullptr;
    return s;
}

// Incoming: the publisher's Center has a port ready. The session gets the peer's address with its
// port replaced by the announced one. The overload that takes a CenterSession sends the same
// message the other way.
void SessionBroker::remoteOpened(const QString& center, qint32 sessionID, quint16 port,
                                 const QString& host, const SocketAddress& address,
                                 const TlsContext& client) {
    if (CenterSession* s = ownSession(center, sessionID)) {
        s->onRemoteOpened(host, address.withPort(port), client);
    }
}

void SessionBroker::remoteResult(const QString& center, qint32 sessionID, qint32 result,
                                 const QString& why) {
    if (CenterSession* s = ownSession(center, sessionID))
        s->onRemoteResult(result, why);
}

void SessionBroker::remoteCancel(const QString& center, qint32 remoteSession, const QString& why) {
    // The peer names the session by its own id, which m_byRemote turns into the local one. An
    // unknown key gives 0, which nextSessionId() never hands out, so the lookup below finds
    // nothing.
    const qint32 id = m_byRemote.value(remoteKey(center, remoteSession));
    CenterSession* s = m_sessions.value(id);
    if (s && !s->finished())
        s->onRemoteGone("remote-refused", QStringLiteral("Center %1: %2").arg(center, why));
}

// The ids are collected first, because onRemoteGone() can end a session and so remove it from
// m_sessions, which would upset a loop over that hash. Each id is looked up again for the same
// reason.
void SessionBroker::peerLost(const QString& center) {
    QList<qint32> ids;
    for (const CenterSession* s : std::as_const(m_sessions))
        if (!s->relaying() && !s->finished() &&
            (s->publisher().center == center || s->requester().center == center))
            ids.append(s->sessionID());
    std::sort(ids.begin(), ids.end());
    for (qint32 id : std::as_const(ids))
        if (CenterSession* s = m_sessions.value(id))
            s->onRemoteGone("peer-lost", QStringLiteral("link to Center %1 lost").arg(center));
}

int SessionBroker::remoteCount() const {
    int n = 0;
    // The two tests are joined before adding, so a session counts once even with both parties
    // remote.
    for (const CenterSession* s : m_sessions)
        n += s->publisher().remote() || s->requester().remote();
    return n;
}

// Sent by the requester's side. The "sid" is this Center's own sessionID, which the other Center
// keeps as remoteSession and returns in its "opened" and "result" messages.
void SessionBroker::remoteOpen(CenterSession* session) {
    m_listener->sendToPeer(session->publisher().center,
                           QJsonObject{{"op", "open"},
                                       {"sid", session->sessionID()},
                                       {"requester", session->requester().name},
                                       {"publisher", session->publisher().name},
                                       {"service", session->service()}});
}

// Sent by the publisher's side, so "sid" is the requester's Center's number, not the local
// sessionID; that Center looks it up in its own m_sessions.
void SessionBroker::remoteOpened(CenterSession* session, quint16 port) {
    m_listener->sendToPeer(session->requester().center,
                           QJsonObject{{"op", "opened"},
                                       {"sid", session->requester().remoteSession},
                                       {"port", int(port)}});
}

void SessionBroker::remoteResult(CenterSession* session, qint32 result, const QString& why) {
    m_listener->sendToPeer(session->requester().center,
                           QJsonObject{{"op", "result"},
                                       {"sid", session->requester().remoteSession},
                                       {"result", result},
                                       {"why", why}});
}

// Goes from the requester's side to the publisher's, so it carries the local sessionID, as "open"
// did. The other end finds its session by it in remoteCancel().
void SessionBroker::remoteCancel(CenterSession* session, const QString& why) {
    m_listener->sendToPeer(
        session->publisher().center,
        QJsonObject{{"op", "cancel"}, {"sid", session->sessionID()}, {"why", why}});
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
    // The request id and both entry names are copied back, so the requester can match the answer
    // to its request. No session exists at this point, and result 0 means refused.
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
    // Only ConnectRelayResult is expected from the requester; the other types must come from the
    // publisher. A publisher that sends a ConnectRelayResult is therefore ignored, unless it is
    // the requester too.
    const bool fromRequester = type == ConnectRelayResult;
    if (!s || s->finished() || (fromRequester ? s->requester().id : s->publisher().id) != from) {
        CenterLog::peerEvent(fromName, "ignored",
                             {{"node", fromName},
                              {"type", controlMessageTypeName(type)},
                              {"session", QString::number(sessionID)},
                              {"reason", QStringLiteral("no such session of this node")}});
        return;
    }
    // The default branch takes PublicLocalResult, and any other type passed in would be handled as
    // one, so callers must pass only the three result types.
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
    // Drops whatever the sessions did not take off themselves, so no set-up or pending count
    // outlives the node's connection.
    m_setupsOf.remove(nodeId);
    m_pendingOf.remove(nodeId);
}

// Parties on another Center have no connection here (id 0) and are not indexed.
void SessionBroker::indexSetup(CenterSession* session) {
    // A set-up is entered under both of its nodes but counts as pending only for the requester,
    // whose limit it uses up. If one node is both, the set holds the id once.
    if (session->publisher().id)
        m_setupsOf[session->publisher().id].insert(session->sessionID());
    if (session->requester().id) {
        m_setupsOf[session->requester().id].insert(session->sessionID());
        ++m_pendingOf[session->requester().id];
    }
}

// May run twice for one session, when its set-up is done and when it ends. The second call finds
// no id to remove and changes nothing, so a requester with two set-ups pending goes to 1 and stays
// there.
void SessionBroker::unindexSetup(CenterSession* session) {
    const qint32 id = session->sessionID();
    const quint64 requester = session->requester().id;
    // If one node is both publisher and requester, the first pass removes the id and lowers the
    // count, and the second stops at the failed remove. A remote party's id 0 is not in the index
    // and is skipped.
    for (quint64 node : {session->publisher().id, requester}) {
        const auto it = m_setupsOf.find(node);
        if (it == m_setupsOf.end() || !it->remove(id))
            continue;
        // Empty sets and zero counts are erased, so the hashes hold only nodes with set-ups in
        // progress. The iterator must not be used after this.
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

// The port is given the pool so that it can take its socket there and hand it back. A null return
// tells the session that no port could be opened, and the system's error goes to the log.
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

// The last call for a session outside stop(). It clears the books again because a set-up can end
// without having reached relaying, then counts the session either as a failure under its step or
// as ended with its bytes.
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
    // The key must go with the session; otherwise a later request from that Center with the same
    // number would be refused as already known.
    if (session->requester().remote())
        m_byRemote.remove(
            remoteKey(session->requester().center, session->requester().remoteSession));
    // Deleted later because the session is the caller here and its own code still runs after this
    // returns.
    session->deleteLater();
}
