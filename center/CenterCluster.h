// This Center as one of several that act as one network: the node registry kept in etcd, the
// links to the other Centers, and the messages that carry name probes and the halves of
// sessions that cross from one Center to another. Owns its etcd client, lease keeper and
// watch, its peer port, its links and the cluster's TLS; does not own the node registry, the
// session broker or the metrics, which outlive it.
//
// The registry in etcd, under PREFIX:
//   centers/<center>  {"address": ADDRESS, "port": peer port}     on this Center's lease
//   nodes/<node>      {"center": <center>, "services": [...]}     on the holder's lease
//   rules/<center>    {"digest": <digest of ACCESS and NODES>}    on this Center's lease
// A name is taken with one transaction that succeeds only if the key is absent. A name held by
// another Center is settled as within one Center: that Center probes its node, and the name
// is taken over only if the node does not answer. A Center that stops renewing its lease (a
// crash, a kill, a lost network) loses its keys with it after TTL seconds.
//
// Faults: with etcd unreachable, registrations are refused (answered 0, with a log line) and
// everything else goes on from the last view; when etcd answers again, a new lease is taken
// and every name this Center holds is written again. A name another Center took meanwhile
// (its node registered there while this Center could not show it held it) ends this Center's
// node, with a log line.
#pragma once

#include "center/CenterSettings.h"
#include "center/CenterTls.h"
#include "center/NodeRegistryCluster.h"
#include "center/PeerLinkListener.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TlsContext.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

struct CenterMetrics;
class EtcdClient;
class EtcdLeaseKeeper;
class EtcdWatch;
class HostResolver;
class NodeRegistry;
class PeerLink;
class SessionBroker;

class CenterCluster : public QObject,
                      public NodeRegistryCluster,
                      public PeerLinkListener,
                      public ListenSocketListener {
public:
    // A claim waits at most this long for the whole settlement (etcd and a probe by another
    // Center); the node is then refused and may try again.
    static constexpr int kClaimTimeoutMs = 12000;
    // How soon a lost lease or watch is tried again.
    static constexpr int kRetryMs = 1000;

    CenterCluster(const CenterSettings& settings, NodeRegistry& registry, SessionBroker& broker,
                  CenterTls* nodeTls);
    ~CenterCluster() override;
    CenterCluster(const CenterCluster&) = delete;
    CenterCluster& operator=(const CenterCluster&) = delete;

    // Loads the cluster's TLS files and listens on the peer port; etcd is joined from the
    // event loop (and again whenever it is lost). False with *error when the files or the port
    // cannot be used.
    bool start(QString* error);
    // Closes every link and stops renewing the lease (revoked when etcd answers within a
    // moment; else it expires by itself).
    void stop();
    // The lease's revocation, asked for by stop(), has not been answered yet.
    bool leaving() const { return m_leaving; }
    // Rules read again: the digest other Centers compare with.
    void applySettings(const CenterSettings& settings);

    // Sends `message` to Center `center`, linking to it first if need be; dropped if that
    // fails (the sessions waiting for an answer end by their link loss or time-out).
    void sendToPeer(const QString& center, const QJsonObject& message);

    // NodeRegistryCluster
    void claim(quint64 nodeId, const QString& name, const QStringList& services) override;
    void servicesChanged(const QString& name, const QStringList& services) override;
    void released(const QString& name) override;

    // Seen from outside (status port).
    const QString& name() const { return m_name; }
    quint16 peerPort() const { return m_peerPort; }
    bool registryUp() const { return m_registryUp; }
    qint64 revision() const { return m_revision; }
    QString registryError() const { return m_registryError; }
    int ownNames() const { return int(m_own.size()); }
    struct PeerInfo {
        QString name;
        QString address;
        int port = 0;
        bool linked = false;
        bool rulesAgree = true;
        qint64 messagesIn = 0;
        qint64 messagesOut = 0;
    };
    QList<PeerInfo> peers() const;
    bool rulesAgree() const;

private:
    // ListenSocketListener
    void notifyOnAcceptReady(ListenSocket* socket) override;
    // PeerLinkListener
    void notifyOnPeerReady(PeerLink* link) override;
    void notifyOnPeerMessage(PeerLink* link, const QJsonObject& message) override;
    void notifyOnPeerLost(PeerLink* link, const QString& reason) override;

    QByteArray key(const char* kind, const QString& name) const;
    QByteArray nodeValue(const QStringList& services) const;

    // etcd: lease, own keys, view of the others.
    void join();
    void joined();
    void registryLost(const QString& why);
    void resync();
    void startWatch(qint64 fromRevision);
    void onEvent(const QByteArray& key, const QByteArray* value);
    void writeOwnAgain();

    // Claims.
    struct Claim {
        quint64 nodeId = 0;
        QString name;
        QStringList services;
        int attempts = 0;
        qint64 probeSeq = 0;
        QTimer* timer = nullptr;
    };
    void tryClaim(quint64 claimId);
    void settle(quint64 claimId, int outcome, const QString& reason);
    void onProbed(const QString& center, qint64 seq, bool alive);

    // Links.
    bool linkTo(const QString& center);
    void linkFailed(const QString& center);
    void dropLink(PeerLink* link);
    void onSessionMessage(PeerLink* link, const QString& op, const QJsonObject& message);

    CenterSettings m_settings;
    NodeRegistry& m_registry;
    SessionBroker& m_broker;
    CenterTls* m_nodeTls;
    QString m_name;
    QByteArray m_prefix;

    CenterTls m_tls;        // server side: the peer port and relay legs from other Centers
    TlsContext m_clientTls; // links and legs this Center opens
    ListenSocket m_listening;
    quint16 m_peerPort = 0;
    bool m_stopped = false;
    bool m_leaving = false;

    std::unique_ptr<EtcdClient> m_etcd;
    std::unique_ptr<EtcdLeaseKeeper> m_keeper;
    std::unique_ptr<EtcdWatch> m_watch;
    qint64 m_lease = 0;
    bool m_registryUp = false;
    bool m_joining = false;
    qint64 m_revision = 0;
    QString m_registryError;
    QTimer m_retryTimer;
    quint64 m_generation = 0; // bumped whenever the lease is lost: older replies are stale

    QHash<QString, qint64> m_own; // names held here -> mod revision of their key
    QSet<QString> m_remoteNames;  // names other Centers hold, as this Center saw them
    struct CenterEntry {
        QString address;
        int port = 0;
        QByteArray rules;
    };
    QHash<QString, CenterEntry> m_centers; // other Centers, from the registry

    quint64 m_nextClaim = 1;
    QHash<quint64, Claim> m_claims;
    qint64 m_nextProbeSeq = 1;
    QHash<qint64, quint64> m_probes;      // probe seq -> claim id
    QHash<qint64, QString> m_probeCenter; // probe seq -> the Center asked
    // What a claim does once the Center it asked finds its node dead: takes the name over.
    QHash<quint64, std::function<void()>> m_waitingTakeOver;

    quint64 m_nextLink = 1;
    QHash<QString, PeerLink*> m_links;                         // ready links, by Center
    QHash<quint64, PeerLink*> m_allLinks;                      // every link, by id
    QHash<QString, QList<QJsonObject>> m_waiting;              // messages for a link on its way
    QHash<QString, std::shared_ptr<HostResolver>> m_resolving; // links waiting for DNS
};
