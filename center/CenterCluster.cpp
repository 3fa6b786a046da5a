// The cluster: the registry in etcd, the links to other Centers and what travels on them.
#include "center/CenterCluster.h"

#include "center/CenterLog.h"
#include "center/EtcdClient.h"
#include "center/EtcdLeaseKeeper.h"
#include "center/EtcdWatch.h"
#include "center/NodeConnection.h"
#include "center/NodeRegistry.h"
#include "center/PeerLink.h"
#include "center/SessionBroker.h"
#include "platform/net/HostResolver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>

namespace {
// How a claim ends. HeldHere means that this Center already holds the name under its current
// lease; settle() turns the value into the registry's own.
enum Outcome { Taken = 0, HeldHere = 1, Refused = 2 };
// A name taken over from a dead holder is tried again at most this often in one claim.
constexpr int kClaimAttempts = 4;

// Anything but a well-formed JSON object gives an empty object, so callers read empty strings and
// zeros from it instead of handling an error.
QJsonObject parseObject(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    return error.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
}

// Entries that are no strings, or empty ones, are dropped; a value that is no array gives an empty
// list.
QStringList stringList(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& v : value.toArray())
        if (v.isString() && !v.toString().isEmpty())
            out << v.toString();
    return out;
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

CenterCluster::CenterCluster(const CenterSettings& settings, NodeRegistry& registry,
                             SessionBroker& broker, CenterTls* nodeTls)
    : m_settings(settings), m_registry(registry), m_broker(broker), m_nodeTls(nodeTls),
      m_name(settings.cluster.name), m_prefix(settings.cluster.prefix.toUtf8()) {
    m_listening.setListener(this);
    // Single shot: each registryLost() starts it anew, and a join that succeeds leaves it at rest.
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { join(); });
}

CenterCluster::~CenterCluster() {
    stop();
}

bool CenterCluster::start(QString* error) {
    // True means that the peer port listens and etcd has a usable endpoint, not that the registry
    // was reached: the first join() runs from the event loop, and until joined() claims are
    // refused.
    const CenterSettings::Cluster& c = m_settings.cluster;
    // The contents are compared, not the paths, so a copy of the same CA under another name is
    // noticed too.
    if (m_settings.tls.enabled() && fileBytes(c.ca) == fileBytes(m_settings.tls.ca)) {
        *error = QStringLiteral("CLUSTER CA %1 is the CA of node certificates: a node could "
                                "pass for a Center; give the Centers a CA of their own")
                     .arg(c.ca);
        return false;
    }
    // The same certificate, key and CA are loaded twice, because a Center is the server on links
    // it accepts (m_tls) and the client on links it opens (m_clientTls).
    CenterSettings::Tls files;
    files.certificate = c.certificate;
    files.key = c.key;
    files.ca = c.ca;
    files.plain = false;
    if (!m_tls.load(files, error)) {
        *error = QStringLiteral("CLUSTER: %1").arg(*error);
        return false;
    }
    const QString clientError =
        m_clientTls.load(TlsContext::Role::Client, {c.certificate, c.key, c.ca, QString()});
    if (!clientError.isEmpty()) {
        *error = QStringLiteral("CLUSTER: %1").arg(clientError);
        return false;
    }
    const SocketAddress at = m_settings.bindAddress(quint16(c.peerPort));
    m_listening.setStandardKeepAlive();
    if (!m_listening.open(at, 128)) {
        *error = QStringLiteral("CLUSTER: cannot listen on peer port %1: %2")
                     .arg(c.peerPort)
                     .arg(QString::fromLocal8Bit(strerror(m_listening.lastError())));
        return false;
    }
    // Read from the listener once it is open; join() publishes this number for the other Centers
    // to connect to.
    m_peerPort = m_listening.port();
    m_etcd = std::make_unique<EtcdClient>(c.etcd);
    if (m_etcd->endpoints().isEmpty()) {
        *error =
            QStringLiteral("CLUSTER ETCD: no usable endpoint in \"%1\"").arg(c.etcd.join(u','));
        return false;
    }
    CenterLog::event("cluster-listening", {{"center", m_name},
                                           {"peer_port", QString::number(m_peerPort)},
                                           {"etcd", m_etcd->endpoints().join(u',')}});
    QTimer::singleShot(0, this, [this] { join(); });
    return true;
}

