// /status and /metrics of the Center's status port.
#include "center/CenterStatus.h"

#include "center/CenterServer.h"
#include "center/CenterSession.h"
#include "center/NodeConnection.h"
#include "platform/base/ProcessStats.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {
// Renders the present state of a CenterServer as indented JSON or as Prometheus text. json() and
// prometheus() read the server afresh on each call, and both pass over sessions that have
// finished. The metrics are appended to one buffer: family() writes the HELP and TYPE lines of a
// metric, and its samples must follow directly, before the next family() call, because the format
// wants the lines of one metric together. Cluster details appear in either form only when the
// server has a cluster.
void family(QByteArray& out, const char* name, const char* type, const char* help) {
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// `labels` is the finished text between the braces, so the caller adds the quotes and escapes
// values with labelValue(). With the value 2 and state="setup" the line reads:
// wharfcenter_sessions{state="setup"} 2. Without labels the braces are left out.
void sample(QByteArray& out, const char* name, quint64 value, const QByteArray& labels = {}) {
    out += name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + QByteArray::number(value) + '\n';
}

// A value the kernel could not give is left out rather than shown as a number it is not.
void sampleSeconds(QByteArray& out, const char* name, const char* type, const char* help,
                   double value) {
    // Returning before family() matters, as otherwise the header would stand there with no sample.
    if (value < 0)
        return;
    family(out, name, type, help);
    // Fixed notation with three decimals, so 12.5 becomes 12.500. The default format keeps six
    // significant digits, which would round a start time in epoch seconds by thousands of seconds.
    out += name + QByteArray(" ") + QByteArray::number(value, 'f', 3) + '\n';
}

// The series every exporter has for its own process, under their usual names.
void processSeries(QByteArray& out) {
    // One reading serves all four series, so they describe the same moment.
    const ProcessStats::Sample p = ProcessStats::current();
    // A negative figure means not available and must be caught before the cast to quint64, which
    // would turn -1 into an enormous number.
    if (p.residentBytes >= 0) {
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        sample(out, "process_resident_memory_bytes", quint64(p.residentBytes));
    }
    if (p.openDescriptors >= 0) {
        family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        sample(out, "process_open_fds", quint64(p.openDescriptors));
    }
    sampleSeconds(out, "process_cpu_seconds_total", "counter",
                  "Total user and system CPU time spent in seconds.", p.cpuSeconds);
    sampleSeconds(out, "process_start_time_seconds", "gauge",
                  "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
}
} // namespace

// The time is taken when this object is built, so "started_at" can be slightly later than
// process_start_time_seconds, which comes from ProcessStats.
CenterStatus::CenterStatus(const CenterServer& server)
    : m_server(server), m_startedAt(QDateTime::currentDateTimeUtc()) {}

// Escapes the three characters that have a meaning inside a quoted label value; the surrounding
// quotes are the caller's job.
QByteArray CenterStatus::labelValue(const QString& text) {
    QByteArray v = text.toUtf8();
    // The backslash goes first. Done after the quote, it would double the backslash just added:
    // a"b would become a\\"b, and the label would end at that quote.
    v.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return v;
}

// Which registered nodes speak TLS: a count by transport and one sample per node.
void CenterStatus::appendTransports(QByteArray& out) const {
    // The list is fetched once so that the totals and the lines per node describe the same set of
    // nodes.
    const QList<const NodeConnection*> registered = m_server.registeredNodes();
    quint64 tls = 0;
    for (const NodeConnection* node : registered)
        tls += node->tls ? 1 : 0;
    family(out, "wharfcenter_nodes_by_transport", "gauge",
           "Registered nodes by the transport of their control connection.");
    sample(out, "wharfcenter_nodes_by_transport", tls, "transport=\"tls\"");
    // Plain is what remains after TLS, so the two samples add up to the list's size. Both are
    // written even at 0, which keeps the series from vanishing.
    sample(out, "wharfcenter_nodes_by_transport", quint64(registered.size()) - tls,
           "transport=\"plain\"");
    family(out, "wharfcenter_node_tls", "gauge",
           "1 for a registered node that speaks TLS with a certificate for its name, else 0.");
    // Each registered node is a time series of its own, so the length of the output grows with the
    // number of nodes. The name is escaped because it ends up inside quotes.
    for (const NodeConnection* node : registered)
        sample(out, "wharfcenter_node_tls", node->tls ? 1 : 0,
               "node=\"" + labelValue(node->name) + '"');
}

// Builds the whole document in memory: one object per registered node, one per unfinished session,
// then the root. Text needs no escaping here, as QJsonDocument does that.
QByteArray CenterStatus::json() const {
    QJsonArray nodes;
    for (const NodeConnection* node : m_server.registeredNodes()) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), node->name);
        o.insert(QStringLiteral("address"), node->peerText());
        o.insert(QStringLiteral("registered_at"), node->registeredAt.toString(Qt::ISODateWithMs));
        // A negative round trip time becomes JSON null, so a reader cannot mistake it for a
        // measured 0 ms.
        o.insert(QStringLiteral("last_rtt_ms"),
                 node->lastRttMs < 0 ? QJsonValue() : QJsonValue(node->lastRttMs));
        o.insert(QStringLiteral("services"), QJsonArray::fromStringList(node->services));
        o.insert(QStringLiteral("tls"), node->tls);
        nodes.append(o);
    }
    QJsonArray sessions;
    for (const CenterSession* session : m_server.sessions()) {
        // A finished session can still be in the server's list, since its listener deletes it
        // later.
        if (session->finished())
            continue;
        // bytesRelayed() returns both directions through its pointers. Here the figures are shown
        // during set-up as well, whereas prometheus() adds only those of relaying sessions.
        quint64 toPublisher = 0, toRequester = 0;
        session->bytesRelayed(&toPublisher, &toRequester);
        QJsonObject o;
        o.insert(QStringLiteral("session"), session->sessionID());
        o.insert(QStringLiteral("state"),
                 session->relaying() ? QStringLiteral("relaying") : QStringLiteral("setup"));
        o.insert(QStringLiteral("requester"), session->requester().name);
        o.insert(QStringLiteral("publisher"), session->publisher().name);
        o.insert(QStringLiteral("service"), session->service());
        // QJsonValue has no constructor for quint64, and without the cast the call would be
        // ambiguous.
        o.insert(QStringLiteral("bytes_to_publisher"), qint64(toPublisher));
        o.insert(QStringLiteral("bytes_to_requester"), qint64(toRequester));
        o.insert(QStringLiteral("age_ms"), session->ageMs());
        // A session with a node of another Center names that Center.
        if (session->publisher().remote())
            o.insert(QStringLiteral("publisher_center"), session->publisher().center);
        if (session->requester().remote())
            o.insert(QStringLiteral("requester_center"), session->requester().center);
        sessions.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("version"), QStringLiteral(WK_VERSION_TEXT));
    root.insert(QStringLiteral("started_at"), m_startedAt.toString(Qt::ISODateWithMs));
    root.insert(QStringLiteral("nodes"), nodes);
    root.insert(QStringLiteral("sessions"), sessions);
    // Without a cluster the key is missing altogether, which sets that case apart from a cluster
    // whose registry is down ("connected": false).
    if (const CenterCluster* cluster = m_server.cluster())
        root.insert(QStringLiteral("cluster"), clusterJson(*cluster));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Puts the registry's state, the other Centers and the count of remote sessions into one object
