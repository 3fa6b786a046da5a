// Keys, certificates and revocation lists through OpenSSL's X509 functions.
#include "platform/net/CertificateMaker.h"

#include "platform/net/TlsErrors.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Issues X.509 certificates and revocation lists and stores them as PEM files. The server, node
// and peer functions share makeLeaf(), which loads the CA pair, generates a key, has issue()
// build, sign and write the certificate, and then writes the key. makeCa() lets issue() sign with
// the new key itself. Error texts travel up unchanged, an empty one meaning success. TlsErrors is
// cleared before the OpenSSL work starts, so that opensslFailure() explains this run's failure and
// not an older one. The smart pointers free their OpenSSL objects on early returns.
template <typename T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Freer<X509_CRL, X509_CRL_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using BigPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_STRING_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Certificates count from a few minutes back, so that a peer whose clock is slightly behind
// does not see them as not yet valid.
constexpr long kBackdateSeconds = 300;

QString opensslFailure(const QString& what) {
    return QStringLiteral("%1: %2").arg(what, TlsErrors::take(QStringLiteral("failed")));
}

// Null when OpenSSL fails, which the callers test. A type other than Ed25519 becomes P-256, so a
// new KeyType needs its own branch here.
KeyPtr generateKey(CertificateMaker::KeyType type) {
    if (type == CertificateMaker::KeyType::Ed25519)
        return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Ed25519 signs the message itself; EC signs a SHA-256 digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
    // OpenSSL wants a null digest for Ed25519 and refuses to sign when given one.
    return EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

// Writes `data` to a temporary file next to `path` with `mode`, then renames it over `path`.
QString writeWhole(const QString& path, const QByteArray& data, mode_t mode) {
    const QByteArray target = QFile::encodeName(path);
    // Same directory, hence same filesystem: rename() cannot replace a file across two of them.
    const QByteArray temp = target + ".new";
    // Passing `mode` here keeps a newly created key file private from its first moment. The umask
    // can only take bits away, and fchmod() then sets the exact mode.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return QStringLiteral("cannot write %1: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    bool ok = ::fchmod(fd, mode) == 0; // a file left over from before may have another mode
    // write() may take only part: of 1700 bytes it might accept 1000, and the next round then
    // sends the 700 from offset 1000. Empty data skips the loop and gives an empty file.
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that accepts nothing ends the loop, which would otherwise spin without progress.
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // Saved now because close() may overwrite errno.
    const int error = ok ? 0 : errno;
    // close() stands first so that the descriptor is released after a failed write too. Its own
    // failure counts, since some filesystems report a write error only here.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.constData(), target.constData()) == 0)
        return QString();
    // Without a saved error it was close() or rename() that failed, and errno still tells why. It
    // must be read before unlink() can change it.
    const int reported = error ? error : errno;
    ::unlink(temp.constData());
    return QStringLiteral("cannot write %1: %2")
        .arg(path, QString::fromLocal8Bit(std::strerror(reported)));
}

// Copies the bytes, because the buffer belongs to the BIO and goes away with it.
QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, size);
}

// No cipher is passed, so the PEM holds the key unencrypted and the file mode is what keeps other
// users out.
QString writeKey(const QString& path, EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return opensslFailure(QStringLiteral("cannot encode the key"));
    return writeWhole(path, bioBytes(bio.get()), 0600);
}

QString writeCertificate(const QString& path, X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return opensslFailure(QStringLiteral("cannot encode the certificate"));
    return writeWhole(path, bioBytes(bio.get()), 0644);
}

// Null when the file cannot be opened; callers test for that before parsing.
BioPtr openForReading(const QString& path) {
    return BioPtr(BIO_new_file(QFile::encodeName(path).constData(), "r"));
}

// Reads the first certificate in the file and ignores further ones. `error` must not be null and
// is written only on failure.
CertPtr readCertificate(const QString& path, QString* error) {
    BioPtr bio = openForReading(path);
    CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert)
        *error = opensslFailure(QStringLiteral("cannot read the certificate %1").arg(path));
    return cert;
}

