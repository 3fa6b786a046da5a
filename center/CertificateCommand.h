// "wharfcenter cert ...": makes the files a network with TLS runs on, through CertificateMaker
// (OpenSSL's library, never a shell-out):
//   cert ca      [--ca DIR] [--name CN] [--days N]      DIR/ca.key (0600), DIR/ca.crt
//   cert center  NAME... [--ca DIR] [--out DIR] [--days N]
//                the Center's certificate for its host names and addresses (NAME, the first
//                also its common name): OUT/center.key (0600), OUT/center.crt
//   cert node    NODENAME [--ca DIR] [--out DIR] [--days N]
//                a node's certificate, common name NODENAME (UTF-8): OUT/node.key (0600),
//                OUT/node.crt and a copy of the CA certificate OUT/ca.crt, the three files an
//                agent's settings directory takes as they are
//   cert peer    CENTERNAME ADDRESS... [--ca DIR] [--out DIR] [--days N]
//                a Center's certificate among Centers: OUT/peer.key (0600), OUT/peer.crt
//   cert revoke  [CERTIFICATE...] [--ca DIR] [--crl FILE] [--days N]
//                adds the certificates to DIR/revoked/ and writes the revocation list of every
//                certificate there to FILE (default DIR/revoked.crl); without certificates it
//                renews the list
// DIR and OUT default to the current directory. Owns nothing.
#pragma once

#include <QStringList>

class CertificateCommand {
public:
    static constexpr int kCaDays = 3650;
    static constexpr int kLeafDays = 825;
    static constexpr int kListDays = 365;

    // `arguments` are those after "cert". Prints what it wrote on standard output and any
    // failure on standard error; returns the exit status (0 done, 1 failed, 2 bad usage).
    static int run(const QStringList& arguments);
    static const char* usage();
};
