// Node registry: registration with the name-claim probe, service lists, probes and the
// liveness deadlines.
#include "center/NodeRegistry.h"

#include "center/CenterLog.h"
#include "center/NodeConnection.h"
#include "center/NodeRegistryCluster.h"
#include "center/NodeRegistryListener.h"
#include "platform/base/Trace.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <malloc.h>
#include <utility>

namespace {
// Holds the Center's connections from adopt() until they leave, decides which of them gets a node
// name, and sends registered nodes the services they may reach. Frames pass from
// notifyOnNodeFrames() to onFrame(); a NodeRegister goes on to admit(), which registers, refuses,
// or makes the node wait for a probe of the name's holder or for the cluster. Leaving goes through
// forget(), except in stop(). Deadlines and due lists each live in a time-ordered map plus a
// per-id map of iterators into it: the two must change together. Single-shot timers are armed for
// the earliest entry.
constexpr qsizetype kEchoStampLength = 8;

// The shortest body each inbound type needs for its fields; shorter frames are malformed.
int minimumBody(quint32 type) {
    // Body bytes after the header, which validFrame() adds: a NodeRegister with 741 is too short,
    // one with 742 passes. Types that fall to the default pass with a bare header, so their
    // handlers must check what they read, as onEchoReply() does.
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

// Milliseconds since the first call, used when the constructor is given no clock. The first
// reading is about 0, and setting the system's wall clock does not move deadlines computed from
// it.
qint64 processClock() {
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}
} // namespace

// Wires the timers but starts none: start() starts the periodic probe, and the other three are
// armed when there is something to wait for. The lambdas may capture this because the timers are
// members and end with the registry.
NodeRegistry::NodeRegistry(const CenterSettings& settings, CenterMetrics& metrics,
                           NodeRegistryListener* listener, Clock clock)
    : m_settings(settings), m_metrics(metrics), m_listener(listener),
      m_clock(clock ? std::move(clock) : Clock(processClock)) {
    m_listTimer.setSingleShot(true);
    QObject::connect(&m_listTimer, &QTimer::timeout, [this] { sendLists(); });
    m_probeTimer.setInterval(m_settings.probeInterval * 1000);
    QObject::connect(&m_probeTimer, &QTimer::timeout, [this] { probeAll(); });
    m_deadlineTimer.setSingleShot(true);
    // A coarse timer may be late by 5% of its interval: seconds, for a probe time-out.
    m_deadlineTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_deadlineTimer, &QTimer::timeout, [this] { expireDue(); });
    m_trimTimer.setSingleShot(true);
    m_trimTimer.setInterval(1000); // the rest of the wave leaves meanwhile
    QObject::connect(&m_trimTimer, &QTimer::timeout, [this] {
        // The next wave is measured from what is left now; with the old peak kept, each later
        // departure would ask for another trim.
        m_peakSinceTrim = int(m_nodes.size());
        malloc_trim(0);
    });
}

NodeRegistry::~NodeRegistry() {
    stop();
}

void NodeRegistry::start() {
    m_probeTimer.start();
}

// The new settings are in place before anything reacts, because the steps below, and what they
// call, read m_settings. Each step runs only if its own part changed; after stop() the settings
// are merely stored.
void NodeRegistry::applySettings(const CenterSettings& settings) {
    const CenterSettings old = std::exchange(m_settings, settings);
    if (m_settings.probeInterval != old.probeInterval) {
        m_probeTimer.setInterval(m_settings.probeInterval * 1000);
        // Only a running timer is restarted, so a settings change before start() does not begin
        // the probing.
        if (m_probeTimer.isActive())
            m_probeTimer.start();
    }
    if (m_stopped)
        return;
    if (!(m_settings.pins == old.pins)) {
        // Collected first and dropped afterwards: dropNode() ends in forget(), which takes the
        // name out of m_byName, the map this loop walks.
        QList<NodeConnection*> refused;
        for (NodeConnection* node : std::as_const(m_byName))
            if (!m_settings.pins.allows(node->name, node->peer()))
                refused.append(node);
        for (NodeConnection* node : refused)
            dropNode(node, QStringLiteral("address no longer allowed for this name"));
    }
    if (!(m_settings.access == old.access)) {
        // New rules can change what a node may reach, so each registered node's list is set due,
        // though no sooner than kListIntervalMs after its last one. sendList() still sends nothing
        // where the result is the same.
        const qint64 now = m_clock();
        for (const NodeConnection* node : std::as_const(m_byName))
            scheduleList(node->id(), node->listSentAt < 0
                                         ? now
                                         : std::max(now, node->listSentAt + kListIntervalMs));
        armListTimer();
    }
    // Stored deadlines were computed from the old time-outs. After a shortening, expireDue() would
    // look at them only when the old, later time came.
    if (m_settings.probeTimeout != old.probeTimeout || m_settings.setupTimeout != old.setupTimeout)
        for (NodeConnection* node : std::as_const(m_nodes))
            if (!node->closed())
                reschedule(node);
}

