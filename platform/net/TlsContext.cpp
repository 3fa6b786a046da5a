// An OpenSSL context built from certificate, key, CA and revocation files, swapped whole on
// reload.
#include "platform/net/TlsContext.h"

#include "platform/base/Trace.h"
#include "platform/net/TlsErrors.h"

#include <QFile>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

namespace {

// A certificate chain deeper than this (CA, intermediates, peer) is refused.
constexpr int kVerifyDepth = 4;
// What one read from the socket may bring in for OpenSSL: a few records.
constexpr size_t kReadBufferBytes = 64 * 1024;

QString failure(const QString& what, const QString& file) {
    return QStringLiteral("%1 %2: %3").arg(what, file, TlsErrors::take(QStringLiteral("failed")));
}

} // namespace

TlsContext::TlsContext() = default;

TlsContext::~TlsContext() {
    SSL_CTX_free(m_ctx);
}

QString TlsContext::keyFileWarning(const QString& keyFile) {
    struct stat st {};
    if (keyFile.isEmpty() || ::stat(QFile::encodeName(keyFile).constData(), &st) != 0)
        return QString();
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return QString();
    return QStringLiteral("key file %1 can be accessed by group or others (mode %2); it should "
                          "be readable by its owner only (chmod 600)")
        .arg(keyFile, QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'));
}

ssl_ctx_st* TlsContext::build(Role role, const Files& files, QString* error) {
    TlsErrors::clear();
    SSL_CTX* ctx = SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        *error = QStringLiteral("cannot create a TLS context: %1").arg(TlsErrors::take());
        return nullptr;
    }
    const auto fail = [&](const QString& text) {
        SSL_CTX_free(ctx);
        *error = text;
        return nullptr;
    };
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION))
        return fail(QStringLiteral("cannot require TLS 1.3: %1").arg(TlsErrors::take()));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // TlsSocket queues whatever OpenSSL writes, so a write is never retried by OpenSSL; a
    // record that is not application data must not make a read wait inside OpenSSL either.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Records are read from the socket several at a time, not with one read for each record's
    // header and another for its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadBufferBytes);
    if (role == Role::Server) {
        // Nobody resumes sessions: every connection proves its certificate afresh, which is
        // also what makes a newly revoked certificate count at once.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }

    const bool hasCertificate = !files.certificate.isEmpty() || !files.key.isEmpty();
    if (role == Role::Server && !hasCertificate)
        return fail(QStringLiteral("a server needs a certificate file and a key file"));
    if (hasCertificate) {
        if (files.certificate.isEmpty() || files.key.isEmpty())
            return fail(QStringLiteral("a certificate needs its key file and a key its "
                                       "certificate file"));
        const QByteArray cert = QFile::encodeName(files.certificate);
        const QByteArray key = QFile::encodeName(files.key);
        if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1)
            return fail(
                failure(QStringLiteral("cannot load the certificate file"), files.certificate));
        if (SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1)
            return fail(failure(QStringLiteral("cannot load the key file"), files.key));
        if (SSL_CTX_check_private_key(ctx) != 1)
            return fail(failure(QStringLiteral("the key does not belong to the certificate in"),
                                files.certificate));
    }

    if (files.caCertificates.isEmpty())
        return fail(QStringLiteral("a CA certificate file is needed to verify peers"));
    const QByteArray ca = QFile::encodeName(files.caCertificates);
    if (SSL_CTX_load_verify_locations(ctx, ca.constData(), nullptr) != 1)
        return fail(failure(QStringLiteral("cannot load the CA file"), files.caCertificates));
    if (role == Role::Server) {
        // Tells clients which CA to pick a certificate for.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.constData());
        if (!names)
            return fail(failure(QStringLiteral("no CA certificate in"), files.caCertificates));
        SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    SSL_CTX_set_verify_depth(ctx, kVerifyDepth);

    if (!files.revocationList.isEmpty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        const QByteArray crl = QFile::encodeName(files.revocationList);
        if (!lookup || X509_load_crl_file(lookup, crl.constData(), X509_FILETYPE_PEM) <= 0)
            return fail(
                failure(QStringLiteral("cannot load the revocation list"), files.revocationList));
        X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    TlsErrors::clear();
    return ctx;
}

QString TlsContext::load(Role role, const Files& files) {
    QString error;
    SSL_CTX* ctx = build(role, files, &error);
    if (!ctx) {
        Trace::write("Error:TlsContext::load() %s\n", Trace::text(error).constData());
        return error;
    }
    SSL_CTX_free(m_ctx);
    m_ctx = ctx;
    m_role = role;
    m_files = files;
    m_warnings.clear();
    const QString keyWarning = keyFileWarning(files.key);
    if (!keyWarning.isEmpty()) {
        m_warnings.append(keyWarning);
        Trace::write("Warning:TlsContext %s\n", Trace::text(keyWarning).constData());
    }
    return QString();
}

QString TlsContext::reload() {
    if (!m_ctx)
        return QStringLiteral("nothing loaded yet");
    return load(m_role, m_files);
}
