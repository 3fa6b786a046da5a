// Settings: strict parsing of every key, the file first and the command line over it.
#include "center/CenterSettings.h"

#include "platform/net/AsyncSocket.h"
#include "platform/net/SocketAddress.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace {
// Fills a settings object from an ini file and then from command-line options, and answers
// questions about the result. load() drives it: the table from sections() supplies both the keys
// the reader accepts and the loader for each section, and the loaders hand their entries to the
// same apply functions that later take the options, so a value meets the same checks from either
// source. Rules that span several keys run last, on the final values. The first failure returns
// false with *error set, and members stored before it keep their new values.
const QStringList kCenterKeys = {"PORT",         "BIND",         "RELAYPORTS",     "PROBEINTERVAL",
                                 "PROBETIMEOUT", "SETUPTIMEOUT", "MAXNODES",       "MAXPENDING",
                                 "STATUSPORT",   "STATUSBIND",   "MAXUNREGISTERED"};
// Section "TLS"; the options are "tls" + key.
const QStringList kTlsKeys = {"CERTIFICATE", "KEY", "CA", "CRL", "PLAIN"};
const QString kTlsOptionPrefix = QStringLiteral("tls");
// Section "CLUSTER"; the options are "cluster" + key.
const QStringList kClusterKeys = {"ETCD",   "NAME",        "ADDRESS", "PEERPORT", "TTL",
                                  "PREFIX", "CERTIFICATE", "KEY",     "CA"};
const QString kClusterOptionPrefix = QStringLiteral("cluster");

// Decimal digits only, within [low, high]; anything else is refused.
bool parseNumber(const QString& text, int low, int high, int* out) {
    const QString t = text.trimmed();
    // Nine digits at most keep toInt() below: 999999999 still fits an int. Length counts, not
    // value, so "0000000080" is refused.
    if (t.isEmpty() || t.size() > 9)
        return false;
    // Signs, inner blanks and hex prefixes all fail here, so "+80" and "-1" never reach the range
    // check.
    for (QChar c : t)
        if (c < u'0' || c > u'9')
            return false;
    const int n = t.toInt();
    // *out is written only after this check, so a refused number leaves the caller's member as it
    // was.
    if (n < low || n > high)
        return false;
    *out = n;
    return true;
}

// Reads "40000-40999" as both ends, "40000" as a range of one port, and an empty text or "0" as
// 0-0. Port 0 cannot be part of a real range, because both ends must be at least 1: "0-100" is
// refused.
bool parseRange(const QString& text, int* first, int* last) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t == u"0") {
        *first = *last = 0;
        return true;
    }
    // A leading dash yields an empty first part, which parseNumber refuses; "1-2-3" yields three
    // parts and fails the size test.
    const QStringList parts = t.split(u'-');
    if (parts.size() == 1)
        return parseNumber(parts[0], 1, 65535, first) && parseNumber(parts[0], 1, 65535, last);
    // The order is compared after both ends are stored, so for "50-40" the outputs already hold 50
    // and 40 when false comes back. They mean something only when the result is true.
    return parts.size() == 2 && parseNumber(parts[0], 1, 65535, first) &&
           parseNumber(parts[1], 1, 65535, last) && *first <= *last;
}
} // namespace

// load() walks this table twice, first to tell the reader what may appear and then to run the
// loaders in row order. It is built on the first call rather than as a global, because it copies
// the key lists above and those must be initialised by then.
const QList<CenterSettings::Section>& CenterSettings::sections() {
    static const QList<Section> table = {
        {kSection, kCenterKeys, &CenterSettings::loadCenter},
        {kTlsSection, kTlsKeys, &CenterSettings::loadTls},
        {kClusterSection, kClusterKeys, &CenterSettings::loadCluster},
        {"ACCESS", {}, &CenterSettings::loadAccess},
        {"NODES", {}, &CenterSettings::loadNodes},
    };
    return table;
}

// Lower-cases each key and adds the section's prefix: "PORT" becomes "port", "CRL" becomes
// "tlscrl", "ETCD" becomes "clusteretcd". load() undoes this by stripping the prefix and
// upper-casing, so the two must change together. ACCESS and NODES entries have no option.
QStringList CenterSettings::optionNames() {
    QStringList names;
    for (const QString& k : kCenterKeys)
        names << k.toLower();
    for (const QString& k : kTlsKeys)
        names << kTlsOptionPrefix + k.toLower();
    for (const QString& k : kClusterKeys)
        names << kClusterOptionPrefix + k.toLower();
    return names;
}