void CenterCluster::stop() {
    if (m_stopped)
        return;
    // Set before anything is torn down: answers of etcd, the resolver and deferred calls that
    // still arrive look at it and return. It also makes the call from the destructor harmless
    // after an explicit stop.
    m_stopped = true;
    m_retryTimer.stop();
    m_watch.reset();
    if (m_keeper)
        m_keeper->stop();
    m_keeper.reset();
    // The names go at once if etcd takes it (leaving() until it answers), else when the
    // lease expires.
    if (m_etcd && m_lease && m_registryUp) {
        // Revoking the lease makes etcd delete all keys attached to it, so names, address and
        // rules digest need no deletes of their own. m_etcd is kept, as it still has to carry this
        // request.
        m_leaving = true;
        m_etcd->revokeLease(m_lease, [this](const EtcdClient::Result&) { m_leaving = false; });
    }
    for (auto& claim : m_claims)
        delete claim.timer;
    m_claims.clear();
    for (PeerLink* link : std::as_const(m_allLinks)) {
        link->close();
        link->deleteLater();
    }
    m_allLinks.clear();
    m_links.clear();
    m_listening.close();
}

void CenterCluster::applySettings(const CenterSettings& settings) {
    // Only the rules are taken over; every other setting keeps the value it had at the start. The
    // digest is written only if it changed, and not while the registry is down, since the next
    // join() writes it anyway.
    const QByteArray before = m_settings.rulesDigest();
    m_settings.access = settings.access;
    m_settings.pins = settings.pins;
    m_settings.ruleLines = settings.ruleLines;
    if (m_settings.rulesDigest() != before && m_registryUp)
        m_etcd->put(
            key("rules", m_name),
            QJsonDocument(QJsonObject{{"digest", QString::fromLatin1(m_settings.rulesDigest())}})
                .toJson(QJsonDocument::Compact),
            m_lease, [](const EtcdClient::Result&) {});
}

// The prefix is used as it is, with no separator added: prefix "p/", kind "nodes" and name "a"
// give "p/nodes/a". onEvent() takes keys apart by the same form.
QByteArray CenterCluster::key(const char* kind, const QString& name) const {
    return m_prefix + kind + '/' + name.toUtf8();
}

// Gives, for example, {"center":"c1","services":["s1","s2"]}. "center" is what the other Centers,
// and this one after a new lease, tell the holder by.
QByteArray CenterCluster::nodeValue(const QStringList& services) const {
    return QJsonDocument(
               QJsonObject{{"center", m_name}, {"services", QJsonArray::fromStringList(services)}})
        .toJson(QJsonDocument::Compact);
}

// ---- etcd -----------------------------------------------------------------------------------

// A lease first, then this Center's own keys, then the view of the others.
void CenterCluster::join() {
    if (m_stopped || m_joining)
        return;
    m_joining = true;
    // Each join and each loss of the registry raises m_generation. Callbacks keep the number they
    // were started with and return if it has moved on, so a late answer cannot act on a newer
    // lease.
    const quint64 generation = ++m_generation;
    m_etcd->grantLease(m_settings.cluster.ttl, [this,
                                                generation](const EtcdClient::LeaseResult& r) {
        m_joining = false;
        if (m_stopped || generation != m_generation)
            return;
        if (!r.ok || !r.lease)
            return registryLost(QStringLiteral("lease: %1").arg(r.error));
        m_lease = r.lease;
        // The keeper gets the lifetime etcd granted, which may differ from the one asked for.
        m_keeper = std::make_unique<EtcdLeaseKeeper>(*m_etcd, r.lease, r.ttl);
        m_keeper->setLostHandler([this](const QString& why) {
            // Called from the keeper's own handler: it is deleted from the event loop.
            QTimer::singleShot(0, this,
                               [this, why] { registryLost(QStringLiteral("lease lost: ") + why); });
        });
        m_keeper->start();
        const QByteArray me = QJsonDocument(QJsonObject{{"address", m_settings.cluster.address},
                                                        {"port", int(m_peerPort)}})
                                  .toJson(QJsonDocument::Compact);
        // Written under the lease, so the entry vanishes by itself if this Center dies. Only its
        // success leads to joined(): until then no name is claimed.
        m_etcd->put(key("centers", m_name), me, m_lease,
                    [this, generation](const EtcdClient::Result& put) {
                        if (m_stopped || generation != m_generation)
                            return;
                        if (!put.ok)
                            return registryLost(QStringLiteral("write: %1").arg(put.error));
                        joined();
                    });
        // The result is not waited for: the digest only serves to report rules that differ, and no
        // claim depends on it.
        m_etcd->put(
            key("rules", m_name),
            QJsonDocument(QJsonObject{{"digest", QString::fromLatin1(m_settings.rulesDigest())}})
                .toJson(QJsonDocument::Compact),
            m_lease, [](const EtcdClient::Result&) {});
    });
}

