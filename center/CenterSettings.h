// The Center's settings: "wharfcenter.ini" (section "CENTER", plus the optional "TLS", "ACCESS"
// and "NODES" sections) overridden by command-line options of the same names in lower case
// ("TLS" keys: "tls" and the key, e.g. --tlscertificate).
// Owns plain values only. A bad value is an error, never a silent default, and so is a line
// the Center would not understand: an unknown section or key, a line without '=', a list with
// an empty item or blanks where commas belong.
#pragma once

#include "center/AccessRules.h"
#include "center/NodePins.h"
#include "platform/net/SocketAddress.h"
#include "platform/settings/StrictIniFile.h"

#include <QString>
#include <QStringList>

class CenterSettings {
public:
    static constexpr const char* kFileName = "wharfcenter.ini";
    static constexpr const char* kSection = "CENTER";

    // Every key, its default and its limits, in one place.
    static constexpr int kDefaultPort = 55000;
    static constexpr int kDefaultProbeInterval = 30; // seconds
    static constexpr int kDefaultProbeTimeout = 90;  // seconds
    static constexpr int kDefaultSetupTimeout = 20;  // seconds
    static constexpr int kDefaultMaxNodes = 10000;
    static constexpr int kDefaultMaxPending = 64;
    // Connections from one address that have not registered yet: enough for a crowd of nodes
    // behind one NAT starting together (each is unregistered for one round trip), few enough
    // that one address cannot fill the connection table.
    static constexpr int kDefaultMaxUnregistered = 256;
    static constexpr int kMaxSeconds = 86400;
    static constexpr const char* kDefaultStatusBind = "127.0.0.1";

    // Control port; 0 takes an ephemeral port (the log says which).
    int port = kDefaultPort;
    // Listen address for control and relay ports; empty = every IPv4 and IPv6 address.
    QString bind;
    // Relay port range; 0-0 = ephemeral ports.
    int relayPortFirst = 0;
    int relayPortLast = 0;
    int probeInterval = kDefaultProbeInterval;
    int probeTimeout = kDefaultProbeTimeout;
    int setupTimeout = kDefaultSetupTimeout;
    int maxNodes = kDefaultMaxNodes;
    int maxPending = kDefaultMaxPending;           // pending set-ups per requesting node
    int maxUnregistered = kDefaultMaxUnregistered; // per source address
    // Status port (HTTP /status and /metrics, without authentication); 0 = off, the default.
    int statusPort = 0;
    // Where the status port listens: one numeric address, 127.0.0.1 unless set.
    QString statusBind = QLatin1String(kDefaultStatusBind);
    AccessRules access;
    NodePins pins;
    // The entries of ACCESS and NODES as read ("ACCESS key=value", sorted): the Centers of a
    // cluster compare a digest of them, since every Center must apply the same rules.
    QStringList ruleLines;
    QByteArray rulesDigest() const;

    // Section "TLS": the Center's certificate and key, the CA that signs node certificates, an
    // optional revocation list (read again whenever its file changes), and whether plain
    // connections are still taken beside TLS on the same ports. Relative paths in the file are
    // relative to the settings directory, on the command line to the current directory.
    static constexpr const char* kTlsSection = "TLS";
    struct Tls {
        QString certificate;
        QString key;
        QString ca;
        QString crl;
        bool plain = true;
        bool enabled() const { return !certificate.isEmpty(); }
    };
    Tls tls;

    // Section "CLUSTER": several Centers acting as one network, the node registry kept in etcd.
    // Off unless ETCD is set; then every other key but TTL and PREFIX is needed. Centers reach
    // each other at ADDRESS (the peer port, and the relay ports for sessions that cross) and
    // speak only mutual TLS with certificates of the cluster's CA, which must not be the CA of
    // node certificates (a node could otherwise pass for a Center).
    static constexpr const char* kClusterSection = "CLUSTER";
    static constexpr int kDefaultClusterTtl = 5; // seconds
    struct Cluster {
        QStringList etcd; // endpoints, "host:port" or "http://host:port"
        QString name;     // this Center's name in the cluster
        QString address;  // host name or address other Centers connect to
        int peerPort = 0; // 0: an ephemeral port (tests)
        int ttl = kDefaultClusterTtl;
        QString prefix = QStringLiteral("/wharfkeep/");
        QString certificate;
        QString key;
        QString ca;
        bool enabled() const { return !etcd.isEmpty(); }
        bool operator==(const Cluster&) const = default;
    };
    Cluster cluster;

    // Reads `iniPath` (a missing file means the defaults), then applies `options` (option name
    // without "--" in lower case, value), which win. False with *error set on the first bad
    // line, key, value or option: "<file>:<line>: <what is wrong>" or "--<option>: ...".
    bool load(const QString& iniPath, const QList<QPair<QString, QString>>& options,
              QString* error);

    // The keys whose values differ from `other`'s ("PROBEINTERVAL", ..., "ACCESS", "NODES").
    QStringList changedKeys(const CenterSettings& other) const;
    // Of those keys, the ones a running Center cannot take over: its ports are open already.
    static bool needsRestart(const QString& key);

    // Where the control port and the relay ports listen: BIND at `port`, or every address of
    // both families when BIND is empty (an IPv6 wildcard that also takes IPv4 peers, or the
    // IPv4 wildcard where IPv6 is missing).
    SocketAddress bindAddress(quint16 port) const;

    // The option names the command line accepts ("port", "bind", ...).
    static QStringList optionNames();
    // The keys of section "TLS" ("CERTIFICATE", ...); each is option "tls" + key in lower case.
    static QStringList tlsKeys();
    // The keys of section "CLUSTER" ("ETCD", ...); each is option "cluster" + key in lower case.
    static QStringList clusterKeys();

private:
    // One known section of the file: its keys (none listed: keys are node names) and what reads
    // its entries. A new section is one more row of the table in the .cpp.
    using SectionLoader = bool (CenterSettings::*)(const StrictIniFile& file, QString* error);
    struct Section {
        const char* name;
        QStringList keys;
        SectionLoader load;
    };
    static const QList<Section>& sections();

    bool loadCenter(const StrictIniFile& file, QString* error);
    bool loadAccess(const StrictIniFile& file, QString* error);
    bool loadNodes(const StrictIniFile& file, QString* error);
    bool apply(const QString& key, const QString& value, const QString& origin, QString* error);
    bool loadTls(const StrictIniFile& file, QString* error);
    bool applyTls(const QString& key, const QString& value, const QString& origin,
                  const QString& baseDir, QString* error);
    bool loadCluster(const StrictIniFile& file, QString* error);
    bool applyCluster(const QString& key, const QString& value, const QString& origin,
                      const QString& baseDir, QString* error);
    bool checkCluster(QString* error) const;
    // Every plain key's value as text, for changedKeys().
    QList<QPair<QString, QString>> keyValues() const;
};
