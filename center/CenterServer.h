// The Center: accepts agents' control connections on its port and wires the node registry
// (registration, names, service lists, liveness) to the session broker (set-ups, relay ports,
// linked legs). Owns the listening socket, the registry and the broker, and through them every
// node connection and every session; single-threaded on the event loop.
#pragma once

#include "center/CenterCluster.h"
#include "center/CenterMetrics.h"
#include "center/CenterSettings.h"
#include "center/CenterTls.h"
#include "center/NodeRegistry.h"
#include "center/NodeRegistryListener.h"
#include "center/SessionBroker.h"
#include "center/SessionBrokerListener.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"

#include <QList>

#include <memory>

class CenterSession;
class NodeConnection;

class CenterServer : public ListenSocketListener,
                     public NodeRegistryListener,
                     public SessionBrokerListener {
public:
    explicit CenterServer(const CenterSettings& settings);
    ~CenterServer() override;
    CenterServer(const CenterServer&) = delete;
    CenterServer& operator=(const CenterServer&) = delete;

    // Listens on the control port. False with *error set when it cannot.
    bool start(QString* error);
    // Closes every session, connection and port (with log lines); the server can be deleted.
    void stop();
    // Takes settings read again while running: ACCESS, NODES, limits and time-outs apply at
    // once (sessions already relaying go on); the ports keep what they listen on. Logs one
    // line naming what changed, and what would need a restart.
    void reload(const CenterSettings& settings);
    const CenterSettings& settings() const { return m_settings; }

    quint16 port() const { return m_port; }
    int registeredCount() const { return m_registry.registeredCount(); }
    int connectionCount() const { return m_registry.connectionCount(); }
    int sessionCount() const { return m_broker.sessionCount(); }
    int relayingCount() const { return m_broker.relayingCount(); }

    // For the status port: registered nodes by name, sessions not yet ended by sessionID, and
    // the counters of what has happened since start.
    QList<const NodeConnection*> registeredNodes() const { return m_registry.registeredNodes(); }
    QList<const CenterSession*> sessions() const { return m_broker.sessions(); }
    const CenterMetrics& counters() const { return m_metrics; }
    // TLS is on (section "TLS"); null when off. Its reload() reads every file again.
    CenterTls* tls() const { return m_tls.get(); }
    // The cluster this Center is part of (section "CLUSTER"); null when alone.
    const CenterCluster* cluster() const { return m_cluster.get(); }
    int remoteSessionCount() const { return m_broker.remoteCount(); }

private:
    // ListenSocketListener
    void notifyOnAcceptReady(ListenSocket* socket) override;

    // NodeRegistryListener
    void notifyOnSessionRequest(NodeConnection* requester,
                                const ConnectSessionRequestMsg& msg) override;
    void notifyOnSessionResult(NodeConnection* node, quint32 type,
                               const PublicRelayResultMsg& result) override;
    void notifyOnNodeLeft(quint64 nodeId) override;

    // SessionBrokerListener
    void sendToNode(quint64 nodeId, const QByteArray& frame) override;
    void sendToPeer(const QString& center, const QJsonObject& message) override;

    CenterSettings m_settings;
    CenterMetrics m_metrics;
    NodeRegistry m_registry;
    SessionBroker m_broker;
    ListenSocket m_listener;
    std::unique_ptr<CenterTls> m_tls;
    std::unique_ptr<CenterCluster> m_cluster; // after the registry and broker it points to
    quint16 m_port = 0;
    bool m_stopped = false;
    quint64 m_nextNodeId = 1;
};