void CenterCluster::joined() {
    m_registryUp = true;
    m_registryError.clear();
    CenterLog::event("cluster-joined",
                     {{"center", m_name}, {"lease", QString::number(m_lease, 16)}});
    // The names held here are sent before the view of the others is read. onEvent() leaves out
    // records of this Center, so the two do not get in each other's way.
    writeOwnAgain();
    resync();
}

void CenterCluster::registryLost(const QString& why) {
    if (m_stopped)
        return;
    // Makes every answer still on its way void before the state below is reset. m_remoteNames and
    // m_centers are left as they are: the last known view stays in use until resync() replaces it.
    ++m_generation;
    const bool wasUp = m_registryUp;
    m_registryUp = false;
    m_registryError = why;
    m_joining = false;
    m_watch.reset();
    if (m_keeper)
        m_keeper->stop();
    m_keeper.reset();
    m_lease = 0;
    // A further loss while a retry is already pending is not logged again.
    if (wasUp || !m_retryTimer.isActive())
        CenterLog::event("cluster-registry-lost", {{"center", m_name}, {"reason", why}});
    m_retryTimer.start();
}

// Every name held here is written again on the new lease. One another Center took while
// this one could not show it held it is that Center's now: this Center's node goes.
void CenterCluster::writeOwnAgain() {
    const quint64 generation = m_generation;
    const QList<const NodeConnection*> nodes = m_registry.registeredNodes();
    // Each name ends in one of three ways: created afresh, found under this Center's name from an
    // earlier lease, or found with another holder. The callback keeps the name and not the node,
    // which may be gone by then.
    for (const NodeConnection* node : nodes) {
        const QString name = node->name;
        m_etcd->createIfAbsent(
            key("nodes", name), nodeValue(node->services), m_lease,
            [this, generation, name](const EtcdClient::TxnResult& r) {
                if (m_stopped || generation != m_generation || !r.ok)
                    return;
                if (r.succeeded) {
                    // m_own keeps the revision of this Center's last known write of a name.
                    // servicesChanged() and released() make their writes depend on it, so a record
                    // another Center has written since is left alone.
                    m_own.insert(name, r.revision);
                    return;
                }
                const QJsonObject holder =
                    r.current ? parseObject(r.current->value) : QJsonObject();
                const QString center = holder.value(QLatin1String("center")).toString();
                if (center == m_name && r.current) {
                    // Still ours (an earlier lease): carried over to this one.
                    m_own.insert(name, r.current->modRevision);
                    // A key stays attached to the lease it was written with and would go when that
                    // one expires; writing it again moves it to the current lease. The condition
                    // on the revision keeps this from overwriting a change made in between.
                    m_etcd->putIf(key("nodes", name), r.current->value, m_lease,
                                  r.current->modRevision,
                                  [this, name](const EtcdClient::TxnResult& p) {
                                      if (p.ok && p.succeeded)
                                          m_own.insert(name, p.revision);
                                  });
                    return;
                }
                // Forgotten before the node is dropped, so that a released() for it finds nothing
                // and does not touch the new holder's record.
                m_own.remove(name);
                m_registry.dropNamed(name,
                                     QStringLiteral("name taken on Center %1 while the registry "
                                                    "was unreachable")
                                         .arg(center));
            });
    }
}

void CenterCluster::resync() {
    const quint64 generation = m_generation;
    m_etcd->rangePrefix(m_prefix, [this, generation](const EtcdClient::RangeResult& r) {
        if (m_stopped || generation != m_generation)
            return;
        if (!r.ok)
            return registryLost(QStringLiteral("read: %1").arg(r.error));
        // The old view is set aside and compared afterwards, because a plain read shows no
        // deletions. With a and b before and b and c now, a is removed, b is set again and c is
        // added.
        const QSet<QString> before = m_remoteNames;
        const QHash<QString, CenterEntry> centersBefore = m_centers;
        m_remoteNames.clear();
        m_centers.clear();
        for (const EtcdClient::KeyValue& kv : r.keyValues)
            onEvent(kv.key, &kv.value);
        for (const QString& name : before)
            if (!m_remoteNames.contains(name))
                m_registry.removeRemoteNode(name);
        for (auto it = centersBefore.cbegin(); it != centersBefore.cend(); ++it)
            if (!m_centers.contains(it.key()))
                CenterLog::event("cluster-center-gone", {{"center", it.key()}});
        m_revision = r.revision;
        // The read shows the registry at r.revision, so a read at revision 41 is followed by a
        // watch from 42: no change falls between them and none comes twice.
        startWatch(r.revision + 1);
    });
}