// The CA's certificate and key, checked to belong together.
bool readCa(const CertificateMaker::Pair& ca, CertPtr* cert, KeyPtr* key, QString* error) {
    *cert = readCertificate(ca.certificate, error);
    if (!*cert)
        return false;
    BioPtr bio = openForReading(ca.key);
    key->reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!*key) {
        *error = opensslFailure(QStringLiteral("cannot read the CA key %1").arg(ca.key));
        return false;
    }
    // Without this check a mixed-up pair would still sign, but peers could not verify the results
    // against the CA certificate.
    if (X509_check_private_key(cert->get(), key->get()) != 1) {
        *error = opensslFailure(
            QStringLiteral("the CA key %1 does not belong to %2").arg(ca.key, ca.certificate));
        return false;
    }
    return true;
}

// A random positive 127-bit serial: serials must be unique per CA, and a revocation list
// names certificates by serial.
bool setRandomSerial(X509* cert) {
    BigPtr serial(BN_new());
    // 127 bits fit in 16 bytes with the top bit clear, so the DER integer stays non-negative
    // without a padding byte.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    // Given a target, the function fills the certificate's own serial field, so there is no new
    // object to free.
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

// `value` uses OpenSSL's configuration syntax. "hash" is computed from the public key of `cert`
// and "keyid" is taken from `issuer`, so both must be filled in before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // X509_add_ext() appends a copy, so `ext` has to be freed whether or not it succeeds.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Host names and address literals into a subjectAltName, built from parts so that no name
// can smuggle in another entry.
bool addAltNames(X509* cert, const QStringList& altNames, QString* error) {
    // A refused name fills `error`, while other OpenSSL failures leave it empty; issue() uses that
    // to choose its text.
    NamesPtr names(GENERAL_NAMES_new());
    for (const QString& name : altNames) {
        const QByteArray text = name.toUtf8();
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (!entry)
            return false;
        if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.constData())) {
            GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
        } else {
            // Only plain host names: letters, digits, '-', '.', and a leading "*." wildcard.
            const bool plain = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
                // Works on UTF-8 bytes, so "bücher.example" is refused for its ü, while the
                // encoded form "xn--bcher-kva.example" passes.
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '*';
            });
            ASN1_IA5STRING* dns = plain ? ASN1_IA5STRING_new() : nullptr;
            if (!dns || ASN1_STRING_set(dns, text.constData(), int(text.size())) != 1) {
                // The entry does not own `dns` yet, so both are freed separately. `dns` is null
                // for a refused name, which the free function accepts.
                ASN1_IA5STRING_free(dns);
                GENERAL_NAME_free(entry);
                *error = QStringLiteral("not a host name or IP address: %1").arg(name);
                return false;
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        }
        // After a successful push `names` owns the entry and its value; after a failed one they
        // are still ours to free.
        if (!sk_GENERAL_NAME_push(names.get(), entry)) {
            GENERAL_NAME_free(entry);
            return false;
        }
    }
    // All names go into one extension, encoded as a copy. It is not critical, since the subject is
    // never empty: issue() demands a common name.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Selects the extensions in issue(). Node also serves makePeer(), as both ends of such a
// connection may present it.
enum class Kind { Ca, Server, Node };

