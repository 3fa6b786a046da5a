// The Center's TLS: its server context (certificate, key, the CA of node certificates, the
// revocation list) and the watch on the revocation list, which the operator replaces while the
// Center runs. Owns the context; connections already running keep the context they started
// with.
//
// The list is looked at (one stat) whenever a connection that may speak TLS is accepted
// (control or relay port): a changed file (time, size or inode) is read again before that
// connection's handshake starts, so a certificate revoked in the new list is
// refused from the next handshake on, without a restart. A list that cannot be read keeps the
// one loaded before, with a log line.
#pragma once

#include "center/CenterSettings.h"
#include "platform/net/TlsContext.h"

#include <QString>

class CenterTls {
public:
    // Loads every file; false with *error when one cannot be used.
    bool load(const CenterSettings::Tls& settings, QString* error);
    // The context for a handshake starting now, read again first if the list changed.
    const TlsContext& context();
    // Reads every file again now (a reload asked for by the operator); false, with a log line,
    // when that fails and the old context stays.
    bool reload();
    bool plainAllowed() const { return m_settings.plain; }

private:
    struct FileState {
        qint64 mtimeNs = -1;
        qint64 size = -1;
        quint64 inode = 0;
        bool operator==(const FileState&) const = default;
    };
    static FileState stateOf(const QString& path);

    CenterSettings::Tls m_settings;
    TlsContext m_context;
    FileState m_crlState;
};