void CenterCluster::startWatch(qint64 fromRevision) {
    const quint64 generation = m_generation;
    EtcdClient::WatchHandlers handlers;
    handlers.events = [this](const QList<EtcdClient::Event>& events, qint64 revision) {
        for (const EtcdClient::Event& e : events)
            onEvent(e.keyValue.key, e.type == EtcdClient::Event::Put ? &e.keyValue.value : nullptr);
        m_revision = std::max(m_revision, revision);
    };
    handlers.ended = [this, generation](const EtcdClient::WatchEnd& end) {
        // Deferred because this handler belongs to the watch that m_watch.reset() destroys. The
        // generation is checked here and again after the delay, since the registry may be lost and
        // joined anew during either wait.
        QTimer::singleShot(0, this, [this, generation, end] {
            if (m_stopped || generation != m_generation)
                return;
            m_watch.reset();
            CenterLog::event("cluster-watch-ended", {{"reason", end.error}});
            // The view is read whole again once etcd answers: nothing missed, nothing repeated.
            QTimer::singleShot(kRetryMs, this, [this, generation] {
                if (!m_stopped && generation == m_generation)
                    resync();
            });
        });
    };
    m_watch = m_etcd->watchPrefix(m_prefix, fromRevision, std::move(handlers));
}

// One key of the registry as it is now (`value` null: deleted).
void CenterCluster::onEvent(const QByteArray& fullKey, const QByteArray* value) {
    if (!fullKey.startsWith(m_prefix))
        return;
    const QByteArray rest = fullKey.mid(m_prefix.size());
    // Only the first slash separates: "nodes/a/b" is kind "nodes" with name "a/b". A rest without
    // a slash, or one that starts with it, is no key of this form and is ignored.
    const qsizetype slash = rest.indexOf('/');
    if (slash <= 0)
        return;
    const QByteArray kind = rest.left(slash);
    const QString name = QString::fromUtf8(rest.mid(slash + 1));
    if (name.isEmpty())
        return;
    if (kind == "nodes") {
        const QJsonObject v = value ? parseObject(*value) : QJsonObject();
        const QString center = v.value(QLatin1String("center")).toString();
        // A deleted record, one without a holder and one of this Center all mean that no other
        // Center holds the name. This also covers a name that moves from another Center to this
        // one. The registry is told only if it knew the name as remote.
        if (!value || center.isEmpty() || center == m_name) {
            if (m_remoteNames.remove(name))
                m_registry.removeRemoteNode(name);
            return;
        }
        m_remoteNames.insert(name);
        m_registry.setRemoteNode(name, {center, stringList(v.value(QLatin1String("services")))});
    } else if (kind == "centers" && name != m_name) {
        if (!value) {
            m_centers.remove(name);
            CenterLog::event("cluster-center-gone", {{"center", name}});
            return;
        }
        const QJsonObject v = parseObject(*value);
        // The entry may already exist without an address, made by a "rules" key that was read
        // first, so an empty address and not a missing entry marks a Center as new.
        CenterEntry& entry = m_centers[name];
        const bool fresh = entry.address.isEmpty();
        entry.address = v.value(QLatin1String("address")).toString();
        entry.port = v.value(QLatin1String("port")).toInt();
        if (fresh)
            CenterLog::event("cluster-center", {{"center", name},
                                                {"address", entry.address},
                                                {"port", QString::number(entry.port)}});
    } else if (kind == "rules" && name != m_name) {
        const QByteArray digest =
            value ? parseObject(*value).value(QLatin1String("digest")).toString().toLatin1()
                  : QByteArray();
        CenterEntry& entry = m_centers[name];
        // Logged when the digest differs from ours and from the one last seen there, so the same
        // digest written again stays quiet.
        if (value && digest != m_settings.rulesDigest() && entry.rules != digest)
            CenterLog::event("cluster-rules-differ",
                             {{"center", name},
                              {"theirs", QString::fromLatin1(digest)},
                              {"ours", QString::fromLatin1(m_settings.rulesDigest())}});
        entry.rules = digest;
    }
}

bool CenterCluster::rulesAgree() const {
    const QByteArray mine = m_settings.rulesDigest();
    for (const CenterEntry& c : m_centers)
        if (!c.rules.isEmpty() && c.rules != mine)
            return false;
    return true;
}

// ---- names ----------------------------------------------------------------------------------