// A certificate for `key` named `commonName`, issued by `issuer` (null: self-signed) and signed
// with `signer`.
QString issue(Kind kind, EVP_PKEY* key, const QString& commonName, const QStringList& altNames,
              X509* issuer, EVP_PKEY* signer, int days, const QString& out) {
    if (commonName.isEmpty())
        return QStringLiteral("a certificate needs a name");
    if (days <= 0)
        return QStringLiteral("a certificate must be valid for at least one day");
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get()))
        return opensslFailure(QStringLiteral("cannot start a certificate"));
    // The cast to long comes before the multiplication: 825 days give 71,280,000 seconds, but an
    // int would overflow beyond 24,855 days.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 86400))
        return opensslFailure(QStringLiteral("cannot set the validity"));
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    // OpenSSL enforces the length limit here and counts characters, not bytes: 64 times "ü" is 128
    // bytes and still accepted.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.constData()),
                                   int(cn.size()), -1, 0) != 1)
        return opensslFailure(
            QStringLiteral("not a usable common name (1 to 64 characters): %1").arg(commonName));
    // When self-signed, the certificate is its own issuer, so its subject must be complete before
    // the issuer name is copied from it.
    X509* const signedBy = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signedBy)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return opensslFailure(QStringLiteral("cannot fill in the certificate"));

    // Needs the public key set above. On a CA this identifier is what "keyid:always" later copies
    // into its leaves; with a CA certificate lacking it, that step fails.
    bool ok = addExtension(cert.get(), signedBy, NID_subject_key_identifier, "hash");
    if (kind == Kind::Ca) {
        // keyCertSign covers issuing leaves, cRLSign covers makeRevocationList().
        ok = ok && addExtension(cert.get(), signedBy, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signedBy, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // CA:FALSE keeps a leaf's key from issuing further certificates. digitalSignature is
        // enough for TLS with EC and Ed25519 keys, which sign the handshake and never encrypt a
        // secret.
        ok = ok &&
             addExtension(cert.get(), signedBy, NID_authority_key_identifier, "keyid:always") &&
             addExtension(cert.get(), signedBy, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signedBy, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signedBy, NID_ext_key_usage,
                          kind == Kind::Server ? "serverAuth" : "clientAuth,serverAuth");
    }
    if (!ok)
        return opensslFailure(QStringLiteral("cannot add the certificate's extensions"));
    if (!altNames.isEmpty()) {
        QString error;
        if (!addAltNames(cert.get(), altNames, &error))
            return error.isEmpty() ? opensslFailure(QStringLiteral("cannot add the names")) : error;
    }
    // Comes last because the signature covers everything set above. The digest follows the
    // signer's key type, not the new key's: an Ed25519 CA signing a P-256 node key still needs the
    // null digest.
    if (X509_sign(cert.get(), signer, digestFor(signer)) <= 0)
        return opensslFailure(QStringLiteral("cannot sign the certificate"));
    return writeCertificate(out, cert.get());
}

// Reads the CA first, so a bad pair changes no output file. Each call makes a fresh key, so
// renewing a certificate replaces its key as well.
QString makeLeaf(Kind kind, const CertificateMaker::Pair& ca, const CertificateMaker::Pair& out,
                 const QString& commonName, const QStringList& altNames,
                 const CertificateMaker::Options& options) {
    TlsErrors::clear();
    CertPtr caCert;
    KeyPtr caKey;
    QString error;
    if (!readCa(ca, &caCert, &caKey, &error))
        return error;
    KeyPtr key = generateKey(options.keyType);
    if (!key)
        return opensslFailure(QStringLiteral("cannot generate a key"));
    error = issue(kind, key.get(), commonName, altNames, caCert.get(), caKey.get(), options.days,
                  out.certificate);
    // Written only after issue() succeeded, so a refused name or lifetime leaves an existing key
    // file untouched.
    return error.isEmpty() ? writeKey(out.key, key.get()) : error;
}

} // namespace

// The null issuer together with the new key as signer makes issue() self-sign. Running it again
// replaces the CA key, and leaves signed with the old one do not verify against the new
// certificate.
QString CertificateMaker::makeCa(const Pair& out, const QString& commonName,
                                 const Options& options) {
    TlsErrors::clear();
    KeyPtr key = generateKey(options.keyType);
    if (!key)
        return opensslFailure(QStringLiteral("cannot generate a key"));
    // The key first: a certificate without its key is of no use.
    QString error = writeKey(out.key, key.get());
    if (error.isEmpty())
        error = issue(Kind::Ca, key.get(), commonName, {}, nullptr, key.get(), options.days,
                      out.certificate);
    return error;
}

