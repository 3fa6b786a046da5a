// "SkerlinClient.ini": keys, defaults, reading and writing.
#include "control/ClientSettings.h"

#include "platform/base/SettingLimits.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProfileFile.h"

#include <QSysInfo>

namespace {
// Maps the connection, TLS, online and window settings to keys of one INI file. Loading reads from
// a snapshot the caller holds, and a missing key falls back to the field's current value, so the
// member defaults apply on a first load. Saving queues values in a batch built on that same
// snapshot, commits once and hands the batch's base back to the caller, so the next save compares
// against it. The home page is the exception: it is read straight from a path.
const QString kSystem = QStringLiteral("SYSTEM");
const QString kNodeName = QStringLiteral("NODENAME");
const QString kHostname = QStringLiteral("HOSTNAME");
const QString kPort = QStringLiteral("PORT");
const QString kOnline = QStringLiteral("ONLINE");
const QString kHomePage = QStringLiteral("HOMEPAGE");
const QString kWindow = QStringLiteral("WINDOW");
const QString kLeft = QStringLiteral("LEFT");
const QString kTop = QStringLiteral("TOP");
const QString kWidth = QStringLiteral("WIDTH");
const QString kHeight = QStringLiteral("HEIGHT");
const QString kTls = QStringLiteral("TLS");
const QString kTlsOn = QStringLiteral("ON");
const QString kTlsCa = QStringLiteral("CA");
const QString kTlsCertificate = QStringLiteral("CERTIFICATE");
const QString kTlsKey = QStringLiteral("KEY");

// Every section this program reads and its keys: a key added to the file is added here.
const QList<QPair<QString, QStringList>>& knownKeys() {
    // unknownKeys() ignores a section that is absent from this table but reports an unlisted key
    // of a listed section, so a key that is read but not entered here draws a false warning.
    static const QList<QPair<QString, QStringList>> table = {
        {kSystem, {kNodeName, kHostname, kPort, kOnline, kHomePage}},
        {kWindow, {kLeft, kTop, kWidth, kHeight}},
        {kTls, {kTlsOn, kTlsCa, kTlsCertificate, kTlsKey}},
    };
    return table;
}
} // namespace

QString ClientSettings::portError(const ProfileFile::Snapshot& file) {
    // A line break cannot be part of a one-line value, so this marker tells a missing PORT, which
    // is no error, from one that is present with bad text.
    const QString missing = QStringLiteral("\n");
    const QString text = file.readString(kSystem, kPort, missing);
    int port = 0;
    if (text == missing || SettingLimits::portFromText(text, &port))
        return QString();
    return QStringLiteral("%1=\"%2\": not a port number (%3-%4)")
        .arg(kPort, text)
        .arg(SettingLimits::kMinPort)
        .arg(SettingLimits::kMaxPort);
}

QStringList ClientSettings::unknownKeys(const ProfileFile::Snapshot& file) {
    QStringList unknown;
    for (const auto& [section, key] : file.keys())
        for (const auto& [knownSection, sectionKeys] : knownKeys())
            if (section == knownSection && !sectionKeys.contains(key))
                unknown << section + u'/' + key;
    return unknown;
}

QString ClientSettings::defaultNodeName() {
    QString name = QSysInfo::machineHostName();
    // "cargo7.dock.example" gives "cargo7"; a name without a dot yields -1 here and is only
    // subject to the length cut.
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    return name.left(15);
}

void ClientSettings::load(const ProfileFile::Snapshot& file) {
    nodeName = file.readString(kSystem, kNodeName, nodeName);
    hostname = file.readString(kSystem, kHostname, hostname);
    // The fallback is the held port as text, so a missing PORT takes the same path through the
    // parser as one from the file. The member is assigned only after a successful parse.
    const QString portText = file.readString(kSystem, kPort, QString::number(port));
    int p = 0;
    if (SettingLimits::portFromText(portText, &p))
        port = quint16(p);
    else
        Trace::alert("Error:ClientSettings::load() PORT \"%s\" is not a port number (1-65535); "
                     "port %d kept\n",
                     Trace::text(portText).constData(), int(port));
    tls = file.readInt(kTls, kTlsOn, tls ? 1 : 0) != 0;
    tlsCa = file.readString(kTls, kTlsCa, tlsCa).trimmed();
    tlsCertificate = file.readString(kTls, kTlsCertificate, tlsCertificate).trimmed();
    tlsKey = file.readString(kTls, kTlsKey, tlsKey).trimmed();
    // Checked after the read, so a name kept because the key is missing is checked as well. The
    // check only traces and leaves the name as it is.
    if (!SettingLimits::nameFits(nodeName))
        Trace::write("ClientSettings::load() NODENAME longer than %d units: %s\n",
                     SettingLimits::kMaxNameUnits, Trace::text(nodeName).constData());
}