void CenterCluster::claim(quint64 nodeId, const QString& name, const QStringList& services) {
    // The claim is known by this number throughout, since its node may go, or its name be claimed
    // again, while etcd or another Center is being asked. It ends through settle(), at the latest
    // when the timer below fires.
    const quint64 id = m_nextClaim++;
    Claim& c = m_claims[id];
    c.nodeId = nodeId;
    c.name = name;
    c.services = services;
    c.timer = new QTimer(this);
    c.timer->setSingleShot(true);
    connect(c.timer, &QTimer::timeout, this, [this, id] {
        settle(id, Refused, QStringLiteral("name registry did not settle in time"));
    });
    c.timer->start(kClaimTimeoutMs);
    tryClaim(id);
}

// One round of a claim: create the record if the name is free, else look at who holds it. A record
// that may go is removed and the next round starts; one of another Center waits for the answer to
// a probe.
void CenterCluster::tryClaim(quint64 claimId) {
    auto it = m_claims.find(claimId);
    // The claim was settled while this call was on its way, for instance by its time-out.
    if (it == m_claims.end())
        return;
    if (!m_registryUp) {
        CenterLog::event("cluster-refused", {{"node", it->name},
                                             {"reason", QStringLiteral("registry unreachable")},
                                             {"error", m_registryError}});
        return settle(claimId, Refused, QStringLiteral("name registry unreachable"));
    }
    // With a limit of 4, rounds one to four reach etcd and the fifth is refused. This ends a
    // contest in which other Centers keep taking the name in between.
    if (++it->attempts > kClaimAttempts)
        return settle(claimId, Refused, QStringLiteral("name registry busy"));
    const quint64 generation = m_generation;
    const QString name = it->name;
    m_etcd->createIfAbsent(
        key("nodes", name), nodeValue(it->services), m_lease,
        [this, claimId, generation, name](const EtcdClient::TxnResult& r) {
            if (m_stopped || !m_claims.contains(claimId))
                return;
            // After a change of generation even a successful write is refused: it was made under a
            // lease this Center no longer uses.
            if (!r.ok || generation != m_generation) {
                CenterLog::event("cluster-refused", {{"node", name},
                                                     {"reason", QStringLiteral("registry error")},
                                                     {"error", r.error}});
                return settle(claimId, Refused, QStringLiteral("name registry unreachable"));
            }
            if (r.succeeded) {
                m_own.insert(name, r.revision);
                return settle(claimId, Taken, {});
            }
            if (!r.current)
                return tryClaim(claimId); // gone meanwhile
            const EtcdClient::KeyValue held = *r.current;
            const QString holder =
                parseObject(held.value).value(QLatin1String("center")).toString();
            if (holder == m_name && held.lease == m_lease) {
                // m_own knows the name, so an earlier claim here already took it: the registry has
                // to decide between its own two nodes.
                if (m_own.contains(name))
                    return settle(claimId, HeldHere, {});
                // A write of ours sent twice (a retry after a time-out): it is this claim's.
                m_own.insert(name, held.modRevision);
                return settle(claimId, Taken, {});
            }
            const auto takeOver = [this, claimId, generation, name,
                                   modRevision = held.modRevision] {
                // Removes the record only at the revision that was looked at. Whether it did is
                // not asked: if the record changed meanwhile it stays, and the next round meets
                // its new holder.
                m_etcd->removeIf(key("nodes", name), modRevision,
                                 [this, claimId, generation](const EtcdClient::TxnResult& d) {
                                     if (m_stopped || !m_claims.contains(claimId))
                                         return;
                                     if (!d.ok || generation != m_generation)
                                         return settle(claimId, Refused,
                                                       QStringLiteral("name registry unreachable"));
                                     tryClaim(claimId);
                                 });
            };
            if (holder == m_name || holder.isEmpty())
                return takeOver(); // left by an earlier lease of this Center
            // Held by another Center: it probes its node, and the name is taken over only if
            // the node does not answer.
            Claim& c = m_claims[claimId];
            // Three maps follow a probe: m_probes leads from its number to the claim,
            // m_probeCenter to the Center asked, and m_waitingTakeOver keeps what to do if the
            // node is dead. settle() and linkFailed() clear them as well.
            c.probeSeq = m_nextProbeSeq++;
            m_probes.insert(c.probeSeq, claimId);
            m_waitingTakeOver.insert(claimId, takeOver);
            CenterLog::event("name-claimed", {{"node", name}, {"holder_center", holder}});
            sendToPeer(holder,
                       QJsonObject{{"op", "probe"}, {"name", name}, {"seq", double(c.probeSeq)}});
            // This may follow the send, because sendToPeer() reports an unknown Center from the
            // event loop only, and linkFailed() then finds the entry.
            m_probeCenter.insert(c.probeSeq, holder);
        });
}

