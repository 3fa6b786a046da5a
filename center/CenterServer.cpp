// The Center: its control port, and the wiring between node registry and session broker.
#include "center/CenterServer.h"

#include "center/CenterLog.h"
#include "center/NodeConnection.h"
#include "platform/base/Trace.h"
#include "protocol/ControlMessageCodec.h"

#include <cstring>

namespace {
constexpr int kAcceptsPerWake = 64;
// Agents come back in bursts (a Center restart): a short backlog would drop their SYNs and cost
// each of them a one-second retransmission. The kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Connections that have not registered yet beyond the node limit (a burst of agents
// connecting at once); more are closed on arrival.
constexpr int kExtraConnections = 256;

QString str(qint64 n) {
    return QString::number(n);
}
} // namespace

CenterServer::CenterServer(const CenterSettings& settings)
    : m_settings(settings), m_registry(m_settings, m_metrics, this),
      m_broker(m_settings, m_metrics, this), m_listener(this) {}

CenterServer::~CenterServer() {
    stop();
}

bool CenterServer::start(QString* error) {
    if (m_settings.tls.enabled()) {
        m_tls = std::make_unique<CenterTls>();
        if (!m_tls->load(m_settings.tls, error)) {
            *error = QStringLiteral("TLS: %1").arg(*error);
            m_tls.reset();
            return false;
        }
    }
    const SocketAddress address = m_settings.bindAddress(quint16(m_settings.port));
    // The node connections' keepalive, inherited by each accepted connection.
    m_listener.setStandardKeepAlive();
    if (!m_listener.open(address, kListenBacklog)) {
        *error =
            QStringLiteral("cannot listen on %1: %2")
                .arg(address.toString(), QString::fromLocal8Bit(strerror(m_listener.lastError())));
        return false;
    }
    // An agent speaks first (NodeRegister): connections that stay silent wait in the kernel
    // for as long as a node is given to send its first frame, and do not stand in the way
    // of nodes that register meanwhile.
    m_listener.setDeferAccept(NodeRegistry::kFirstFrameMs / 1000);
    m_port = m_listener.port();
    if (m_settings.cluster.enabled()) {
        m_cluster = std::make_unique<CenterCluster>(m_settings, m_registry, m_broker, m_tls.get());
        if (!m_cluster->start(error)) {
            m_cluster.reset();
            m_listener.close();
            return false;
        }
        m_registry.setCluster(m_cluster.get());
    }
    m_registry.start();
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

// Sessions end first: their failures are still told to the nodes concerned.
void CenterServer::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_listener.setListener(nullptr);
    m_listener.close();
    m_broker.stop();
    m_registry.setCluster(nullptr);
    m_registry.stop();
    if (m_cluster)
        m_cluster->stop();
}

void CenterServer::reload(const CenterSettings& settings) {
    const QStringList changed = m_settings.changedKeys(settings);
    QStringList applied;
    QStringList restart;
    for (const QString& key : changed)
        (CenterSettings::needsRestart(key) ? restart : applied) << key;
    CenterSettings next = settings;
    // What is already listening stays as it is.
    next.port = m_settings.port;
    next.bind = m_settings.bind;
    next.relayPortFirst = m_settings.relayPortFirst;
    next.relayPortLast = m_settings.relayPortLast;
    next.statusPort = m_settings.statusPort;
    next.statusBind = m_settings.statusBind;
    next.cluster = m_settings.cluster;
    CenterLog::event(
        "reloaded",
        {{"changed", applied.isEmpty() ? QStringLiteral("none") : applied.join(u',')},
         {"restart_needed", restart.isEmpty() ? QStringLiteral("none") : restart.join(u',')},
         {"access_rules",
          next.access.restricted() ? QStringLiteral("yes") : QStringLiteral("no")}});
    m_settings = next;
    m_registry.applySettings(m_settings);
    if (m_cluster)
        m_cluster->applySettings(m_settings);
}

void CenterServer::notifyOnAcceptReady(ListenSocket*) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        auto* node = new NodeConnection(m_nextNodeId++, &m_registry);
        if (!node->acceptFrom(m_listener)) {
            delete node;
            return;
        }
        // Room is made by dropping the oldest connection that has not registered, so a crowd of
        // silent connections cannot keep registering nodes out: first among the newcomer's own
        // address, then, when the table is full, among all.
        if (m_registry.unregisteredFrom(node->peer()) >= m_settings.maxUnregistered)
            m_registry.dropOldestUnregistered(&node->peer());
        if (m_registry.connectionCount() >= m_settings.maxNodes + kExtraConnections &&
            !m_registry.dropOldestUnregistered()) {
            CenterLog::peerEvent(
                node->peer().unmapped().host(), "limit",
                {{"what", QStringLiteral("connections")}, {"addr", node->peerText()}});
            delete node;
            continue;
        }
        m_registry.adopt(node);
        if (m_tls)
            node->startTls(m_tls->context(), m_tls->plainAllowed());
        Trace::write("CenterServer::notifyOnAccept() connection=%llu from %s\n",
                     static_cast<unsigned long long>(node->id()), qPrintable(node->peerText()));
    }
}

void CenterServer::notifyOnSessionRequest(NodeConnection* requester,
                                          const ConnectSessionRequestMsg& msg) {
    const NodeConnection* publisher = m_registry.registered(msg.entryNodeName);
    // A node that speaks TLS gets relay ports that take only a leg with its certificate.
    const SessionBroker::Party asker{requester->id(),
                                     requester->name,
                                     requester->peer(),
                                     requester->tls ? m_tls.get() : nullptr,
                                     {},
                                     0};
    if (!publisher) {
        if (const NodeRegistry::RemoteNode* remote =
                m_cluster ? m_registry.remoteNode(msg.entryNodeName) : nullptr) {
            m_broker.requestRemote(asker, msg, remote->center, remote->services);
            return;
        }
        m_broker.request(asker, msg, nullptr, {});
        return;
    }
    const SessionBroker::Party offerer{publisher->id(),
                                       publisher->name,
                                       publisher->peer(),
                                       publisher->tls ? m_tls.get() : nullptr,
                                       {},
                                       0};
    m_broker.request(asker, msg, &offerer, publisher->services);
}

void CenterServer::notifyOnSessionResult(NodeConnection* node, quint32 type,
                                         const PublicRelayResultMsg& result) {
    m_broker.result(node->id(), node->name, type, result.sessionID, result.result);
}

void CenterServer::notifyOnNodeLeft(quint64 nodeId) {
    m_broker.nodeLeft(nodeId);
}

void CenterServer::sendToNode(quint64 nodeId, const QByteArray& frame) {
    m_registry.sendTo(nodeId, frame);
}

void CenterServer::sendToPeer(const QString& center, const QJsonObject& message) {
    if (m_cluster)
        m_cluster->sendToPeer(center, message);
}
