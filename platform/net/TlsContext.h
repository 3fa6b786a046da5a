// The TLS settings one side of a connection uses, built into an OpenSSL context: TLS 1.3 only,
// no compression, no renegotiation, this side's certificate and key, the CA that peers'
// certificates must chain to, and optionally a revocation list. Peers are always verified: a
// server asks every client for a certificate and refuses one without, a client checks the
// server's certificate and the name it connected to (TlsSocket). Owns its OpenSSL context.
//
// reload() reads the files again into a fresh context and puts it in place for connections
// started from then on; connections already running keep the context they started with (each
// holds a reference to it), so a new revocation list refuses new handshakes without cutting
// the peers that are connected. A reload that fails leaves the old context in place.
#pragma once

#include <QString>
#include <QStringList>

struct ssl_ctx_st;

class TlsContext {
public:
    enum class Role { Server, Client };
    struct Files {
        // PEM files. The certificate file may carry intermediate certificates after this
        // side's own. A client may go without certificate and key (the server will refuse it).
        QString certificate;
        QString key;
        // The CA certificates peers must chain to (required).
        QString caCertificates;
        // Revocation lists; when given, every peer certificate must be covered by a current
        // list of its issuer.
        QString revocationList;
    };

    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Builds the context from `files`. Returns an empty text on success, else what went wrong
    // (the context is then unusable, or the one loaded before stays).
    QString load(Role role, const Files& files);
    // Builds a fresh context from the same files and swaps it in; on failure the current one
    // stays and the error text is returned.
    QString reload();

    bool isValid() const { return m_ctx != nullptr; }
    Role role() const { return m_role; }
    const Files& files() const { return m_files; }
    // Notes about the last successful (re)load that did not prevent it, e.g. a key file that
    // others can read. Never carries key material.
    const QStringList& warnings() const { return m_warnings; }
    // The current OpenSSL context (null until a load succeeded), for TlsSocket.
    ssl_ctx_st* handle() const { return m_ctx; }

    // A key file is private when only its owner may read or write it (mode 0600 or stricter);
    // returns a warning text otherwise, empty when private or when it cannot be inspected.
    static QString keyFileWarning(const QString& keyFile);

private:
    static ssl_ctx_st* build(Role role, const Files& files, QString* error);

    ssl_ctx_st* m_ctx = nullptr;
    Role m_role = Role::Client;
    Files m_files;
    QStringList m_warnings;
};