void CenterCluster::onProbed(const QString& center, qint64 seq, bool alive) {
    // Taken out rather than looked up, so a probe is answered once; an unknown number gives 0,
    // which stands for no claim.
    const quint64 claimId = m_probes.take(seq);
    const QString asked = m_probeCenter.take(seq);
    const auto takeOver = m_waitingTakeOver.take(claimId);
    // An answer counts only if it comes from the Center that was asked and the claim is still
    // open.
    if (!claimId || asked != center || !m_claims.contains(claimId))
        return;
    if (alive)
        return settle(claimId, Refused,
                      QStringLiteral("name in use by a live node on Center %1").arg(center));
    if (takeOver)
        takeOver();
}

void CenterCluster::settle(quint64 claimId, int outcome, const QString& reason) {
    const auto it = m_claims.find(claimId);
    if (it == m_claims.end())
        return;
    // Copied and erased before the registry is told, so a call back into this class from there
    // finds the claim gone. It also makes the first outcome final: a later time-out or answer
    // returns above.
    const Claim c = *it;
    m_claims.erase(it);
    // 0 means that no probe is out. Otherwise its entries go too, so an answer that comes late
    // leads nowhere.
    if (c.probeSeq) {
        m_probes.remove(c.probeSeq);
        m_probeCenter.remove(c.probeSeq);
    }
    m_waitingTakeOver.remove(claimId);
    // Not deleted at once, because settle() may be running inside this timer's own timeout.
    if (c.timer)
        c.timer->deleteLater();
    m_registry.claimSettled(c.nodeId, c.name,
                            outcome == Taken      ? NodeRegistry::Claim::Taken
                            : outcome == HeldHere ? NodeRegistry::Claim::HeldHere
                                                  : NodeRegistry::Claim::Refused,
                            reason);
}

void CenterCluster::servicesChanged(const QString& name, const QStringList& services) {
    const auto it = m_own.constFind(name);
    if (it == m_own.cend() || !m_registryUp)
        return; // written whole when the registry is back
    m_etcd->putIf(key("nodes", name), nodeValue(services), m_lease, it.value(),
                  [this, name](const EtcdClient::TxnResult& r) {
                      // The name may have been released while the write was on its way; storing
                      // the revision then would bring it back into m_own.
                      if (r.ok && r.succeeded && m_own.contains(name))
                          m_own.insert(name, r.revision);
                  });
}

void CenterCluster::released(const QString& name) {
    const auto it = m_own.constFind(name);
    if (it == m_own.cend())
        return;
    const qint64 modRevision = it.value();
    // Forgotten whether or not etcd can be told. With the registry down nothing is sent, and the
    // record goes when its lease expires.
    m_own.erase(it);
    if (m_registryUp)
        m_etcd->removeIf(key("nodes", name), modRevision, [](const EtcdClient::TxnResult&) {});
}

// ---- links ----------------------------------------------------------------------------------

void CenterCluster::notifyOnAcceptReady(ListenSocket* socket) {
    // Accepts until the listener has nothing more to give, as several connections may stand behind
    // one notification.
    while (!m_stopped) {
        auto* link = new PeerLink(m_nextLink++, m_name, this);
        if (!link->acceptFrom(*socket, m_tls.context())) {
            delete link;
            return;
        }
        // Known by its id only for now; it enters m_links, where messages look for a link, in
        // notifyOnPeerReady().
        m_allLinks.insert(link->id(), link);
    }
}

// A link on its way counts as a link: messages wait for it.
bool CenterCluster::linkTo(const QString& center) {
    // The two checks cover a link that is ready and an address being looked up, the loop after
    // them a connection being made. In each case a second message must not start a second
    // connection.
    if (m_links.contains(center) || m_resolving.contains(center))
        return true;
    for (PeerLink* link : std::as_const(m_allLinks))
        if (link->outgoing() && link->center() == center && !link->closed())
            return true;
    // An entry can lack its address when only the rules digest of that Center has been seen.
    const auto entry = m_centers.constFind(center);
    if (entry == m_centers.cend() || entry->address.isEmpty() || entry->port <= 0)
        return false;
    const QString host = entry->address;
    const auto resolver = std::make_shared<HostResolver>();
    // The map keeps the resolver alive while it works; the callback takes it out again, which also
    // ends the "on its way" state that linkTo() reports.
    m_resolving.insert(center, resolver);
    resolver->start(host, quint16(entry->port),
                    [this, center, host](const QList<SocketAddress>& addresses, int error) {
                        // The resolver is freed from the event loop, not inside its callback.
                        QTimer::singleShot(0, this, [r = m_resolving.take(center)] {});
                        if (m_stopped)
                            return;
                        if (addresses.isEmpty()) {
                            CenterLog::event(
                                "cluster-link-failed",
                                {{"center", center},
                                 {"reason", QStringLiteral("cannot resolve %1: %2")
                                                .arg(host, HostResolver::errorText(error))}});
                            return linkFailed(center);
                        }
                        auto* link = new PeerLink(m_nextLink++, m_name, this);
                        m_allLinks.insert(link->id(), link);
                        link->connectTo(center, host, addresses, m_clientTls);
                    });
    return true;
}

