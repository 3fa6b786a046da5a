// The Center's session broker: decides on session requests, sets sessions up over relay
// ports, and keeps the books of the sessions that have not ended yet.
// Owns every session (it deletes them later, never inside one of their notifications); does
// not own its listener or the metrics.
//
// Contract:
// - A request is refused at once (ConnectSessionResult 0 to the requester, one log line) for
//   an unknown publisher or service, an ACCESS rule, the requester's MAXPENDING set-ups still
//   in progress, or no free relay port; otherwise a session starts with two relay ports taken
//   round the RELAYPORTS range (or ephemeral ports).
// - A result counts only for a session in set-up and only from the node that session asked;
//   anything else is logged and ignored.
// - Set-ups are indexed by the nodes in them: a node that leaves fails its own set-ups and
//   touches no other session. Sessions already relaying go on without it.
// - Every frame leaves through the listener, by connection id.
#pragma once

#include "center/CenterMetrics.h"
#include "center/CenterSession.h"
#include "center/CenterSessionListener.h"
#include "center/CenterSettings.h"
#include "center/RelayPortPool.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

class SessionBrokerListener;
class TlsContext;
struct ConnectSessionRequestMsg;

class SessionBroker : public CenterSessionListener {
public:
    // Relay ports kept listening between sessions: enough for the set-ups of a busy moment.
    static constexpr int kIdleRelayPorts = 128;

    using Party = CenterSession::Party;

    // `settings` must outlive the broker; their relay port range is read once, here.
    SessionBroker(const CenterSettings& settings, CenterMetrics& metrics,
                  SessionBrokerListener* listener);
    ~SessionBroker() override;
    SessionBroker(const SessionBroker&) = delete;
    SessionBroker& operator=(const SessionBroker&) = delete;

    // Ends every session (with its log line) and deletes it; nothing runs afterwards.
    void stop();

    // `requester` asks for msg.entryServiceName of msg.entryNodeName. `publisher` is the node
    // registered under that name (null: none), publishing `publisherServices`.
    void request(const Party& requester, const ConnectSessionRequestMsg& msg,
                 const Party* publisher, const QStringList& publisherServices);
    // ConnectRelayResult, PublicRelayResult or PublicLocalResult (`type`) for `sessionID` from
    // the node `from` (named `fromName`, for the log).
    void result(quint64 from, const QString& fromName, quint32 type, qint32 sessionID,
                qint32 result);
    // The node's connection is gone: its set-ups fail.
    void nodeLeft(quint64 nodeId);

    // Sessions across Centers (see CenterSession). `requester` asks for a service of a node
    // that Center `center` holds, publishing `services`.
    void requestRemote(const Party& requester, const ConnectSessionRequestMsg& msg,
                       const QString& center, const QStringList& services);
    // Another Center asks for `service` of `publisherName` for its node `requester` (remote:
    // its center, the sessionID it uses, the address its legs come from, the cluster's TLS).
    // `publisher` is the node registered here under that name (null: none). Answered through
    // the listener either way.
    void remoteRequest(const Party& requester, const QString& publisherName, const QString& service,
                       const Party* publisher, const QStringList& publisherServices);
    // Answers from the publisher's Center `center` about this Center's session `sessionID`.
    void remoteOpened(const QString& center, qint32 sessionID, quint16 port, const QString& host,
                      const SocketAddress& address, const TlsContext& client);
    void remoteResult(const QString& center, qint32 sessionID, qint32 result, const QString& why);
    // The requester's Center `center` gave up its session `remoteSession`.
    void remoteCancel(const QString& center, qint32 remoteSession, const QString& why);
    // The link to `center` is gone: set-ups with it fail; relaying sessions go on on their legs.
    void peerLost(const QString& center);
    // Sessions in progress or relaying with a node of another Center.
    int remoteCount() const;

    int sessionCount() const { return int(m_sessions.size()); }
    int relayingCount() const;
    // Set-ups `nodeId` requested that are not relaying yet.
    int pendingSetups(quint64 nodeId) const { return m_pendingOf.value(nodeId); }
    // Set-ups `nodeId` is in, on either side.
    int setupsOf(quint64 nodeId) const { return int(m_setupsOf.value(nodeId).size()); }
    // Sessions not yet ended, by sessionID.
    QList<const CenterSession*> sessions() const;

    // CenterSessionListener
    void sendToNode(quint64 nodeId, const QByteArray& frame) override;
    std::unique_ptr<RelayPort> openRelayPort(RelayPortListener* owner, int index,
                                             const SocketAddress& expectedPeer) override;
    void notifyOnRelayRefused(CenterSession* session) override;
    void notifyOnSetupDone(CenterSession* session) override;
    void notifyOnSessionEnd(CenterSession* session) override;
    void remoteOpen(CenterSession* session) override;
    void remoteOpened(CenterSession* session, quint16 port) override;
    void remoteResult(CenterSession* session, qint32 result, const QString& why) override;
    void remoteCancel(CenterSession* session, const QString& why) override;

private:
    qint32 nextSessionId();
    void refuse(const Party& requester, const ConnectSessionRequestMsg& msg, const QString& reason);
    // Creates and starts a session; the reason it could not, or empty.
    QString startSession(const Party& publisher, const Party& requester, qint32 requestId,
                         const QString& service);
    CenterSession* ownSession(const QString& center, qint32 sessionID) const;
    static QString remoteKey(const QString& center, qint32 sessionID);
    void indexSetup(CenterSession* session);
    void unindexSetup(CenterSession* session);

    const CenterSettings& m_settings; // the owner's: a reload applies here at once
    CenterMetrics& m_metrics;
    SessionBrokerListener* m_listener;
    bool m_stopped = false;
    qint32 m_nextSessionId = 1;
    RelayPortPool m_relayPorts;               // declared after m_settings, which it binds with
    QHash<qint32, CenterSession*> m_sessions; // sessions not yet ended, by sessionID
    QHash<quint64, QSet<qint32>> m_setupsOf;  // set-ups in progress, by each of their nodes
    QHash<quint64, int> m_pendingOf;          // set-ups in progress, by requester
    // Sessions whose requester is on another Center, by that Center and its sessionID.
    QHash<QString, qint32> m_byRemote;
};
