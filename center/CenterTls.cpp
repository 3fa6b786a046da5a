// The Center's TLS context and its revocation list, read again when the file changes.
#include "center/CenterTls.h"

#include "center/CenterLog.h"

#include <QFile>

#include <sys/stat.h>

// Loads the server context and keeps beside it a fingerprint of the revocation list file: its time
// in nanoseconds, size and inode. context() compares that fingerprint with the file as it is now
// and calls reload() when they differ. A missing file or an empty path gives the default
// fingerprint (-1, -1, 0), so a list that disappears counts as changed once.
CenterTls::FileState CenterTls::stateOf(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, qint64(st.st_size),
            quint64(st.st_ino)};
}

bool CenterTls::load(const CenterSettings::Tls& settings, QString* error) {
    m_settings = settings;
    m_crlState = stateOf(settings.crl);
    *error = m_context.load(TlsContext::Role::Server,
                            {settings.certificate, settings.key, settings.ca, settings.crl});
    if (!error->isEmpty())
        return false;
    for (const QString& warning : m_context.warnings())
        CenterLog::event("tls-warning", {{"warning", warning}});
    CenterLog::event("tls",
                     {{"certificate", settings.certificate},
                      {"ca", settings.ca},
                      {"crl", settings.crl.isEmpty() ? QStringLiteral("none") : settings.crl},
                      {"plain", settings.plain ? QStringLiteral("yes") : QStringLiteral("no")}});
    return true;
}

bool CenterTls::reload() {
    // Taken before the files are read: a list replaced during the reading still differs at the
    // next context() call and is read again.
    m_crlState = stateOf(m_settings.crl);
    const QString error = m_context.reload();
    if (!error.isEmpty()) {
        CenterLog::event("tls-reload-failed", {{"error", error}});
        return false;
    }
    CenterLog::event("tls-reloaded", {{"crl", m_settings.crl}});
    return true;
}

const TlsContext& CenterTls::context() {
    if (!m_settings.crl.isEmpty() && m_context.isValid() &&
        !(stateOf(m_settings.crl) == m_crlState))
        reload();
    return m_context;
}