void NodeRegistry::stop() {
    if (m_stopped)
        return;
    // Set before the clean-up: from here on armListTimer() and armDeadlineTimer() stop their
    // timers instead of starting them.
    m_stopped = true;
    m_listTimer.stop();
    m_probeTimer.stop();
    m_deadlineTimer.stop();
    m_trimTimer.stop();
    // The nodes are deleted here and not through forget(), so this loop settles no claims,
    // releases no names to the cluster and does not call notifyOnNodeLeft().
    const QList<NodeConnection*> nodes = m_nodes.values();
    for (NodeConnection* node : nodes) {
        node->close();
        delete node;
    }
    m_nodes.clear();
    m_byName.clear();
    // Cleared in pairs: m_deadlineOf and m_listDueOf hold iterators into m_deadlines and
    // m_listDue, which are invalid once those are empty.
    m_deadlines.clear();
    m_deadlineOf.clear();
    m_listIndex = ServiceListIndex();
    m_listDue.clear();
    m_listDueOf.clear();
    m_serviceCount = 0;
}

namespace {
// A peer's address whatever port it came from: the key of its limits and of its repeated
// events in the log.
QString addressKey(const SocketAddress& peer) {
    return peer.unmapped().host();
}
} // namespace

// Takes ownership: the node is later deleted by forget() or stop(). connectedAt must be set before
// reschedule(), which counts the set-up deadline from it.
void NodeRegistry::adopt(NodeConnection* node) {
    node->connectedAt = m_clock();
    m_nodes.insert(node->id(), node);
    m_peakSinceTrim = qMax(m_peakSinceTrim, int(m_nodes.size()));
    m_unregistered.insert(node->id());
    m_unregisteredFrom[addressKey(node->peer())].insert(node->id());
    reschedule(node);
}

// Called on registration and again when the node leaves; the second call finds nothing to erase
// and returns. The address key must come out the same as in adopt(), or the count for that address
// would stay too high.
void NodeRegistry::leaveUnregistered(const NodeConnection* node) {
    if (m_unregistered.erase(node->id()) == 0)
        return;
    const QString key = addressKey(node->peer());
    auto it = m_unregisteredFrom.find(key);
    if (it == m_unregisteredFrom.end())
        return;
    it->erase(node->id());
    // An emptied set is removed, so that m_unregisteredFrom does not grow with each address ever
    // seen.
    if (it->empty())
        m_unregisteredFrom.erase(it);
}

int NodeRegistry::unregisteredFrom(const SocketAddress& peer) const {
    const auto it = m_unregisteredFrom.constFind(addressKey(peer));
    return it == m_unregisteredFrom.constEnd() ? 0 : int(it->size());
}

// Drops one unregistered connection, from the given address or, with null, from any. The sets are
// ordered by id and the first is taken, so "oldest" relies on ids being given out in rising order.
// A connection waiting for a name counts as unregistered and can be the one to go. False means
// nothing was dropped.
bool NodeRegistry::dropOldestUnregistered(const SocketAddress* from) {
    const std::set<quint64>* ids = &m_unregistered;
    if (from) {
        const auto it = m_unregisteredFrom.constFind(addressKey(*from));
        if (it == m_unregisteredFrom.constEnd())
            return false;
        ids = &*it;
    }
    if (ids->empty())
        return false;
    NodeConnection* oldest = m_nodes.value(*ids->begin());
    if (!oldest)
        return false;
    dropNode(oldest, from ? QStringLiteral("make room: too many unregistered from its address")
                          : QStringLiteral("make room: connection table full"));
    return true;
}

// An id that has left, or a closed node, is passed over silently: callers may hold ids of nodes
// that are gone.
void NodeRegistry::sendTo(quint64 nodeId, const QByteArray& frame) {
    NodeConnection* node = m_nodes.value(nodeId);
    if (!node || node->closed())
        return;
    Trace::write("CenterServer send node=%s type=%s\n", Trace::text(node->name).constData(),
                 controlMessageTypeName(ControlFrameView(frame).type()));
    node->sendFrame(frame);
}

// The pointers stay the registry's: a node that leaves is deleted on the next loop turn, so they
// must not be kept.
QList<const NodeConnection*> NodeRegistry::registeredNodes() const {
    QList<const NodeConnection*> nodes;
    nodes.reserve(m_byName.size());
    for (const NodeConnection* node : m_byName)
        nodes.append(node);
    return nodes;
}