QStringList CenterSettings::clusterKeys() {
    return kClusterKeys;
}

QStringList CenterSettings::tlsKeys() {
    return kTlsKeys;
}

// Takes names as changedKeys() gives them, where TLS and CLUSTER stand for their whole sections; a
// single key such as "CERTIFICATE" would not match.
bool CenterSettings::needsRestart(const QString& key) {
    // TLS files are loaded into the context at start (the revocation list alone follows its
    // file by itself).
    static const QStringList listening = {"PORT",       "BIND", "RELAYPORTS", "STATUSPORT",
                                          "STATUSBIND", "TLS",  "CLUSTER"};
    return listening.contains(key);
}

// changedKeys() compares two of these lists by position, so the order must not depend on the
// values. A plain key left out here would change without being reported.
QList<QPair<QString, QString>> CenterSettings::keyValues() const {
    const auto n = [](int v) { return QString::number(v); };
    return {{"PORT", n(port)},
            {"BIND", bind},
            {"RELAYPORTS", n(relayPortFirst) + u'-' + n(relayPortLast)},
            {"PROBEINTERVAL", n(probeInterval)},
            {"PROBETIMEOUT", n(probeTimeout)},
            {"SETUPTIMEOUT", n(setupTimeout)},
            {"MAXNODES", n(maxNodes)},
            {"MAXPENDING", n(maxPending)},
            {"MAXUNREGISTERED", n(maxUnregistered)},
            {"STATUSPORT", n(statusPort)},
            {"STATUSBIND", statusBind}};
}

// Plain keys are reported one by one, while ACCESS, NODES, TLS and CLUSTER are each reported as
// one name however many of their entries differ.
QStringList CenterSettings::changedKeys(const CenterSettings& other) const {
    QStringList changed;
    const auto mine = keyValues();
    const auto theirs = other.keyValues();
    // Both lists come from keyValues(), so they have equal length and the same key at each index.
    for (qsizetype i = 0; i < mine.size(); ++i)
        if (mine[i].second != theirs[i].second)
            changed << mine[i].first;
    if (!(access == other.access))
        changed << QStringLiteral("ACCESS");
    if (!(pins == other.pins))
        changed << QStringLiteral("NODES");
    // The fields are compared one at a time, so a field added to Tls must be added here too. Paths
    // are compared, not contents: a certificate replaced under the same path is no change.
    if (tls.certificate != other.tls.certificate || tls.key != other.tls.key ||
        tls.ca != other.tls.ca || tls.crl != other.tls.crl || tls.plain != other.tls.plain)
        changed << QStringLiteral("TLS");
    if (!(cluster == other.cluster))
        changed << QStringLiteral("CLUSTER");
    return changed;
}

// Stores one plain setting from either source; `origin` only prefixes the error text. The key is
// matched without regard to case or outer blanks. Each branch sets `expected` even on success, so
// that the single error message at the end can serve them all.
bool CenterSettings::apply(const QString& key, const QString& value, const QString& origin,
                           QString* error) {
    const QString k = key.trimmed().toUpper();
    bool ok = true;
    QString expected;
    if (k == u"PORT") {
        ok = parseNumber(value, 0, 65535, &port);
        expected = "a port number 0-65535";
    } else if (k == u"BIND") {
        const QString v = value.trimmed();
        // Empty and "*" both mean every address and are stored as an empty string, the one form
        // bindAddress() tests for.
        ok = v.isEmpty() || v == u"*" || SocketAddress::fromNumeric(v, 0).isValid();
        if (ok)
            bind = v == u"*" ? QString() : v;
        expected = "a numeric IPv4 or IPv6 address, or empty for all addresses";
    } else if (k == u"RELAYPORTS") {
        ok = parseRange(value, &relayPortFirst, &relayPortLast);
        expected = "a range such as 40000-40999, or 0 for ephemeral ports";
    } else if (k == u"PROBEINTERVAL") {
        ok = parseNumber(value, 1, kMaxSeconds, &probeInterval);
        expected = "seconds, 1-86400";
    } else if (k == u"PROBETIMEOUT") {
        ok = parseNumber(value, 1, kMaxSeconds, &probeTimeout);
        expected = "seconds, 1-86400";
    } else if (k == u"SETUPTIMEOUT") {
        ok = parseNumber(value, 1, kMaxSeconds, &setupTimeout);
        expected = "seconds, 1-86400";
    } else if (k == u"MAXNODES") {
        ok = parseNumber(value, 1, 1000000, &maxNodes);
        expected = "a number 1-1000000";
    } else if (k == u"MAXPENDING") {
        ok = parseNumber(value, 1, 1000000, &maxPending);
        expected = "a number 1-1000000";
    } else if (k == u"MAXUNREGISTERED") {
        ok = parseNumber(value, 1, 1000000, &maxUnregistered);
        expected = "a number 1-1000000";
    } else if (k == u"STATUSPORT") {
        ok = parseNumber(value, 0, 65535, &statusPort);
        expected = "a port number 1-65535, or 0 for no status port";
    } else if (k == u"STATUSBIND") {
        const QString v = value.trimmed();
        // Unlike BIND, neither "*" nor an empty value gets a special case here; the text must pass
        // fromNumeric() itself.
        ok = SocketAddress::fromNumeric(v, 0).isValid();
        if (ok)
            statusBind = v;
        expected = "one numeric IPv4 or IPv6 address";
    } else {
        *error = QStringLiteral("%1: unknown setting \"%2\"").arg(origin, key);
        return false;
    }
    // For --port 70000 this gives: --port: bad value "70000" for PORT (expected a port number
    // 0-65535). The four texts go into one arg() call because chained calls would replace a "%1"
    // typed inside the value.
    if (!ok)
        *error = QStringLiteral("%1: bad value \"%2\" for %3 (expected %4)")
                     .arg(origin, value, k, expected);
    return ok;
}

