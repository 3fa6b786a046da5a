// The Center: accepts agents' control connections, registers them under their node names,
// keeps every node's list of reachable services current, probes liveness, and sets sessions up
// between nodes over relay ports. Owns its listening socket, every node connection and every
// session; single-threaded on the event loop.
#pragma once

#include "center/CenterMetrics.h"
#include "center/CenterSessionListener.h"
#include "center/CenterSettings.h"
#include "center/NodeConnectionListener.h"
#include "center/RelayPortRange.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"
#include "platform/net/SocketAddress.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QTimer>

class ControlFrameView;
class NodeConnection;

class CenterServer : public ListenSocketListener,
                     public NodeConnectionListener,
                     public CenterSessionListener {
public:
    // A claimant waits this long for the holder of its name to answer a probe.
    static constexpr int kNameProbeTimeoutMs = 5000;
    // Coalesces the list updates of many registrations into one round.
    static constexpr int kListDelayMs = 20;

    explicit CenterServer(const CenterSettings& settings);
    ~CenterServer() override;

    // Listens on the control port. False with *error set when it cannot.
    bool start(QString* error);
    // Closes every session, connection and port (with log lines); the server can be deleted.
    void stop();

    quint16 port() const { return m_port; }
    int registeredCount() const { return int(m_byName.size()); }
    int connectionCount() const { return int(m_nodes.size()); }
    int sessionCount() const { return int(m_sessions.size()); }
    int relayingCount() const;

    // For the status port: registered nodes by name, sessions not yet ended by sessionID, and
    // the counters of what has happened since start.
    QList<const NodeConnection*> registeredNodes() const;
    QList<const CenterSession*> sessions() const;
    const CenterMetrics& metrics() const { return m_metrics; }

private:
    // Listening socket.
    void notifyOnAcceptReady(ListenSocket* socket) override;

    // Node connections.
    void notifyOnNodeFrames(NodeConnection* node, const QList<QByteArray>& frames) override;
    void notifyOnNodeLost(NodeConnection* node, const QString& reason) override;

    // Sessions.
    void sendToNode(quint64 nodeId, const QByteArray& frame) override;
    std::unique_ptr<RelayPort> openRelayPort(RelayPortListener* owner, int index,
                                             const SocketAddress& expectedPeer) override;
    void notifyOnRelayRefused(CenterSession* session) override;
    void notifyOnSetupDone(CenterSession* session) override;
    void notifyOnSessionEnd(CenterSession* session) override;

    static qint64 now();
    SocketAddress bindAddress(quint16 port) const;
    bool validFrame(NodeConnection* node, const ControlFrameView& frame);
    void onNodeFrame(NodeConnection* node, const QByteArray& raw);

    void onNodeRegister(NodeConnection* node, const ControlFrameView& frame);
    void admit(NodeConnection* node);
    void registerNode(NodeConnection* node);
    void claimName(NodeConnection* claimant, NodeConnection* holder);
    void refuse(NodeConnection* node, const QString& name, const QString& reason);
    void settleClaims(NodeConnection* holder, bool holderAlive);
    void onProbeAnswer(NodeConnection* node);
    void onEchoReply(NodeConnection* node, const ControlFrameView& frame);
    void onConnectSessionRequest(NodeConnection* node, const ControlFrameView& frame);
    void onSessionResult(NodeConnection* node, const ControlFrameView& frame);

    void dropNode(NodeConnection* node, const QString& reason);
    void forget(NodeConnection* node);
    void markListsDirty(NodeConnection* only);
    void sendLists();
    void sendList(NodeConnection* node);
    void probeAll();
    void housekeeping();

    CenterSettings m_settings;
    CenterMetrics m_metrics;
    ListenSocket m_listener;
    quint16 m_port = 0;
    bool m_stopped = false;
    quint64 m_nextNodeId = 1;
    qint32 m_nextSessionId = 1;
    RelayPortRange m_relayPorts;
    QHash<quint64, NodeConnection*> m_nodes;  // every open connection, by id
    QMap<QString, NodeConnection*> m_byName;  // registered nodes, ordered by name
    QHash<qint32, CenterSession*> m_sessions; // sessions not yet ended, by sessionID
    QList<quint64> m_dirtyLists;              // nodes whose own list must be sent
    bool m_allListsDirty = false;
    QTimer m_listTimer;
    QTimer m_probeTimer;
    QTimer m_housekeepingTimer;
};
