// The Center's registry of node connections: who is connected, which names are registered and
// to whom, the name-claim probe, every node's list of reachable services, and liveness.
// Owns every node connection it was given (it deletes them later, never inside one of their
// notifications); does not own its listener, the settings' copy aside, or the metrics.
//
// Contract:
// - Frames arrive a batch at a time from the connections (notifyOnNodeFrames). Registration,
//   probe answers and echo replies are handled here; session frames of registered nodes go to
//   the listener; a malformed frame drops its node and the rest of its batch.
// - A connection that leaves (lost, dropped, or timed out) leaves every table at once, hands
//   its name to the first claimant waiting for it, and is then reported to the listener.
// - Liveness is kept as one deadline per connection in a map ordered by time: a connection not
//   registered within the set-up time-out, a registered node silent for the probe time-out,
//   and a holder that does not answer a name probe in kNameProbeTimeoutMs are dropped. Only
//   the deadlines that are due are looked at; a deadline may be early (a probe answer does not
//   move it), never late.
// - Service lists: a change of one node's services rebuilds only the lists it can alter (see
//   ServiceListIndex), each at most once per kListIntervalMs while changes keep coming; a list
//   equal to the one last sent is not sent again.
// - TLS: a node that registers over TLS must have presented a certificate whose common name is
//   exactly its name; a name once registered over TLS can from then on (for the registry's
//   lifetime) be claimed only over TLS, with a certificate for it.
#pragma once

#include "center/CenterMetrics.h"
#include "center/CenterSettings.h"
#include "center/NodeConnectionListener.h"
#include "center/ServiceListIndex.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QTimer>

#include <functional>
#include <map>
#include <set>

class ControlFrameView;
class NodeConnection;
class NodeRegistryCluster;
class NodeRegistryListener;

class NodeRegistry : public NodeConnectionListener {
public:
    // A connection must deliver its first whole frame this soon, or it goes (the set-up time-out
    // still bounds the rest of its registration).
    static constexpr int kFirstFrameMs = 5000;
    // A claimant waits this long for the holder of its name to answer a probe.
    static constexpr int kNameProbeTimeoutMs = 5000;
    // Coalesces the list updates of many registrations into one round.
    static constexpr int kListDelayMs = 20;
    // A node is sent at most one list per interval: the first change goes out at once, later
    // ones are merged into one list when the interval has passed.
    static constexpr int kListIntervalMs = 1000;

    // Milliseconds on a monotonic clock; the default is the process's own.
    using Clock = std::function<qint64()>;

    NodeRegistry(const CenterSettings& settings, CenterMetrics& metrics,
                 NodeRegistryListener* listener, Clock clock = {});
    ~NodeRegistry() override;
    NodeRegistry(const NodeRegistry&) = delete;
    NodeRegistry& operator=(const NodeRegistry&) = delete;

    // Starts probing the registered nodes every PROBEINTERVAL.
    void start();
    // Takes reloaded settings at once: probe interval and time-outs apply to every connection
    // from now, a registered node whose NODES entry no longer allows its address is dropped,
    // and when ACCESS changed every node's list is built again (and sent where it differs).
    void applySettings(const CenterSettings& settings);
    // Closes and deletes every connection without reporting any; nothing runs afterwards.
    void stop();

    // Takes an accepted connection (created with this registry as its listener); it must
    // register within the set-up time-out.
    void adopt(NodeConnection* node);
    // Queues `frame` for the connection `nodeId`; nothing when it is gone or closed.
    void sendTo(quint64 nodeId, const QByteArray& frame);

    // Connections not registered yet from the address of `peer` (any port).
    int unregisteredFrom(const SocketAddress& peer) const;
    // Makes room for a newcomer: drops the oldest connection not registered yet (of the
    // address of `from` when given, else of any address). False when there is none.
    bool dropOldestUnregistered(const SocketAddress* from = nullptr);

    // The node registered under `name`, or null.
    NodeConnection* registered(const QString& name) const { return m_byName.value(name); }
    int registeredCount() const { return int(m_byName.size()); }
    int connectionCount() const { return int(m_nodes.size()); }
    // Registered nodes, ordered by name.
    QList<const NodeConnection*> registeredNodes() const;

    // The earliest liveness deadline (clock ms), or -1 when none is set.
    qint64 nextDeadline() const;
    // Drops every connection whose deadline has passed by the clock and sets the next ones;
    // the timer calls it, and tests with their own clock.
    void expireDue();
    // Builds and sends the lists that are due by the clock; the timer calls it, and tests with
    // their own clock.
    void sendLists();

    // Cluster: names are claimed through `cluster` (null: this Center alone), and the lists
    // show the nodes other Centers hold beside the nodes here.
    void setCluster(NodeRegistryCluster* cluster) { m_cluster = cluster; }
    enum class Claim { Taken, HeldHere, Refused };
    // The cluster's outcome of claim(): the name is this connection's now, or held by another
    // connection of this Center (settled here, by a probe), or refused with `reason`.
    void claimSettled(quint64 nodeId, const QString& name, Claim outcome, const QString& reason);
    struct RemoteNode {
        QString center;
        QStringList services;
    };
    // A node another Center holds appeared or changed its services, or left.
    void setRemoteNode(const QString& name, const RemoteNode& node);
    void removeRemoteNode(const QString& name);
    const RemoteNode* remoteNode(const QString& name) const;
    int remoteCount() const { return int(m_remote.size()); }
    // Another Center claims `name`: `done(true)` when the node registered here under it answers
    // a probe within kNameProbeTimeoutMs, `done(false)` when there is none or it is dropped for
    // not answering (its name is then free).
    void probeForPeer(const QString& name, std::function<void(bool alive)> done);
    // Drops the node registered under `name` (the cluster gave its name to another Center's
    // node while this one could not say it held it).
    void dropNamed(const QString& name, const QString& reason);