// `baseDir` is what relative paths are resolved against: loadTls() passes the ini file's
// directory, load() the current directory for options. Only the path is stored; nothing here
// checks that the file exists.
bool CenterSettings::applyTls(const QString& key, const QString& value, const QString& origin,
                              const QString& baseDir, QString* error) {
    const QString k = key.trimmed().toUpper();
    const QString v = value.trimmed();
    // An empty value must stay empty, since absoluteFilePath() would turn it into the directory
    // itself and enabled() would then see a certificate. It also lets an empty option clear a path
    // set in the file. An absolute path is kept as it is.
    const auto path = [&] { return v.isEmpty() ? QString() : QDir(baseDir).absoluteFilePath(v); };
    if (k == u"CERTIFICATE") {
        tls.certificate = path();
    } else if (k == u"KEY") {
        tls.key = path();
    } else if (k == u"CA") {
        tls.ca = path();
    } else if (k == u"CRL") {
        tls.crl = path();
    } else if (k == u"PLAIN") {
        const QString l = v.toLower();
        if (l == u"yes" || l == u"1" || l == u"true" || l == u"on") {
            tls.plain = true;
        } else if (l == u"no" || l == u"0" || l == u"false" || l == u"off") {
            tls.plain = false;
        } else {
            *error = QStringLiteral("%1: bad value \"%2\" for PLAIN (expected yes or no)")
                         .arg(origin, value);
            return false;
        }
    } else {
        *error = QStringLiteral("%1: unknown setting \"%2\"").arg(origin, key);
        return false;
    }
    return true;
}

// Works like applyTls(), but text values are checked before they are stored. Which keys are needed
// together is left to checkCluster(), because entries arrive one at a time and options may still
// follow.
bool CenterSettings::applyCluster(const QString& key, const QString& value, const QString& origin,
                                  const QString& baseDir, QString* error) {
    const QString k = key.trimmed().toUpper();
    const QString v = value.trimmed();
    const auto path = [&] { return v.isEmpty() ? QString() : QDir(baseDir).absoluteFilePath(v); };
    bool ok = true;
    QString expected;
    if (k == u"ETCD") {
        // Endpoints are collected in a local list, so a bad item cannot leave half a list in
        // `cluster`.
        QStringList endpoints;
        for (const QString& part : v.split(u',', Qt::SkipEmptyParts)) {
            const QString e = part.trimmed();
            if (e.isEmpty() || e.contains(u' ')) {
                ok = false;
                break;
            }
            endpoints << e;
        }
        // An empty value is accepted and clears the list, which switches the cluster off. A value
        // of commas alone yields no endpoint and is refused.
        ok = ok && (v.isEmpty() || !endpoints.isEmpty());
        if (ok)
            cluster.etcd = endpoints;
        expected = "etcd endpoints such as 10.0.0.5:2379,10.0.0.6:2379";
    } else if (k == u"NAME") {
        ok = !v.isEmpty() && v.size() <= 63 && !v.contains(u'/') && !v.contains(u' ');
        if (ok)
            cluster.name = v;
        expected = "this Center's name, 1-63 characters without '/' or blanks";
    } else if (k == u"ADDRESS") {
        ok = !v.isEmpty() && !v.contains(u' ') && !v.contains(u'/');
        if (ok)
            cluster.address = v;
        expected = "the host name or address other Centers reach this one at";
    } else if (k == u"PEERPORT") {
        ok = parseNumber(v, 0, 65535, &cluster.peerPort);
        expected = "a port number 1-65535 (0 for an ephemeral port)";
    } else if (k == u"TTL") {
        ok = parseNumber(v, 2, 300, &cluster.ttl);
        expected = "seconds, 2-300";
    } else if (k == u"PREFIX") {
        // The size test refuses "/" alone, which both starts and ends with a slash.
        ok = v.startsWith(u'/') && v.endsWith(u'/') && v.size() > 1 && !v.contains(u' ');
        if (ok)
            cluster.prefix = v;
        expected = "a key prefix such as /wharfkeep/";
    } else if (k == u"CERTIFICATE") {
        cluster.certificate = path();
    } else if (k == u"KEY") {
        cluster.key = path();
    } else if (k == u"CA") {
        cluster.ca = path();
    } else {
        *error = QStringLiteral("%1: unknown setting \"%2\"").arg(origin, key);
        return false;
    }
    if (!ok)
        *error = QStringLiteral("%1: bad value \"%2\" for %3 (expected %4)")
                     .arg(origin, value, k, expected);
    return ok;
}