namespace {
// The snapshot takes over the batch's base whether or not the commit succeeded, so callers must go
// by the returned value and not by a change in the snapshot.
bool commitOnto(ProfileFile::Snapshot& file, ProfileFile::Batch& batch) {
    const bool ok = batch.commit();
    file = batch.base();
    return ok;
}
} // namespace

bool ClientSettings::save(ProfileFile::Snapshot& file) const {
    ProfileFile::Batch batch(file);
    batch.writeString(kSystem, kNodeName, nodeName);
    batch.writeString(kSystem, kHostname, hostname);
    batch.writeString(kSystem, kPort, QString::number(port));
    // A file that never spoke of TLS is not made to.
    if (!tlsIsDefault() || file.readString(kTls, kTlsOn, QString()) != QString()) {
        // Also reached with default values when the file already has an ON value: switching TLS
        // off again then replaces an earlier ON=1 with 0, which would otherwise turn it back on at
        // the next load.
        batch.writeString(kTls, kTlsOn, QString::number(tls ? 1 : 0));
        batch.writeString(kTls, kTlsCa, tlsCa);
        batch.writeString(kTls, kTlsCertificate, tlsCertificate);
        batch.writeString(kTls, kTlsKey, tlsKey);
    }
    return commitOnto(file, batch);
}

bool ClientSettings::tlsIsDefault() const {
    // Comparing with a fresh object keeps the defaults stated once, in the member initialisers. A
    // new TLS field must be added to this comparison, or save() may leave it unwritten.
    ClientSettings defaults;
    return tls == defaults.tls && tlsCa == defaults.tlsCa &&
           tlsCertificate == defaults.tlsCertificate && tlsKey == defaults.tlsKey;
}

bool ClientSettings::readOnline(const ProfileFile::Snapshot& file) {
    return file.readInt(kSystem, kOnline, 0) != 0;
}

bool ClientSettings::saveOnline(ProfileFile::Snapshot& file, bool online) {
    // A missing file reads as offline, so the value alone would make saving "off" look done;
    // missingAtRead() sends that case on to the batch.
    if (readOnline(file) == online && !file.missingAtRead())
        return true; // the switch as the file has it: nothing to write
    ProfileFile::Batch batch(file);
    batch.writeString(kSystem, kOnline, QString::number(online ? 1 : 0));
    return commitOnto(file, batch);
}

ClientSettings::WindowPlacement
ClientSettings::readWindowPlacement(const ProfileFile::Snapshot& file) {
    WindowPlacement placement;
    placement.size = QSize(file.readInt(kWindow, kWidth, 0), file.readInt(kWindow, kHeight, 0));
    bool leftOk = false;
    bool topOk = false;
    // toInt() fails on the empty fallback just as on "12px", while a negative coordinate such as
    // -8 is accepted. LEFT=40 without TOP therefore leaves the position unset, and the size is
    // still returned.
    const int left = file.readString(kWindow, kLeft, QString()).toInt(&leftOk);
    const int top = file.readString(kWindow, kTop, QString()).toInt(&topOk);
    if (leftOk && topOk)
        placement.position = QPoint(left, top);
    return placement;
}

bool ClientSettings::saveWindowPlacement(ProfileFile::Snapshot& file, QPoint position, QSize size) {
    ProfileFile::Batch batch(file);
    batch.writeString(kWindow, kLeft, QString::number(position.x()));
    batch.writeString(kWindow, kTop, QString::number(position.y()));
    batch.writeString(kWindow, kWidth, QString::number(size.width()));
    batch.writeString(kWindow, kHeight, QString::number(size.height()));
    return commitOnto(file, batch);
}

QString ClientSettings::readHomePage(const QString& path) {
    return ProfileFile::readString(path, kSystem, kHomePage, QLatin1String(kDefaultHomePage))
        .trimmed();
}
