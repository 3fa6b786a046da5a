// The settings of "SkerlinClient.ini", section "SYSTEM": each key with its default, and their
// loading and saving. Owns a copy of the connection values; the file is touched only by the
// load and save calls.
#pragma once

#include "platform/settings/ProfileFile.h"

#include <QPoint>
#include <QSize>
#include <QString>

#include <optional>

class ClientSettings {
public:
    static constexpr const char* kFileName = "SkerlinClient.ini";
    static constexpr const char* kDefaultHostname = "localhost";
    static constexpr quint16 kDefaultPort = 55000;
    // Where the About box and the "Powered By" link lead unless "HOMEPAGE" says otherwise.
    static constexpr const char* kDefaultHomePage = "https://glenbarrow.example/";

    // The Center connection: "NODENAME", "HOSTNAME", "PORT".
    QString nodeName = defaultNodeName();
    QString hostname = QLatin1String(kDefaultHostname);
    quint16 port = kDefaultPort;

    // Section "TLS": "ON" (0 or 1), and the files, relative to the settings directory unless
    // absolute: "CA" (the CA the Center's certificate must chain to), "CERTIFICATE" and "KEY"
    // (this node's, common name = its node name). The defaults are the names
    // "wharfcenter cert node" writes. Written only once they differ from the defaults.
    static constexpr const char* kDefaultTlsCa = "ca.crt";
    static constexpr const char* kDefaultTlsCertificate = "node.crt";
    static constexpr const char* kDefaultTlsKey = "node.key";
    bool tls = false;
    QString tlsCa = QLatin1String(kDefaultTlsCa);
    QString tlsCertificate = QLatin1String(kDefaultTlsCertificate);
    QString tlsKey = QLatin1String(kDefaultTlsKey);

    bool operator==(const ClientSettings&) const = default;
    bool tlsIsDefault() const;

    // The short host name (up to the first '.'), at most 15 characters.
    static QString defaultNodeName();

    // Reads the connection values from `file`; a missing key keeps the value held now, and so
    // does a PORT that is not a port number (1-65535), with an "Error:" trace. A node name
    // over the name limit is kept, with a warning trace (it is cut when it travels).
    void load(const ProfileFile::Snapshot& file);

    // Checks made once at start, before anything connects. What is wrong with PORT
    // ("PORT=99999: not a port number (1-65535)"), or empty when it is missing or right.
    static QString portError(const ProfileFile::Snapshot& file);
    // The keys of the sections this program reads that it does not know ("SYSTEM/NODNAME"):
    // tolerated, as the Windows agent may have written them, but worth a warning since a
    // misspelled key is otherwise silently ignored.
    static QStringList unknownKeys(const ProfileFile::Snapshot& file);
    // Writes the connection values that differ from `file` (the file as last read or written),
    // in one replacement, never over a value edited on disk since (see ProfileFile::Batch);
    // `file` then holds what was written. False, after an "Error:" trace, when the file could
    // not be written or was edited where this save would change it.
    bool save(ProfileFile::Snapshot& file) const;

    // "ONLINE": the desktop connection switch, off by default; saved like save().
    static bool readOnline(const ProfileFile::Snapshot& file);
    static bool saveOnline(ProfileFile::Snapshot& file, bool online);
    // "WINDOW": where the desktop window was ("LEFT", "TOP": taken only when both are plain
    // numbers) and how large ("WIDTH", "HEIGHT": 0 when missing).
    struct WindowPlacement {
        std::optional<QPoint> position;
        QSize size;
    };
    static WindowPlacement readWindowPlacement(const ProfileFile::Snapshot& file);
    // Writes the four values in one batch, like save(): only those that differ from `file`,
    // never over one edited on disk since.
    static bool saveWindowPlacement(ProfileFile::Snapshot& file, QPoint position, QSize size);
    // "HOMEPAGE", blanks trimmed, or kDefaultHomePage.
    static QString readHomePage(const QString& path);
};