// Starts from a default Cluster, so a key missing from the file returns to its default even if
// this object was loaded before.
bool CenterSettings::loadCluster(const StrictIniFile& file, QString* error) {
    cluster = Cluster();
    const QString dir = QFileInfo(file.path()).absolutePath();
    for (const StrictIniFile::Entry& e : file.entries(QLatin1String(kClusterSection)))
        if (!applyCluster(e.key, e.value, file.where(e), dir, error))
            return false;
    return true;
}

// Must run after the options, because a needed key may come from the file or the command line. It
// gathers all missing keys so that one message names them together. Without ETCD the other cluster
// keys are accepted and not checked further.
bool CenterSettings::checkCluster(QString* error) const {
    if (!cluster.enabled())
        return true;
    QStringList missing;
    if (cluster.name.isEmpty())
        missing << QStringLiteral("NAME");
    if (cluster.address.isEmpty())
        missing << QStringLiteral("ADDRESS");
    if (cluster.certificate.isEmpty())
        missing << QStringLiteral("CERTIFICATE");
    if (cluster.key.isEmpty())
        missing << QStringLiteral("KEY");
    if (cluster.ca.isEmpty())
        missing << QStringLiteral("CA");
    if (!missing.isEmpty()) {
        *error = QStringLiteral("CLUSTER needs %1 beside ETCD (Centers speak only mutual TLS "
                                "with each other)")
                     .arg(missing.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

// Paths in the file are relative to the file's directory.
bool CenterSettings::loadTls(const StrictIniFile& file, QString* error) {
    // The reset also sets PLAIN back to yes, its default.
    tls = Tls();
    const QString dir = QFileInfo(file.path()).absolutePath();
    for (const StrictIniFile::Entry& e : file.entries(QLatin1String(kTlsSection)))
        if (!applyTls(e.key, e.value, file.where(e), dir, error))
            return false;
    return true;
}

// No reset happens here, unlike in the other loaders: a key absent from the file keeps the
// member's present value. The defaults therefore apply only when load() is called on a freshly
// constructed object.
bool CenterSettings::loadCenter(const StrictIniFile& file, QString* error) {
    for (const StrictIniFile::Entry& e : file.entries(QLatin1String(kSection)))
        if (!apply(e.key, e.value, file.where(e), error))
            return false;
    return true;
}

// Sorting a copy makes the digest independent of the order of entries in the file. The result is
// the first 16 hex digits, 64 bits of the SHA-256, and without any rules it is the digest of an
// empty text.
QByteArray CenterSettings::rulesDigest() const {
    QStringList lines = ruleLines;
    lines.sort();
    return QCryptographicHash::hash(lines.join(u'\n').toUtf8(), QCryptographicHash::Sha256)
        .toHex()
        .left(16);
}

bool CenterSettings::loadAccess(const StrictIniFile& file, QString* error) {
    access.clear();
    // ruleLines is shared with loadNodes(), so only the lines with this section's prefix are
    // dropped.
    ruleLines.removeIf([](const QString& l) { return l.startsWith(u"ACCESS "); });
    QString why;
    for (const StrictIniFile::Entry& e : file.entries(QStringLiteral("ACCESS"))) {
        ruleLines << QStringLiteral("ACCESS %1=%2").arg(e.key.trimmed(), e.value.trimmed());
        if (!access.add(e.key, e.value, &why)) {
            *error = QStringLiteral("%1: [ACCESS] %2: %3").arg(file.where(e), e.key, why);
            return false;
        }
    }
    return true;
}

bool CenterSettings::loadNodes(const StrictIniFile& file, QString* error) {
    pins.clear();
    ruleLines.removeIf([](const QString& l) { return l.startsWith(u"NODES "); });
    QString why;
    for (const StrictIniFile::Entry& e : file.entries(QStringLiteral("NODES"))) {
        // Key and value are trimmed so that blanks around them do not change the digest.
        ruleLines << QStringLiteral("NODES %1=%2").arg(e.key.trimmed(), e.value.trimmed());
        if (!pins.add(e.key, e.value, &why)) {
            *error = QStringLiteral("%1: [NODES] %2: %3").arg(file.where(e), e.key, why);
            return false;
        }
    }
    return true;
}

bool CenterSettings::load(const QString& iniPath, const QList<QPair<QString, QString>>& options,
                          QString* error) {
    QList<StrictIniFile::Section> known;
    // The reader gets the permitted sections and keys up front, so the loaders run only on a file
    // it has accepted.
    for (const Section& section : sections())
        known.append({QLatin1String(section.name), section.keys});
    StrictIniFile file;
    if (!file.read(iniPath, known, error))
        return false;
    for (const Section& section : sections())
        if (!(this->*section.load)(file, error))
            return false;
    for (const auto& option : options) {
        // An option belongs to a section only if the rest after the prefix is one of its keys:
        // "tlscrl" leaves "CRL" and goes to applyTls(). "tlsfoo" falls through to apply(), which
        // refuses it under its full name.
        const bool isTls = option.first.startsWith(kTlsOptionPrefix) &&
                           kTlsKeys.contains(option.first.mid(kTlsOptionPrefix.size()).toUpper());
        const bool isCluster =
            option.first.startsWith(kClusterOptionPrefix) &&
            kClusterKeys.contains(option.first.mid(kClusterOptionPrefix.size()).toUpper());
        const QString origin = "--" + option.first;
        const bool ok = isTls ? applyTls(option.first.mid(kTlsOptionPrefix.size()), option.second,
                                         origin, QDir::currentPath(), error)
                        : isCluster
                            ? applyCluster(option.first.mid(kClusterOptionPrefix.size()),
                                           option.second, origin, QDir::currentPath(), error)
                            : apply(option.first, option.second, origin, error);
        if (!ok)
            return false;
    }
    // The CRL counts here, so a revocation list without the other three files is refused instead
    // of being silently without effect.
    const bool anyTlsFile =
        !tls.certificate.isEmpty() || !tls.key.isEmpty() || !tls.ca.isEmpty() || !tls.crl.isEmpty();
    if (anyTlsFile && (tls.certificate.isEmpty() || tls.key.isEmpty() || tls.ca.isEmpty())) {
        *error = QStringLiteral("TLS needs CERTIFICATE, KEY and CA together (CRL is optional)");
        return false;
    }
    // The check above already ensures that a certificate comes with its key and CA, so testing
    // enabled(), which looks at the certificate only, is sufficient.
    if (!tls.plain && !tls.enabled()) {
        *error = QStringLiteral("TLS PLAIN=no needs CERTIFICATE, KEY and CA: without them no "
                                "agent could connect");
        return false;
    }
    if (!checkCluster(error))
        return false;
    // Equal values are refused too: 30 and 30 fail, the defaults 90 and 30 pass. Checked here and
    // not in apply(), where raising both values could fail halfway, for example an interval of 120
    // read before its timeout of 300.
    if (probeTimeout <= probeInterval) {
        *error = QStringLiteral("PROBETIMEOUT (%1 s) must be longer than PROBEINTERVAL (%2 s)")
                     .arg(probeTimeout)
                     .arg(probeInterval);
        return false;
    }
    return true;
}

// The parameter hides the member `port`, so callers must pass the port they want, be it the
// control port or a relay port.
SocketAddress CenterSettings::bindAddress(quint16 port) const {
    if (!bind.isEmpty())
        return SocketAddress::fromNumeric(bind, port);
    // Tries an IPv6 socket once per process and remembers the answer, so every wildcard address
    // comes from the same family until a restart.
    static const bool v6 = [] {
        AsyncSocket probe;
        return probe.Open(SocketAddress::fromNumeric(QStringLiteral("::"), 0).family());
    }();
    return SocketAddress::fromNumeric(v6 ? QStringLiteral("::") : QStringLiteral("0.0.0.0"), port);
}