    // NodeConnectionListener
    void notifyOnNodeFrames(NodeConnection* node, const QList<QByteArray>& frames) override;
    void notifyOnNodeLost(NodeConnection* node, const QString& reason) override;

private:
    using Deadlines = std::multimap<qint64, quint64>;

    bool validFrame(NodeConnection* node, const ControlFrameView& frame);
    void onFrame(NodeConnection* node, const QByteArray& raw);
    void onNodeRegister(NodeConnection* node, const ControlFrameView& frame);
    void admit(NodeConnection* node);
    void registerNode(NodeConnection* node);
    void claimName(NodeConnection* claimant, NodeConnection* holder);
    void startNameProbe(NodeConnection* holder);
    void refuse(NodeConnection* node, const QString& name, const QString& reason);
    void settleClaims(NodeConnection* holder, bool holderAlive);
    void onProbeAnswer(NodeConnection* node);
    void onEchoReply(NodeConnection* node, const ControlFrameView& frame);

    void dropNode(NodeConnection* node, const QString& reason);
    void leaveUnregistered(const NodeConnection* node);
    void forget(NodeConnection* node);

    // The moment one of the node's liveness rules fires, by its state now; -1 for none (a
    // newcomer waiting for the outcome of a name probe).
    qint64 dueAt(const NodeConnection* node) const;
    // Why the node is overdue at `t`; empty when it is not.
    QString overdue(const NodeConnection* node, qint64 t) const;
    // Sets the node's deadline from its state; called on every change that can bring it
    // nearer.
    void reschedule(NodeConnection* node);
    void unschedule(quint64 nodeId);
    void armDeadlineTimer();
    void maybeTrimAfterWave();

    // The node's own list is due now (it has just registered).
    void markListDirty(NodeConnection* node);
    // The services of `changed` changed: the lists that can show it are due, each once its
    // interval has passed.
    void markListsDirty(const NodeConnection* changed);
    void markListsDirty(const QString& name, quint64 exceptId);
    void scheduleList(quint64 nodeId, qint64 due);
    void unscheduleList(quint64 nodeId);
    void armListTimer();
    void sendList(NodeConnection* node, qint64 now);
    // One list as sendList walks it: its frame, where it was cut, the names it shows and the
    // services reachable (exact only where the walk was not stopped at the cut).
    struct BuiltList {
        QByteArray frame;
        size_t hash = 0;
        int entries = 0;
        bool full = false;
        QString cut;
        QSet<QString> names;
        qint64 total = 0;
        quint64 generation = 0; // of the shared list: the services it was built from
    };
    // The list of `node` (null: the list of every node's services, which is the list of each
    // node not in it, when no access rule applies).
    BuiltList buildList(const NodeConnection* node) const;
    void probeAll();

    CenterSettings m_settings;
    CenterMetrics& m_metrics;
    NodeRegistryListener* m_listener;
    Clock m_clock;
    bool m_stopped = false;
    QHash<quint64, NodeConnection*> m_nodes; // every open connection, by id
    QSet<QString> m_tlsNames;                // names registered over TLS since start
    NodeRegistryCluster* m_cluster = nullptr;
    QMap<QString, RemoteNode> m_remote; // nodes other Centers hold, ordered by name
    // Other Centers waiting for the outcome of a name probe, by the probed connection.
    QHash<quint64, QList<std::function<void(bool)>>> m_peerProbes;
    QMap<QString, NodeConnection*> m_byName; // registered nodes, ordered by name
    Deadlines m_deadlines;                   // deadline -> connection id
    QHash<quint64, Deadlines::iterator> m_deadlineOf;
    // Connections not registered yet, oldest first (ids grow with arrival), in all and by
    // source address.
    std::set<quint64> m_unregistered;
    QHash<QString, std::set<quint64>> m_unregisteredFrom;
    qint64 m_armedFor = -1; // the deadline the timer is set for
    // Every registered node's list is either recorded in the index (as last built) or due.
    ServiceListIndex m_listIndex;
    Deadlines m_listDue; // due time -> connection id
    QHash<quint64, Deadlines::iterator> m_listDueOf;
    qint64 m_listArmedFor = -1;       // the time the list timer is set for
    qint64 m_serviceCount = 0;        // services of every registered node
    quint64 m_servicesGeneration = 1; // changes with any registered node's services
    BuiltList m_sharedList;           // built once per generation, sent to many nodes alike
    QTimer m_listTimer;
    QTimer m_probeTimer;
    QTimer m_deadlineTimer;
    // Connections that make a wave worth giving memory back after.
    static constexpr int kTrimWave = 256;
    QTimer m_trimTimer;
    int m_peakSinceTrim = 0;
};