// for json(). It takes a reference, so the caller must have checked for null.
QJsonObject CenterStatus::clusterJson(const CenterCluster& cluster) const {
    QJsonObject registry;
    registry.insert(QStringLiteral("connected"), cluster.registryUp());
    registry.insert(QStringLiteral("revision"), cluster.revision());
    // The error text is added only while the registry is down; readers must expect the key to be
    // absent.
    if (!cluster.registryUp())
        registry.insert(QStringLiteral("error"), cluster.registryError());
    registry.insert(QStringLiteral("names_held"), cluster.ownNames());
    registry.insert(QStringLiteral("rules_agree"), cluster.rulesAgree());
    QJsonArray peers;
    for (const CenterCluster::PeerInfo& p : cluster.peers()) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), p.name);
        o.insert(QStringLiteral("address"), p.address);
        o.insert(QStringLiteral("port"), p.port);
        o.insert(QStringLiteral("linked"), p.linked);
        o.insert(QStringLiteral("rules_agree"), p.rulesAgree);
        o.insert(QStringLiteral("messages_in"), p.messagesIn);
        o.insert(QStringLiteral("messages_out"), p.messagesOut);
        peers.append(o);
    }
    QJsonObject out;
    out.insert(QStringLiteral("name"), cluster.name());
    out.insert(QStringLiteral("peer_port"), int(cluster.peerPort()));
    out.insert(QStringLiteral("registry"), registry);
    out.insert(QStringLiteral("peers"), peers);
    out.insert(QStringLiteral("remote_sessions"), m_server.remoteSessionCount());
    return out;
}