QString CertificateMaker::makeServer(const Pair& ca, const Pair& out, const QString& commonName,
                                     const QStringList& altNames, const Options& options) {
    // TLS clients match the host against the alternative names, so a certificate without them
    // would be rejected on connecting.
    if (altNames.isEmpty())
        return QStringLiteral("a server certificate needs at least one host name or address");
    return makeLeaf(Kind::Server, ca, out, commonName, altNames, options);
}

QString CertificateMaker::makeNode(const Pair& ca, const Pair& out, const QString& nodeName,
                                   const Options& options) {
    return makeLeaf(Kind::Node, ca, out, nodeName, {}, options);
}

QString CertificateMaker::makePeer(const Pair& ca, const Pair& out, const QString& centerName,
                                   const QStringList& altNames, const Options& options) {
    if (altNames.isEmpty())
        return QStringLiteral("a Center's certificate needs at least one host name or address");
    return makeLeaf(Kind::Node, ca, out, centerName, altNames, options);
}

// Builds the whole list anew on each call: a certificate left out of `revokedCertificates` no
// longer counts as revoked once peers load the result.
QString CertificateMaker::makeRevocationList(const Pair& ca, const QStringList& revokedCertificates,
                                             const QString& out, int days) {
    TlsErrors::clear();
    if (days <= 0)
        return QStringLiteral("a revocation list must be valid for at least one day");
    CertPtr caCert;
    KeyPtr caKey;
    QString error;
    if (!readCa(ca, &caCert, &caKey, &error))
        return error;
    CrlPtr crl(X509_CRL_new());
    const time_t now = std::time(nullptr);
    TimePtr thisUpdate(ASN1_TIME_adj(nullptr, now, 0, -kBackdateSeconds));
    // With `days` 30 the list runs from five minutes ago to 30 days from now. Peers that check it
    // treat it as expired afterwards, so it has to be reissued in time.
    TimePtr nextUpdate(ASN1_TIME_adj(nullptr, now, days, 0));
    // Each entry gets the time of this run, also a certificate that an earlier list already named.
    TimePtr revokedAt(ASN1_TIME_set(nullptr, now));
    // Version value 1 stands for a v2 list. The issuer name must equal the CA's subject, as peers
    // find the list for a certificate by it.
    if (!crl || !thisUpdate || !nextUpdate || !revokedAt ||
        X509_CRL_set_version(crl.get(), 1) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(caCert.get())) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) != 1 ||
        X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) != 1)
        return opensslFailure(QStringLiteral("cannot start a revocation list"));
    for (const QString& file : revokedCertificates) {
        CertPtr cert = readCertificate(file, &error);
        if (!cert)
            return error;
        // Nonzero means the names differ. A serial has meaning only under its own issuer, so a
        // foreign certificate's serial would say nothing about this CA's certificates.
        if (X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(caCert.get())))
            return QStringLiteral("%1 was not issued by %2").arg(file, ca.certificate);
        X509_REVOKED* entry = X509_REVOKED_new();
        if (!entry ||
            X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert.get())) != 1 ||
            X509_REVOKED_set_revocationDate(entry, revokedAt.get()) != 1 ||
            X509_CRL_add0_revoked(crl.get(), entry) != 1) {
            // The setters copy their values, and the list owns the entry only once
            // X509_CRL_add0_revoked() succeeds; until then it is freed here, null included.
            X509_REVOKED_free(entry);
            return opensslFailure(QStringLiteral("cannot list %1 as revoked").arg(file));
        }
    }
    // Sorting by serial reorders signed content, so it must precede the signature.
    if (X509_CRL_sort(crl.get()) != 1 ||
        X509_CRL_sign(crl.get(), caKey.get(), digestFor(caKey.get())) <= 0)
        return opensslFailure(QStringLiteral("cannot sign the revocation list"));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1)
        return opensslFailure(QStringLiteral("cannot encode the revocation list"));
    return writeWhole(out, bioBytes(bio.get()), 0644);
}
