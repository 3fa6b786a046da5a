// Makes the certificates a Wharfkeep network runs on: a CA (its key and a self-signed
// certificate), server certificates naming the host names and addresses they serve, node
// certificates whose common name is the node's name, and revocation lists, all signed by the
// CA. Keys are EC P-256 or Ed25519; key files are written readable by their owner only (0600).
// Every file is written whole under a temporary name and then renamed into place, so a reader
// (a reload) never sees half of one. Owns nothing.
#pragma once

#include <QString>
#include <QStringList>

class CertificateMaker {
public:
    enum class KeyType { EcP256, Ed25519 };
    // A certificate file and its key file (PEM).
    struct Pair {
        QString certificate;
        QString key;
    };
    struct Options {
        int days = 825;
        KeyType keyType = KeyType::EcP256;
    };

    // Every function returns an empty text on success, else what went wrong.

    // A new CA: key and self-signed certificate.
    static QString makeCa(const Pair& out, const QString& commonName, const Options& options);
    // A server certificate signed by `ca`, for TLS servers: `altNames` are host names or IP
    // addresses (IPv4 or IPv6 literals), each put into the subject alternative names.
    static QString makeServer(const Pair& ca, const Pair& out, const QString& commonName,
                              const QStringList& altNames, const Options& options);
    // A node certificate signed by `ca`, good for either end of a connection: its subject's
    // common name is `nodeName` (UTF-8, 1 to 64 characters), which the peer reads after the
    // handshake to know which node it talks to.
    static QString makeNode(const Pair& ca, const Pair& out, const QString& nodeName,
                            const Options& options);
    // A certificate for a Center among Centers, good for either end of a connection between
    // them: its common name is the Center's name in its cluster, `altNames` the host names and
    // addresses the other Centers reach it at.
    static QString makePeer(const Pair& ca, const Pair& out, const QString& centerName,
                            const QStringList& altNames, const Options& options);
    // A revocation list of `ca` naming the certificates in `revokedCertificates` (PEM files
    // of certificates `ca` issued), valid for `days`. An empty list is a valid list too: a peer
    // that checks revocation needs a current list from every issuer.
    static QString makeRevocationList(const Pair& ca, const QStringList& revokedCertificates,
                                      const QString& out, int days);
};