// Adds the cluster's metrics to the buffer prometheus() is filling. Without a cluster it writes
// nothing at all, because zeros would look like a registry that is down.
void CenterStatus::appendCluster(QByteArray& out) const {
    const CenterCluster* cluster = m_server.cluster();
    if (!cluster)
        return;
    family(out, "wharfcenter_cluster_registry_up", "gauge",
           "1 while this Center holds a lease in the cluster's registry (etcd), else 0.");
    sample(out, "wharfcenter_cluster_registry_up", cluster->registryUp() ? 1 : 0);
    family(out, "wharfcenter_cluster_registry_revision", "gauge",
           "The last registry revision this Center has seen.");
    sample(out, "wharfcenter_cluster_registry_revision", quint64(cluster->revision()));
    family(out, "wharfcenter_cluster_names_held", "gauge",
           "Node names this Center holds in the registry.");
    sample(out, "wharfcenter_cluster_names_held", quint64(cluster->ownNames()));
    family(out, "wharfcenter_cluster_peer_linked", "gauge",
           "1 for another Center of the cluster this Center has a link with, else 0.");
    // One sample for each peer, linked or not, so a lost link shows as 0 while the peer is still
    // listed. With no peers only the header is written.
    for (const CenterCluster::PeerInfo& p : cluster->peers())
        sample(out, "wharfcenter_cluster_peer_linked", p.linked ? 1 : 0,
               "center=\"" + labelValue(p.name) + '"');
    family(out, "wharfcenter_cluster_remote_sessions", "gauge",
           "Sessions in progress with a node of another Center.");
    sample(out, "wharfcenter_cluster_remote_sessions", quint64(m_server.remoteSessionCount()));
}