// Must come before any parsing of the body. On false the node has been dropped but not yet
// deleted, so callers may still test closed() on it.
bool NodeRegistry::validFrame(NodeConnection* node, const ControlFrameView& frame) {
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
void NodeRegistry::notifyOnNodeFrames(NodeConnection* node, const QList<QByteArray>& frames) {
    // Gives the node the full set-up time in dueAt(). The stored deadline is left as it is: if it
    // comes due early, expireDue() finds nothing overdue and sets the later one.
    node->framed = true;
    for (const QByteArray& frame : frames) {
        // The pointer is still good after a drop, since forget() defers the deletion to the loop.
        if (node->closed())
            return;
        onFrame(node, frame);
    }
}

void NodeRegistry::onFrame(NodeConnection* node, const QByteArray& raw) {
    const ControlFrameView frame(raw);
    Trace::write("CenterServer receive node=%s type=%s length=%lld\n",
                 Trace::text(node->name).constData(), controlMessageTypeName(frame.type()),
                 static_cast<long long>(frame.extent()));
    if (!validFrame(node, frame))
        return;
    // Handled before the registered test, because it is the one type accepted from an unregistered
    // node; a registered one sends it to update its services.
    if (frame.type() == NodeRegister)
        return onNodeRegister(node, frame);
    // The frame is ignored and the connection kept: the set-up deadline removes a node that does
    // not register.
    if (!node->registered) {
        CenterLog::peerEvent(addressKey(node->peer()), "ignored",
                             {{"addr", node->peerText()},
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
        m_listener->notifyOnSessionRequest(node,
                                           ControlMessageCodec::parseConnectSessionRequest(frame));
        return;
    case ConnectRelayResult:
    case PublicRelayResult:
    case PublicLocalResult:
        // The three results share one layout.
        m_listener->notifyOnSessionResult(node, frame.type(),
                                          ControlMessageCodec::parsePublicRelayResult(frame));
        return;
    default:
        CenterLog::peerEvent(addressKey(node->peer()), "ignored",
                             {{"node", node->name},
                              {"type", str(frame.type())},
                              {"reason", QStringLiteral("not a message for the Center")}});
        return;
    }
}

// Logs and counts before forget(), which clears the registered flag that this choice depends on.
void NodeRegistry::notifyOnNodeLost(NodeConnection* node, const QString& reason) {
    if (node->registered) {
        ++m_metrics.nodesDropped;
        CenterLog::event("dropped",
                         {{"node", node->name}, {"addr", node->peerText()}, {"reason", reason}});
    } else
        CenterLog::peerEvent(addressKey(node->peer()), "disconnected",
                             {{"addr", node->peerText()}, {"reason", reason}});
    forget(node);
}

// The test of closed() makes a second drop do nothing, so the loss is not logged and counted
// twice.
void NodeRegistry::dropNode(NodeConnection* node, const QString& reason) {
    if (node->closed())
        return;
    node->close();
    notifyOnNodeLost(node, reason);
}

// The node leaves every table at once and is deleted on the next loop turn. Its name goes to
// the first claimant waiting for it; then the listener fails its set-ups in progress.
void NodeRegistry::forget(NodeConnection* node) {
    const quint64 id = node->id();
    // A node that has already left is not taken apart again, whichever way the second call came.
    if (!m_nodes.contains(id))
        return;
    m_nodes.remove(id);
    leaveUnregistered(node);
    unschedule(id);
    m_listIndex.forget(id);
    unscheduleList(id);
    // A claimant carries the same name as the holder while it waits. Without this test its
    // departure would take the live holder out of m_byName and subtract services that were never
    // counted.
    const bool holder = node->registered && m_byName.value(node->name) == node;
    if (holder) {
        m_byName.remove(node->name);
        m_serviceCount -= node->services.size();
        if (!node->services.isEmpty())
            markListsDirty(node);
        // Given back before settleClaims() below, where a waiting node may ask the cluster for
        // this same name again.
        if (m_cluster)
            m_cluster->released(node->name);
    }
    node->registered = false;
    node->close();
    // Deferred because callers further up, such as notifyOnNodeFrames() with frames left in its
    // batch, still use the pointer.
    node->deleteLater();
    // Only after the name has left m_byName: admit() would otherwise find the departed node as
    // holder and make the claimants wait on it.
    settleClaims(node, false);
    armDeadlineTimer();
    maybeTrimAfterWave();
    m_listener->notifyOnNodeLeft(id);
}

// The allocator keeps what a wave of connections freed in the middle of its heap, where it
// cannot shrink by itself: once most of a large wave has gone, it is told to hand those pages
// back. Once per wave, a moment after it, not per connection.
void NodeRegistry::maybeTrimAfterWave() {
    // With a peak of 1000, and kTrimWave no larger than that, 501 nodes left do nothing and 500
    // start the timer. While it runs, further departures do not restart it.
    if (m_peakSinceTrim < kTrimWave || int(m_nodes.size()) > m_peakSinceTrim / 2 ||
        m_trimTimer.isActive())
        return;
    m_trimTimer.start();
}

void NodeRegistry::onNodeRegister(NodeConnection* node, const ControlFrameView& frame) {
    const NodeRegisterMsg msg = ControlMessageCodec::parseNodeRegister(frame);
    // A name that is too long is refused, whereas a service name is cut below: a cut node name
    // could equal another node's.
    if (msg.nodeName.isEmpty() || msg.nodeName.size() > kControlTextMaxChars) {
        refuse(node, msg.nodeName,
               msg.nodeName.isEmpty() ? QStringLiteral("empty name")
                                      : QStringLiteral("name without terminating zero"));
        return;
    }
    // Only logs that the announced count is out of range; the names used are those the parser
    // returned.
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
        // Runs after the cut, so two long names with the same beginning become one. Order is kept:
        // "a", "", "b", "a" gives "a", "b".
        if (!service.isEmpty() && !services.contains(service))
            services.append(service);
    }
    // A repeated NodeRegister replaces the service list but cannot change the name. No result
    // frame is sent for it.
    if (node->registered) {
        if (msg.nodeName != node->name) {
            CenterLog::peerEvent(addressKey(node->peer()), "ignored",
                                 {{"node", node->name},
                                  {"type", QStringLiteral("NodeRegister")},
                                  {"reason", QStringLiteral("another name: ") + msg.nodeName}});
            return;
        }
        // The comparison respects order, so the same services in another order count as a change;
        // lists carry them in the node's own order.
        const bool changed = services != node->services;
        // Adjusts the total by the difference, before the old list is overwritten: going from 3
        // services to 5 adds 2.
        m_serviceCount += services.size() - node->services.size();
        node->services = services;
        if (changed && m_cluster)
            m_cluster->servicesChanged(node->name, services);
        CenterLog::event("services-updated", {{"node", node->name},
                                              {"services", services.join(u',')},
                                              {"count", str(services.size())}});
        if (changed)
            markListsDirty(node);
        return;
    }
    // While the name is being settled, name and services must stay as they were claimed:
    // claimSettled() compares the name with the one it was asked for.
    if (node->awaitingName) {
        CenterLog::peerEvent(addressKey(node->peer()), "ignored",
                             {{"addr", node->peerText()},
                              {"type", QStringLiteral("NodeRegister")},
                              {"reason", QStringLiteral("waiting for a name probe")}});
        return;
    }
    node->name = msg.nodeName;
    node->services = services;
    admit(node);
}

// Registration rules for a connection that asks for node->name with node->services.
void NodeRegistry::admit(NodeConnection* node) {
    // Runs again when a claim ends because the holder left, so the rules in force then apply.
    // Address and TLS checks come before the holder lookup: a connection that fails them does not
    // cause a probe of the holder.
    if (!m_settings.pins.allows(node->name, node->peer()))
        return refuse(node, node->name, QStringLiteral("address not allowed for this name"));
    if (node->tls && node->certificateName != node->name)
        return refuse(node, node->name,
                      QStringLiteral("TLS certificate is for \"%1\", not this name")
                          .arg(node->certificateName));
    // registerNode() adds to m_tlsNames and forget() does not take the name out, so the rule
    // outlasts the connection that set it.
    if (!node->tls && m_tlsNames.contains(node->name))
        return refuse(node, node->name,
                      QStringLiteral("name registered over TLS before: it needs TLS and its "
                                     "certificate"));
    // Tested before the node limit: a claimant can only replace the holder, so it is heard even
    // when the table is full.
    if (NodeConnection* holder = m_byName.value(node->name))
        return claimName(node, holder);
    if (registeredCount() >= m_settings.maxNodes) {
        CenterLog::event(
            "limit", {{"what", QStringLiteral("nodes")}, {"max_nodes", str(m_settings.maxNodes)}});
        return refuse(node, node->name, QStringLiteral("node limit reached"));
    }
    if (m_cluster) {
        // The name is the network's: the node waits, without a deadline of its own, for the
        // cluster, which always answers.
        node->awaitingName = true;
        // With awaitingName set, dueAt() gives no deadline. Both come before claim(), so that
        // claimSettled() would accept an answer even from inside that call.
        reschedule(node);
        m_cluster->claim(node->id(), node->name, node->services);
        return;
    }
    registerNode(node);
}

void NodeRegistry::claimSettled(quint64 nodeId, const QString& name, Claim outcome,
                                const QString& reason) {
    NodeConnection* node = m_nodes.value(nodeId);
    // The name is compared too, as the answer may be for an earlier request. It is given back only
    // if no connection here holds it; otherwise the release would give up a name in use.
    if (!node || node->closed() || !node->awaitingName || node->name != name) {
        // The connection went meanwhile: a name taken for it is given back.
        if (outcome == Claim::Taken && m_cluster && !m_byName.contains(name))
            m_cluster->released(name);
        return;
    }
    node->awaitingName = false;
    switch (outcome) {
    case Claim::Taken:
        if (NodeConnection* holder = m_byName.value(name))
            return claimName(node, holder); // another connection here took it meanwhile
        return registerNode(node);
    // The cluster answers that this Center has the name. If the holder left in the meantime there
    // is nobody to probe, so the node is told to try again.
    case Claim::HeldHere:
        if (NodeConnection* holder = m_byName.value(name))
            return claimName(node, holder);
        return refuse(node, name, QStringLiteral("name registry changed meanwhile; try again"));
    case Claim::Refused:
        return refuse(node, name, reason);
    }
}

// Both ways to a name, directly from admit() or through the cluster, end here. The name must not
// be in m_byName: the insert would replace the holder without closing it.
void NodeRegistry::registerNode(NodeConnection* node) {
    leaveUnregistered(node);
    node->registered = true;
    node->awaitingName = false;
    // Counts as an answer, so the probe time-out starts at registration and not at some older
    // time.
    node->lastAnswerAt = m_clock();
    node->registeredAt = QDateTime::currentDateTimeUtc();
    node->lastRttMs = -1;
    // A fresh state: the first list is sent whatever its hash, and no interval since an earlier
    // one delays it.
    node->listSent = false;
    node->listSentAt = -1;
    m_byName.insert(node->name, node);
    // Removing the remote entry also takes its services out of m_serviceCount, so the name is not
    // counted twice.
    if (m_remote.contains(node->name))
        removeRemoteNode(node->name); // this Center's now: an older view of another's is gone
    if (node->tls)
        m_tlsNames.insert(node->name);
    m_serviceCount += node->services.size();
    node->sendFrame(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
    CenterLog::event("registered",
                     {{"node", node->name},
                      {"addr", node->peerText()},
                      {"tls", node->tls ? QStringLiteral("yes") : QStringLiteral("no")},
                      {"services", node->services.join(u',')},
                      {"count", str(node->services.size())}});
    // The node's own list comes first, then those of the others, which change only if this node
    // offers something. Both go out later by timer, after the result frame above.
    markListDirty(node);
    if (!node->services.isEmpty())
        markListsDirty(node);
    // Needs registered and lastAnswerAt as set above: it replaces the set-up deadline with the
    // probe deadline.
    reschedule(node);
}

// The connection stays open and may try another NodeRegister. The set-up time still counts from
// connectedAt, so after a long wait for a name the new deadline may already be past, and the node
// goes as soon as expireDue() runs.
void NodeRegistry::refuse(NodeConnection* node, const QString& name, const QString& reason) {
    node->awaitingName = false;
    reschedule(node); // it must still register in time, or go
    ++m_metrics.registrationsRefused;
    node->sendFrame(ControlMessageCodec::build(NodeRegisterResultMsg{0}));
    CenterLog::peerEvent(addressKey(node->peer()), "refused",
                         {{"node", name}, {"addr", node->peerText()}, {"reason", reason}});
}

// The name is held: the holder is probed at once, and the claimant learns the outcome when
// the holder answers (refused) or is found dead (it takes the name over).
void NodeRegistry::claimName(NodeConnection* claimant, NodeConnection* holder) {
    claimant->awaitingName = true;
    reschedule(claimant); // waits for the outcome, however long the holder takes
    // Kept by id, not by pointer: the claimant may leave and be deleted before the holder answers.
    holder->claimants.append(claimant->id());
    CenterLog::event("name-claimed", {{"node", holder->name},
                                      {"holder_addr", holder->peerText()},
                                      {"claimant_addr", claimant->peerText()}});
    startNameProbe(holder);
}

void NodeRegistry::startNameProbe(NodeConnection* holder) {
    // A probe is already out: later claimants share its outcome, and its deadline is not pushed
    // back by them.
    if (holder->nameProbeSentAt >= 0)
        return;
    holder->nameProbeSentAt = m_clock();
    // After nameProbeSentAt is set, so that dueAt() takes in the kNameProbeTimeoutMs limit.
    reschedule(holder);
    holder->sendFrame(ControlMessageCodec::build(ProbeMsg{}));
}

// Asks whether the holder of a name is alive, on behalf of a peer. With no open holder, done is
// called at once with false; otherwise settleClaims() calls it when the holder answers or leaves.
void NodeRegistry::probeForPeer(const QString& name, std::function<void(bool alive)> done) {
    NodeConnection* holder = m_byName.value(name);
    if (!holder || holder->closed())
        return done(false);
    CenterLog::event("name-claimed",
                     {{"node", name}, {"holder_addr", holder->peerText()}, {"claimant", "peer"}});
    m_peerProbes[holder->id()].append(std::move(done));
    startNameProbe(holder);
}

void NodeRegistry::dropNamed(const QString& name, const QString& reason) {
    if (NodeConnection* node = m_byName.value(name))
        dropNode(node, reason);
}

void NodeRegistry::setRemoteNode(const QString& name, const RemoteNode& node) {
    if (m_byName.contains(name))
        return; // held here: this Center's own view wins
    const auto it = m_remote.find(name);
    if (it != m_remote.end()) {
        // Nothing changed, so the service generation stays and no list is rebuilt for a repeated
        // report.
        if (it->services == node.services && it->center == node.center)
            return;
        // The old services leave the total before the entry is overwritten and the new ones are
        // added below: 4 replaced by 6 adds 2.
        m_serviceCount -= it->services.size();
        *it = node;
    } else {
        m_remote.insert(name, node);
    }
    m_serviceCount += node.services.size();
    // No connection here is the changed node, so none is left out; this relies on 0 not being a
    // node's id.
    markListsDirty(name, 0);
}

void NodeRegistry::removeRemoteNode(const QString& name) {
    const auto it = m_remote.find(name);
    if (it == m_remote.end())
        return;
    // Read before the erase, after which the iterator is no longer valid.
    const bool hadServices = !it->services.isEmpty();
    m_serviceCount -= it->services.size();
    m_remote.erase(it);
    if (hadServices)
        markListsDirty(name, 0);
}

// Null for an unknown name. The pointer leads into m_remote, so it must not be kept across a
// change to that map.
const NodeRegistry::RemoteNode* NodeRegistry::remoteNode(const QString& name) const {
    const auto it = m_remote.constFind(name);
    return it == m_remote.cend() ? nullptr : &*it;
}

void NodeRegistry::settleClaims(NodeConnection* holder, bool holderAlive) {
    // Claims, probe mark and peer callbacks are all taken off the holder before anyone is told, so
    // what the calls below start, a new probe included, is not mixed up with the claims being
    // settled.
    const QList<quint64> claimants = holder->claimants;
    holder->claimants.clear();
    holder->nameProbeSentAt = -1;
    for (const auto& done : m_peerProbes.take(holder->id()))
        done(holderAlive);
    for (quint64 id : claimants) {
        NodeConnection* claimant = m_nodes.value(id);
        // The claimant may have left since it asked, or no longer be waiting.
        if (!claimant || claimant->closed() || !claimant->awaitingName)
            continue;
        claimant->awaitingName = false;
        if (holderAlive)
            refuse(claimant, claimant->name, QStringLiteral("name in use by a live node"));
        else
            admit(claimant); // the first takes the name; the next ones claim it from the first
    }
}

// Moves the probe deadline on without touching the map: the old entry comes due early and is
// set again then.
void NodeRegistry::onProbeAnswer(NodeConnection* node) {
    node->lastAnswerAt = m_clock();
    // Answers to the regular probe and to the name probe are not told apart: either shows that the
    // holder is alive.
    if (node->nameProbeSentAt >= 0)
        settleClaims(node, true);
}

void NodeRegistry::onEchoReply(NodeConnection* node, const ControlFrameView& frame) {
    const QByteArray body = ControlMessageCodec::parseEcho(frame).body;
    if (body.size() != kEchoStampLength)
        return;
    // The stamp is whatever the node sent back: only one from this Center's past is a round
    // trip (checked before the subtraction, which any other value could overflow).
    const qint64 sent = qFromLittleEndian<qint64>(body.constData());
    const qint64 t = m_clock();
    // A stamp of 0 is turned away as well. With the clock at 5040, a returned stamp of 5000 gives
    // 40 ms, while 5041 is ignored.
    if (sent <= 0 || sent > t)
        return;
    const qint64 rtt = t - sent;
    node->lastRttMs = rtt;
    CenterLog::event("echo", {{"node", node->name}, {"rtt_ms", str(rtt)}});
}

void NodeRegistry::markListDirty(NodeConnection* node) {
    scheduleList(node->id(), m_clock());
    armListTimer();
}

// Nodes already due are not in the index: their list is built from the state then, with this
// change in it.
void NodeRegistry::markListsDirty(const NodeConnection* changed) {
    markListsDirty(changed->name, changed->id());
}

void NodeRegistry::markListsDirty(const QString& name, quint64 exceptId) {
    // Makes m_sharedList out of date; sendList() rebuilds it for the first node that needs it.
    ++m_servicesGeneration;
    const auto concerned = [&](quint64 id) {
        // Skips nodes that have left, the changed node itself, and those whose access rules do not
        // let them reach it.
        const NodeConnection* node = m_nodes.value(id);
        return node && id != exceptId && m_settings.access.allows(node->name, name);
    };
    const qint64 now = m_clock();
    // A node whose list went out less than kListIntervalMs ago waits for the rest of that time,
    // and changes arriving meanwhile share the one sending.
    for (quint64 id : m_listIndex.takeAffected(name, concerned)) {
        const NodeConnection* node = m_nodes.value(id);
        scheduleList(id, node->listSentAt < 0 ? now
                                              : std::max(now, node->listSentAt + kListIntervalMs));
    }
    armListTimer();
}

void NodeRegistry::scheduleList(quint64 nodeId, qint64 due) {
    const auto it = m_listDueOf.constFind(nodeId);
    if (it != m_listDueOf.cend()) {
        // The earlier time wins: with 500 stored, a request for 700 changes nothing and one for
        // 300 moves the entry.
        if (it.value()->first <= due)
            return;
        m_listDue.erase(it.value());
    }
    // Keeps a node either due or in the index, not both; sendList() records it there again.
    m_listIndex.forget(nodeId);
    m_listDueOf.insert(nodeId, m_listDue.emplace(due, nodeId));
}

void NodeRegistry::unscheduleList(quint64 nodeId) {
    const auto it = m_listDueOf.constFind(nodeId);
    if (it == m_listDueOf.cend())
        return;
    // The time-ordered entry goes first, since the iterator to it is stored in the entry erased
    // next.
    m_listDue.erase(it.value());
    m_listDueOf.erase(it);
}

// A first change waits kListDelayMs, so that a burst of registrations makes one round; a timer
// already set for a due time not after the first one is left alone.
void NodeRegistry::armListTimer() {
    if (m_stopped || m_listDue.empty()) {
        m_listTimer.stop();
        return;
    }
    const qint64 first = m_listDue.begin()->first;
    if (m_listTimer.isActive() && m_listArmedFor <= first)
        return;
    const qint64 now = m_clock();
    const qint64 wait = std::max<qint64>(first - now, kListDelayMs);
    m_listArmedFor = now + wait;
    // A wait beyond the int range is cut to INT_MAX; the timer then fires early, sendLists() finds
    // nothing due and arms it again.
    m_listTimer.start(int(std::min<qint64>(wait, INT_MAX)));
}

void NodeRegistry::sendLists() {
    const qint64 now = m_clock();
    while (!m_listDue.empty() && m_listDue.begin()->first <= now) {
        const quint64 id = m_listDue.begin()->second;
        // Removed before sending, so that a later change can schedule the node afresh.
        m_listDue.erase(m_listDue.begin());
        m_listDueOf.remove(id);
        NodeConnection* node = m_nodes.value(id);
        if (node && node->registered && !node->closed())
            sendList(node, now);
    }
    armListTimer();
}

// Every service of every other node this node may reach, by node name then each node's own
// order, up to kMaxEntries. Without access rules the walk stops at the cut.
NodeRegistry::BuiltList NodeRegistry::buildList(const NodeConnection* node) const {
    // A null node asks for the list shared by many: nobody is left out and no access rule applies.
    const bool restricted = node && m_settings.access.restricted();
    BuiltList list;
    ConnectServiceListMsg msg;
    // The nodes here and those of other Centers, merged in name order (a name is in one of
    // the two, the one here winning a moment's overlap).
    auto local = m_byName.cbegin();
    auto remote = m_remote.cbegin();
    while (local != m_byName.cend() || remote != m_remote.cend()) {
        // Takes the smaller name, the local one on a tie. Local b, d with remote a, b gives a
        // (remote), b (local, the remote b being skipped below), then d.
        const bool takeLocal = remote == m_remote.cend() ||
                               (local != m_byName.cend() && !(remote.key() < local.key()));
        // References into the maps: they stay good after the iterators move on, as nothing here
        // changes either map.
        const QString& name = takeLocal ? local.key() : remote.key();
        const QStringList& services = takeLocal ? local.value()->services : remote->services;
        const bool self = takeLocal && local.value() == node;
        if (takeLocal) {
            if (remote != m_remote.cend() && remote.key() == local.key())
                ++remote;
            ++local;
        } else {
            ++remote;
        }
        if (node && (self || !m_settings.access.allows(node->name, name)))
            continue;
        // Counted before the cut is tested, so a restricted node's total includes what did not
        // fit. Without rules the walk may stop early, and sendList() takes the total from
        // m_serviceCount instead.
        list.total += services.size();
        if (msg.entries.size() >= ConnectServiceListMsg::kMaxEntries) {
            if (!restricted)
                break;
            continue;
        }
        for (const QString& service : services) {
            if (msg.entries.size() >= ConnectServiceListMsg::kMaxEntries)
                break;
            msg.entries.append({name, service});
        }
        if (!services.isEmpty()) {
            // The last node with an entry in the list, possibly with only some of its services.
            // names lets sendList() see who appears in the shared list.
            list.cut = name;
            list.names.insert(name);
        }
    }
    list.entries = int(msg.entries.size());
    // Also true when the services fit exactly and nothing was left out.
    list.full = list.entries >= ConnectServiceListMsg::kMaxEntries;
    list.frame = ControlMessageCodec::build(msg);
    list.hash = qHash(list.frame);
    return list;
}

// Sent when it differs from what the node was last sent. Without access rules a node that
// does not show in the list of every node's services gets exactly that list: it is built once
// per change and its bytes are shared by every such node, however many there are.
void NodeRegistry::sendList(NodeConnection* node, qint64 now) {
    const bool restricted = m_settings.access.restricted();
    if (!restricted && m_sharedList.generation != m_servicesGeneration) {
        m_sharedList = buildList(nullptr);
        // Set after the build, whose result replaces the whole struct, generation included.
        m_sharedList.generation = m_servicesGeneration;
    }
    BuiltList own;
    // A node missing from the shared list offers nothing or sorts after the cut. Leaving out its
    // own services would change nothing, so its own list would be identical.
    const bool shared = !restricted && !m_sharedList.names.contains(node->name);
    if (!shared)
        own = buildList(node);
    const BuiltList& list = shared ? m_sharedList : own;
    // Without rules a node reaches all services but its own: 12 in total, 2 of them its own, gives
    // 10.
    const qint64 total = restricted ? list.total : m_serviceCount - node->services.size();
    // Before the comparison below: a node whose list came out the same must return to the index
    // too, or later changes would not find it.
    m_listIndex.record(node->id(), list.full, list.cut);
    // The flag is needed beside the hash, since any hash value can belong to a real list.
    // listSentAt stays as it was when nothing is sent.
    if (node->listSent && list.hash == node->listHash)
        return;
    node->listSent = true;
    node->listHash = list.hash;
    node->listSentAt = now;
    node->sendList(list.frame);
    const int entries = list.entries;
    if (total > entries)
        CenterLog::event(
            "list-cut",
            {{"node", node->name}, {"entries", str(entries)}, {"reachable", str(total)}});
    CenterLog::event("list-sent", {{"node", node->name}, {"entries", str(entries)}});
}

void NodeRegistry::probeAll() {
    QByteArray stamp(kEchoStampLength, '\0');
    // The echo carries its own sending time, so no record of echoes under way is kept. A clock of
    // 1000 is written as E8 03 followed by six zero bytes; onEchoReply() reads the same layout.
    qToLittleEndian<qint64>(m_clock(), stamp.data());
    const QByteArray probe = ControlMessageCodec::build(ProbeMsg{});
    const QByteArray echo = ControlMessageCodec::build(EchoMsg{stamp});
    for (NodeConnection* node : std::as_const(m_byName)) {
        node->sendFrame(probe);
        node->sendFrame(echo);
    }
}

qint64 NodeRegistry::dueAt(const NodeConnection* node) const {
    if (node->registered) {
        // The extra millisecond matches the strict comparison in overdue(). With an answer at 2000
        // and a 30 s time-out, the deadline is 32001: at 32000 overdue() still finds nothing, and
        // an entry set for 32000 would be set again for that same time, keeping expireDue() in its
        // loop.
        qint64 due = node->lastAnswerAt + qint64(m_settings.probeTimeout) * 1000 + 1;
        if (node->nameProbeSentAt >= 0)
            due = std::min(due, node->nameProbeSentAt + kNameProbeTimeoutMs + 1);
        return due;
    }
    // No deadline: the wait ends with the holder's or the cluster's answer.
    if (node->awaitingName)
        return -1;
    const qint64 setupMs = qint64(m_settings.setupTimeout) * 1000;
    // Until a whole frame has come, the shorter of the two limits applies.
    return node->connectedAt + (node->framed ? setupMs : std::min<qint64>(setupMs, kFirstFrameMs)) +
           1;
}

// Must agree with dueAt(): for any time at or past the deadline given there, this has to return a
// reason, or expireDue() would set the same entry again without end.
QString NodeRegistry::overdue(const NodeConnection* node, qint64 t) const {
    if (node->registered && node->nameProbeSentAt >= 0 &&
        t - node->nameProbeSentAt > kNameProbeTimeoutMs)
        return QStringLiteral("no answer to the probe for a claimed name");
    if (node->registered && t - node->lastAnswerAt > qint64(m_settings.probeTimeout) * 1000)
        return QStringLiteral("probe time-out");
    if (!node->registered && !node->awaitingName &&
        t - node->connectedAt > qint64(m_settings.setupTimeout) * 1000)
        return QStringLiteral("not registered in time");
    // awaitingName needs no test here: a waiting node has sent its NodeRegister, so framed is
    // already set.
    if (!node->registered && !node->framed && t - node->connectedAt > kFirstFrameMs)
        return QStringLiteral("no whole frame in time");
    return QString();
}

void NodeRegistry::reschedule(NodeConnection* node) {
    // The old entry goes first, so a node has at most one deadline; one that is closed or waiting
    // for a name ends up with none.
    unschedule(node->id());
    const qint64 due = node->closed() ? -1 : dueAt(node);
    if (due >= 0)
        m_deadlineOf.insert(node->id(), m_deadlines.emplace(due, node->id()));
    armDeadlineTimer();
}

void NodeRegistry::unschedule(quint64 nodeId) {
    const auto it = m_deadlineOf.constFind(nodeId);
    if (it == m_deadlineOf.cend())
        return;
    m_deadlines.erase(it.value());
    m_deadlineOf.erase(it);
}

// The earliest stored deadline, or -1 with none. It may be earlier than the real one, as probe
// answers do not move the entry.
qint64 NodeRegistry::nextDeadline() const {
    return m_deadlines.empty() ? -1 : m_deadlines.begin()->first;
}

// A deadline that comes due is checked against the node's state now: one a probe answer has
// moved on is set again, later.
void NodeRegistry::expireDue() {
    const qint64 t = m_clock();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= t) {
        const quint64 id = m_deadlines.begin()->second;
        // Both entries are gone before the node is handled, so reschedule() and forget() start
        // without a stale iterator.
        m_deadlines.erase(m_deadlines.begin());
        m_deadlineOf.remove(id);
        NodeConnection* node = m_nodes.value(id);
        if (!node || node->closed())
            continue;
        const QString why = overdue(node, t);
        // Dropping a holder can refuse its claimants, whose set-up time may be over as well; the
        // loop reads the map anew each time, so they are dealt with in this same run.
        if (why.isEmpty())
            reschedule(node); // later than t: the loop moves on
        else
            dropNode(node, why);
    }
    armDeadlineTimer();
}

void NodeRegistry::armDeadlineTimer() {
    if (m_stopped || m_deadlines.empty()) {
        m_deadlineTimer.stop();
        return;
    }
    const qint64 first = m_deadlines.begin()->first;
    // Restarted whenever the first deadline differs, earlier or later, from the one the timer was
    // set for.
    if (m_deadlineTimer.isActive() && first == m_armedFor)
        return;
    m_armedFor = first;
    // A deadline already past gives a wait of 0: the node is dropped from the event loop, not
    // inside the call that rescheduled it.
    const qint64 wait = std::max<qint64>(0, first - m_clock());
    m_deadlineTimer.start(int(std::min<qint64>(wait, INT_MAX)));
}