// Whoever waits for an answer of that Center learns now that none will come.
void CenterCluster::linkFailed(const QString& center) {
    // Messages that were queued are dropped, not kept for a later link: the broker and the claims
    // are told of the failure below and must not have old requests sent after it.
    m_waiting.remove(center);
    m_broker.peerLost(center);
    // Collected first, because the loop below removes from m_probeCenter, which must not change
    // while it is walked.
    QList<qint64> seqs;
    for (auto it = m_probeCenter.cbegin(); it != m_probeCenter.cend(); ++it)
        if (it.value() == center)
            seqs << it.key();
    // A Center that cannot be reached may be gone: its names go with its lease, so a claim
    // on one of them looks again every moment until the claim's own time-out.
    for (qint64 seq : seqs) {
        const quint64 claimId = m_probes.take(seq);
        m_probeCenter.remove(seq);
        // No answer from the Center does not prove its node dead, so the record is not removed.
        // The claim asks etcd again instead and gets the name once the record is gone.
        m_waitingTakeOver.remove(claimId);
        if (!m_claims.contains(claimId))
            continue;
        m_claims[claimId].probeSeq = 0;
        // tryClaim() adds the one taken off here, so a claim at 1 goes to 0 and back to 1. Such
        // rounds never reach the limit; only the claim's timer bounds them.
        --m_claims[claimId].attempts; // waiting for a lease to expire is not a failed attempt
        CenterLog::event("name-claim-waits", {{"node", m_claims[claimId].name},
                                              {"holder_center", center},
                                              {"reason", QStringLiteral("Center unreachable")}});
        QTimer::singleShot(kRetryMs, this, [this, claimId] { tryClaim(claimId); });
    }
}

void CenterCluster::sendToPeer(const QString& center, const QJsonObject& message) {
    if (m_stopped)
        return;
    // With a ready link the message goes out at once. Otherwise it is queued, and
    // notifyOnPeerReady() sends the queue in order.
    if (PeerLink* ready = m_links.value(center))
        return ready->send(message);
    m_waiting[center].append(message);
    if (!linkTo(center)) {
        CenterLog::event("cluster-link-failed",
                         {{"center", center}, {"reason", QStringLiteral("unknown Center")}});
        // Answered from the event loop: the sender may be inside its own set-up.
        QTimer::singleShot(0, this, [this, center] {
            // A link opened by the other side may have become ready since; it has then taken the
            // queued messages, and nothing has failed.
            if (!m_stopped && !m_links.contains(center))
                linkFailed(center);
        });
    }
}

void CenterCluster::notifyOnPeerReady(PeerLink* link) {
    CenterLog::event("cluster-linked", {{"center", link->center()},
                                        {"addr", link->peer().toString()},
                                        {"direction", link->outgoing() ? "out" : "in"}});
    // The first ready link stays in use. A second one, as when two Centers connect to each other
    // at the same time, is kept in m_allLinks as a spare.
    if (!m_links.contains(link->center()))
        m_links.insert(link->center(), link);
    // Sent over the link that has just become ready, even if another one is in m_links.
    const QList<QJsonObject> waiting = m_waiting.take(link->center());
    for (const QJsonObject& m : waiting)
        link->send(m);
}

void CenterCluster::notifyOnPeerLost(PeerLink* link, const QString& reason) {
    const QString center = link->center();
    // Taken out first, so the search for a replacement below cannot find the lost link itself. The
    // object lives until control is back in the event loop, so it can still be read here.
    m_allLinks.remove(link->id());
    link->deleteLater();
    CenterLog::event("cluster-link-lost",
                     {{"center", center}, {"addr", link->peer().toString()}, {"reason", reason}});
    if (m_stopped)
        return;
    bool wasTheLink = false;
    if (m_links.value(center) == link) {
        m_links.remove(center);
        wasTheLink = true;
        // Another ready link with that Center takes over.
        for (PeerLink* other : std::as_const(m_allLinks))
            if (other->ready() && other->center() == center) {
                m_links.insert(center, other);
                wasTheLink = false;
                break;
            }
    }
    // Waiting parties are told in two cases: the link in use is lost without a replacement, or an
    // outgoing one fails before it was ready and no other link exists. Nothing here waits for an
    // incoming link that never became ready.
    const bool wasOnItsWay = !link->ready() && link->outgoing();
    if (wasTheLink || (wasOnItsWay && !m_links.contains(center)))
        linkFailed(center);
}