// Relayed bytes count live sessions only once they relay: a set-up that fails carried nothing,
// and an ended session's final figures are never below what it showed while live, so the
// counter never goes down.
QByteArray CenterStatus::prometheus() const {
    const CenterMetrics& m = m_server.counters();
    quint64 setup = 0, relaying = 0;
    // The totals start from the bytes of ended sessions and the live ones are added on top. With
    // 1000 bytes ended and two sessions relaying 200 and 50, the counter shows 1250.
    quint64 toPublisher = m.endedBytesToPublisher;
    quint64 toRequester = m.endedBytesToRequester;
    for (const CenterSession* session : m_server.sessions()) {
        if (session->finished())
            continue;
        // Each unfinished session is counted in exactly one state, so the two wharfcenter_sessions
        // samples add up to the unfinished sessions.
        if (!session->relaying()) {
            ++setup;
            continue;
        }
        ++relaying;
        quint64 p = 0, r = 0;
        session->bytesRelayed(&p, &r);
        toPublisher += p;
        toRequester += r;
    }
    QByteArray out;
    family(out, "wharfcenter_build_info", "gauge",
           "Always 1: the version of this Center and of the Qt it runs on, as labels.");
    // The information is in the labels and the value is a constant. qVersion() gives the Qt
    // library loaded at run time, which can differ from the one used for building.
    sample(out, "wharfcenter_build_info", 1,
           "version=\"" + labelValue(QStringLiteral(WK_VERSION_TEXT)) + "\",qt_version=\"" +
               labelValue(QString::fromLatin1(qVersion())) + '"');
    processSeries(out);
    family(out, "wharfcenter_nodes", "gauge", "Registered nodes.");
    sample(out, "wharfcenter_nodes", quint64(m_server.registeredCount()));
    family(out, "wharfcenter_connections", "gauge", "Open control connections, registered or not.");
    sample(out, "wharfcenter_connections", quint64(m_server.connectionCount()));
    family(out, "wharfcenter_sessions", "gauge", "Sessions by state.");
    sample(out, "wharfcenter_sessions", setup, "state=\"setup\"");
    sample(out, "wharfcenter_sessions", relaying, "state=\"relaying\"");
    family(out, "wharfcenter_setups_started_total", "counter", "Session set-ups started.");
    sample(out, "wharfcenter_setups_started_total", m.setupsStarted);
    family(out, "wharfcenter_setups_failed_total", "counter",
           "Session set-ups failed, by the step that failed.");
    // Every step from the start, at 0 until it happens.
    QMap<QString, quint64> failed = m.setupsFailed;
    // value() returns 0 for a step that has not been counted, and a step already counted gets its
    // own number back. Steps counted under a name outside failureSteps() remain in the copy and
    // are written as well.
    for (const QString& step : CenterSession::failureSteps())
        failed.insert(step, m.setupsFailed.value(step));
    // QMap iterates in key order, so the steps keep the same order from one call to the next.
    for (auto it = failed.cbegin(); it != failed.cend(); ++it)
        sample(out, "wharfcenter_setups_failed_total", it.value(),
               "step=\"" + labelValue(it.key()) + '"');
    family(out, "wharfcenter_session_requests_refused_total", "counter",
           "Session requests answered 0 at once (unknown node or service, access, limits).");
    sample(out, "wharfcenter_session_requests_refused_total", m.sessionRequestsRefused);
    family(out, "wharfcenter_sessions_ended_total", "counter", "Relayed sessions that ended.");
    sample(out, "wharfcenter_sessions_ended_total", m.sessionsEnded);
    family(out, "wharfcenter_relayed_bytes_total", "counter",
           "Bytes relayed by ended and relaying sessions, by direction.");
    // Both samples come from the sums made at the top, so the two directions and the session
    // counts belong to the same pass over the sessions.
    sample(out, "wharfcenter_relayed_bytes_total", toPublisher, "direction=\"to_publisher\"");
    sample(out, "wharfcenter_relayed_bytes_total", toRequester, "direction=\"to_requester\"");
    family(out, "wharfcenter_relay_connections_refused_total", "counter",
           "Relay connections refused for coming from another address than the node's.");
    sample(out, "wharfcenter_relay_connections_refused_total", m.relayConnectionsRefused);
    family(out, "wharfcenter_registrations_refused_total", "counter", "Registrations refused.");
    sample(out, "wharfcenter_registrations_refused_total", m.registrationsRefused);
    family(out, "wharfcenter_nodes_dropped_total", "counter", "Registered nodes dropped.");
    sample(out, "wharfcenter_nodes_dropped_total", m.nodesDropped);
    // These two write complete families of their own, so they must be called between families and
    // never between a family() and its samples.
    appendTransports(out);
    appendCluster(out);
    return out;
}