void CenterCluster::notifyOnPeerMessage(PeerLink* link, const QJsonObject& message) {
    const QString op = message.value(QLatin1String("op")).toString();
    const QString center = link->center();
    if (op == u"probe") {
        const QString name = message.value(QLatin1String("name")).toString();
        const double seq = message.value(QLatin1String("seq")).toDouble();
        // The probe may be answered after this link is gone, so the callback keeps the id and
        // looks the link up again; without a ready one the answer is dropped.
        const quint64 linkId = link->id();
        m_registry.probeForPeer(name, [this, linkId, seq](bool alive) {
            if (PeerLink* l = m_allLinks.value(linkId); l && l->ready())
                l->send(QJsonObject{{"op", "probed"}, {"seq", seq}, {"alive", alive}});
        });
        return;
    }
    if (op == u"probed")
        return onProbed(center, qint64(message.value(QLatin1String("seq")).toDouble()),
                        message.value(QLatin1String("alive")).toBool());
    onSessionMessage(link, op, message);
}

void CenterCluster::onSessionMessage(PeerLink* link, const QString& op,
                                     const QJsonObject& message) {
    // Taken from the link and not from the message, so a Center can only speak about sessions of
    // its own.
    const QString center = link->center();
    const qint32 sid = message.value(QLatin1String("sid")).toInt();
    // A missing or non-numeric "sid" reads as 0 and is dropped here too.
    if (sid <= 0)
        return;
    if (op == u"open") {
        SessionBroker::Party requester;
        requester.name = message.value(QLatin1String("requester")).toString();
        requester.center = center;
        requester.remoteSession = sid;
        requester.address = link->peer();
        // The requesting side is represented by its Center, so the cluster's certificate applies
        // to it and not the one for nodes.
        requester.tls = &m_tls;
        const QString publisherName = message.value(QLatin1String("publisher")).toString();
        const QString service = message.value(QLatin1String("service")).toString();
        const NodeConnection* node = m_registry.registered(publisherName);
        if (!node) {
            // The node is not registered here, perhaps gone since the other Center last saw it.
            // The broker is asked all the same, without a publisher, so the outcome is decided in
            // one place.
            m_broker.remoteRequest(requester, publisherName, service, nullptr, {});
            return;
        }
        const SessionBroker::Party publisher{
            node->id(), node->name, node->peer(), node->tls ? m_nodeTls : nullptr, {}, 0};
        m_broker.remoteRequest(requester, publisherName, service, &publisher, node->services);
    } else if (op == u"opened") {
        const int port = message.value(QLatin1String("port")).toInt();
        // Checked before the cast to 16 bits, which would turn 65537 into port 1.
        if (port <= 0 || port > 65535)
            return;
        const auto entry = m_centers.constFind(center);
        const QString host = entry != m_centers.cend() ? entry->address : link->peer().host();
        // The published address may be a host name, which gives no numeric address. The link's own
        // peer address is used then, which saves a lookup; the name is still passed on as `host`.
        SocketAddress at = SocketAddress::fromNumeric(host, 0);
        if (!at.isValid())
            at = link->peer();
        m_broker.remoteOpened(center, sid, quint16(port), host, at, m_clientTls);
    } else if (op == u"result") {
        m_broker.remoteResult(center, sid, message.value(QLatin1String("result")).toInt(),
                              message.value(QLatin1String("why")).toString());
    } else if (op == u"cancel") {
        m_broker.remoteCancel(center, sid, message.value(QLatin1String("why")).toString());
    }
}

QList<CenterCluster::PeerInfo> CenterCluster::peers() const {
    QList<PeerInfo> out;
    const QByteArray mine = m_settings.rulesDigest();
    QStringList names = m_centers.keys();
    // A Center can be linked without being in the registry view, for instance after its entry
    // went; it is listed too, with an empty address.
    for (auto it = m_links.cbegin(); it != m_links.cend(); ++it)
        if (!names.contains(it.key()))
            names << it.key();
    names.sort();
    for (const QString& name : names) {
        PeerInfo p;
        p.name = name;
        const CenterEntry entry = m_centers.value(name);
        p.address = entry.address;
        p.port = entry.port;
        p.rulesAgree = entry.rules.isEmpty() || entry.rules == mine;
        if (const PeerLink* link = m_links.value(name)) {
            p.linked = true;
            p.messagesIn = link->messagesIn();
            p.messagesOut = link->messagesOut();
        }
        out << p;
    }
    return out;
}
