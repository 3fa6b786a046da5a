// The certificate subcommands: arguments, file names and CertificateMaker calls.
#include "center/CertificateCommand.h"

#include "platform/net/CertificateMaker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstdio>

namespace {

// Turns the words after "cert" into certificate files. run() has parse() sort them into a Request
// and hands that to the one function for its kind, which checks the arguments, makes its directory
// and then writes through CertificateMaker or copyCa(). Those two report failure as a text that is
// not empty. The function for the kind returns the exit status and leaves the reason in *error,
// which run() prints. The names of the files written are printed only once everything has
// succeeded.
struct Request {
    QString kind;
    QStringList positional;
    QHash<QString, QString> options;
};

// parse() refuses an option that is not listed here, so a new one has to be added before a kind
// can read it from Request::options.
const QStringList kOptions = {"ca", "out", "name", "days", "crl"};

// Both spellings are taken: "--days=30" and "--days 30" each store 30 under "days". An argument
// without a leading "--" is positional wherever it stands, so names and options may be mixed. The
// kind is stored unchecked; run() refuses one it does not know.
bool parse(const QStringList& arguments, Request* request, QString* error) {
    if (arguments.isEmpty()) {
        *error = QStringLiteral("which certificate? (ca, center, node or revoke)");
        return false;
    }
    request->kind = arguments.first();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (!arg.startsWith(QLatin1String("--"))) {
            request->positional.append(arg);
            continue;
        }
        QString name = arg.mid(2);
        QString value;
        // Split at the first '=' only: "--name=a=b" gives the option "name" the value "a=b".
        const qsizetype eq = name.indexOf(u'=');
        if (eq >= 0) {
            value = name.mid(eq + 1);
            name.truncate(eq);
        } else if (i + 1 < arguments.size()) {
            // The next argument is the value whatever it looks like. Stepping i here keeps the
            // loop from reading it a second time as an argument of its own.
            value = arguments.at(++i);
        } else {
            *error = QStringLiteral("option --%1 needs a value").arg(name);
            return false;
        }
        if (!kOptions.contains(name)) {
            *error = QStringLiteral("unknown option --%1").arg(name);
            return false;
        }
        // An option given twice keeps its last value, since insert() replaces the earlier one.
        request->options.insert(name, value);
    }
    return true;
}

// Takes the caller's default when --days is absent or empty. Text such as "10d" fails in toInt(),
// and 0 or 36501 fails the range test; both end as an error, which the callers answer with status
// 2.
bool days(const Request& request, int fallback, int* out, QString* error) {
    const QString text = request.options.value(QStringLiteral("days"));
    if (text.isEmpty()) {
        *out = fallback;
        return true;
    }
    bool ok = false;
    *out = text.toInt(&ok);
    if (ok && *out >= 1 && *out <= 36500)
        return true;
    *error = QStringLiteral("bad value \"%1\" for --days (expected 1-36500)").arg(text);
    return false;
}

// An absent option and an empty value both mean the current directory.
QString directory(const Request& request, const QString& option) {
    const QString dir = request.options.value(option);
    return dir.isEmpty() ? QDir::currentPath() : dir;
}

// Makes `dir` where it is missing; false with *error when it cannot.
bool makeDirectory(const QDir& dir, QString* error) {
    if (dir.mkpath(QStringLiteral(".")))
        return true;
    *error = QStringLiteral("cannot create %1").arg(dir.path());
    return false;
}

// The positional arguments as one list of names, each argument split at its commas.
QStringList listedNames(const Request& request) {
    // Commas and separate arguments count alike: "a,b" followed by "c" gives a, b, c. The order is
    // kept because makeCenter() and makePeer() take the first name as the common name.
    QStringList names;
    for (const QString& arg : request.positional)
        for (const QString& part : arg.split(u',', Qt::SkipEmptyParts))
            names.append(part.trimmed());
    return names;
}

// makeCa() writes under these fixed names and the other kinds look for them there, so the same
// --ca directory serves all of them.
CertificateMaker::Pair caPair(const QDir& dir) {
    return {dir.filePath(QStringLiteral("ca.crt")), dir.filePath(QStringLiteral("ca.key"))};
}

void wrote(const QStringList& files) {
    for (const QString& file : files)
        printf("wrote %s\n", qPrintable(QDir::cleanPath(file)));
}

// Copies the CA certificate beside a node's files, whole or not at all.
QString copyCa(const QString& from, const QString& to) {
    // When --ca and --out are one directory, source and target are the same file and there is
    // nothing to copy. Canonical paths also find this out through links and relative spellings.
    if (QFileInfo(from).canonicalFilePath() == QFileInfo(to).canonicalFilePath())
        return QString();
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(from, source.errorString());
    const QByteArray pem = source.readAll();
    // Written beside the target, so that a failed write leaves the old target untouched and the
    // rename stays within one directory.
    const QString temp = to + QStringLiteral(".new");
    QFile target(temp);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        target.write(pem) != pem.size() || !target.flush()) {
        // The message is built before remove(), which clears the file's error.
        const QString text = QStringLiteral("cannot write %1: %2").arg(to, target.errorString());
        target.remove();
        return text;
    }
    target.close();
    // QFile::rename() does not replace an existing file, so the old target has to go first.
    QFile::remove(to);
    if (!QFile::rename(temp, to))
        return QStringLiteral("cannot write %1").arg(to);
    return QString();
}

// Returns 2 for arguments that cannot be used and 1 for work that failed; the other kinds keep to
// the same rule, because run() adds the usage text for 2 only.
int makeCa(const Request& request, QString* error) {
    int validDays = 0;
    if (!days(request, CertificateCommand::kCaDays, &validDays, error))
        return 2;
    if (!request.positional.isEmpty()) {
        *error = QStringLiteral("cert ca takes no names (use --name for its common name)");
        return 2;
    }
    const QDir dir(directory(request, QStringLiteral("ca")));
    if (!makeDirectory(dir, error))
        return 1;
    const CertificateMaker::Pair ca = caPair(dir);
    // Tested before CertificateMaker runs, so that an existing key is refused and not written
    // over.
    if (QFile::exists(ca.key)) {
        *error = QStringLiteral("%1 exists already: a new CA would orphan every certificate "
                                "it signed (remove it first to start over)")
                     .arg(ca.key);
        return 1;
    }
    const QString name =
        request.options.value(QStringLiteral("name"), QStringLiteral("Wharfkeep network CA"));
    *error = CertificateMaker::makeCa(ca, name, {validDays, CertificateMaker::KeyType::EcP256});
    if (!error->isEmpty())
        return 1;
    wrote({ca.key, ca.certificate});
    return 0;
}

// The first name is passed twice: alone as the common name, and again within the full list of
// names the certificate is for.
int makeCenter(const Request& request, QString* error) {
    int validDays = 0;
    if (!days(request, CertificateCommand::kLeafDays, &validDays, error))
        return 2;
    const QStringList names = listedNames(request);
    if (names.isEmpty()) {
        *error = QStringLiteral("cert center needs the Center's host names and addresses, as "
                                "agents write them in HOSTNAME");
        return 2;
    }
    const QDir out(directory(request, QStringLiteral("out")));
    if (!makeDirectory(out, error))
        return 1;
    const CertificateMaker::Pair pair{out.filePath(QStringLiteral("center.crt")),
                                      out.filePath(QStringLiteral("center.key"))};
    *error = CertificateMaker::makeServer(caPair(QDir(directory(request, QStringLiteral("ca")))),
                                          pair, names.first(), names,
                                          {validDays, CertificateMaker::KeyType::EcP256});
    if (!error->isEmpty())
        return 1;
    wrote({pair.key, pair.certificate});
    return 0;
}

// The name is taken as it was typed and not through listedNames(), so a comma stays part of it:
// "a,b" is one node here but two names for cert center.
int makeNode(const Request& request, QString* error) {
    int validDays = 0;
    if (!days(request, CertificateCommand::kLeafDays, &validDays, error))
        return 2;
    if (request.positional.size() != 1) {
        *error = QStringLiteral("cert node needs exactly one node name");
        return 2;
    }
    const QDir out(directory(request, QStringLiteral("out")));
    if (!makeDirectory(out, error))
        return 1;
    const CertificateMaker::Pair ca = caPair(QDir(directory(request, QStringLiteral("ca"))));
    const CertificateMaker::Pair pair{out.filePath(QStringLiteral("node.crt")),
                                      out.filePath(QStringLiteral("node.key"))};
    *error = CertificateMaker::makeNode(ca, pair, request.positional.first(),
                                        {validDays, CertificateMaker::KeyType::EcP256});
    if (!error->isEmpty())
        return 1;
    // The copy comes after the pair, from the same CA that signed it. If --out is the CA's own
    // directory, copyCa() does nothing and the existing file is still named in the output.
    const QString caCopy = out.filePath(QStringLiteral("ca.crt"));
    *error = copyCa(ca.certificate, caCopy);
    if (!error->isEmpty())
        return 1;
    wrote({pair.key, pair.certificate, caCopy});
    return 0;
}

// From "c1 hostA,hostB" the common name is c1 and the certificate's names are hostA and hostB.
// Unlike in makeCenter(), the first name is not in that list, which is why fewer than two names
// are refused.
int makePeer(const Request& request, QString* error) {
    int validDays = 0;
    if (!days(request, CertificateCommand::kLeafDays, &validDays, error))
        return 2;
    const QStringList names = listedNames(request);
    if (names.size() < 2) {
        *error = QStringLiteral("cert peer needs the Center's name in its cluster, then the host "
                                "names and addresses other Centers reach it at (its ADDRESS)");
        return 2;
    }
    const QDir out(directory(request, QStringLiteral("out")));
    if (!makeDirectory(out, error))
        return 1;
    const CertificateMaker::Pair pair{out.filePath(QStringLiteral("peer.crt")),
                                      out.filePath(QStringLiteral("peer.key"))};
    *error = CertificateMaker::makePeer(caPair(QDir(directory(request, QStringLiteral("ca")))),
                                        pair, names.first(), names.mid(1),
                                        {validDays, CertificateMaker::KeyType::EcP256});
    if (!error->isEmpty())
        return 1;
    wrote({pair.key, pair.certificate});
    return 0;
}

// The directory of revoked certificates is the record, and the list is built from it, not from the
// arguments. Without arguments the loop does nothing and the same certificates go into a list with
// a new term. If a file fails part-way, the copies made before it stay, and the next run takes
// them into its list.
int revoke(const Request& request, QString* error) {
    int validDays = 0;
    if (!days(request, CertificateCommand::kListDays, &validDays, error))
        return 2;
    const QDir caDir(directory(request, QStringLiteral("ca")));
    const QDir revoked(caDir.filePath(QStringLiteral("revoked")));
    // mkpath() creates missing parents too, so this may also create the --ca directory.
    if (!makeDirectory(revoked, error))
        return 1;
    // Each revoked certificate is kept under its digest, so revoking one twice lists it once.
    for (const QString& file : request.positional) {
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file, source.errorString());
            return 1;
        }
        // The name is 32 hex digits, which is the first 16 of the digest's 32 bytes. It is taken
        // over the file's content, so the same file under another name maps to the same copy.
        const QByteArray digest =
            QCryptographicHash::hash(source.readAll(), QCryptographicHash::Sha256).toHex().left(32);
        *error = copyCa(file, revoked.filePath(QString::fromLatin1(digest) + ".crt"));
        if (!error->isEmpty())
            return 1;
    }
    QStringList all;
    for (const QString& name : revoked.entryList({QStringLiteral("*.crt")}, QDir::Files))
        all.append(revoked.filePath(name));
    const QString list =
        request.options.value(QStringLiteral("crl"), caDir.filePath(QStringLiteral("revoked.crl")));
    *error = CertificateMaker::makeRevocationList(caPair(caDir), all, list, validDays);
    if (!error->isEmpty())
        return 1;
    // Counts the whole list and not just the certificates added by this call.
    printf("%lld certificate(s) revoked\n", static_cast<long long>(all.size()));
    wrote({list});
    return 0;
}

} // namespace

// The terms in this text (3650, 825 and 365 days) are written out by hand and have to follow
// kCaDays, kLeafDays and kListDays when those change.
const char* CertificateCommand::usage() {
    return "Usage: wharfcenter cert ca     [--ca DIR] [--name CN] [--days N]\n"
           "       wharfcenter cert center NAME... [--ca DIR] [--out DIR] [--days N]\n"
           "       wharfcenter cert node   NODENAME [--ca DIR] [--out DIR] [--days N]\n"
           "       wharfcenter cert peer   CENTERNAME ADDRESS... [--ca DIR] [--out DIR] [--days "
           "N]\n"
           "       wharfcenter cert revoke [CERTIFICATE...] [--ca DIR] [--crl FILE] [--days N]\n"
           "Makes the certificates of a network with TLS. DIR and OUT default to the current\n"
           "directory; keys are written readable by their owner only.\n"
           "  ca      a new CA: DIR/ca.key and DIR/ca.crt (default 3650 days)\n"
           "  center  the Center's certificate for its host names and IP addresses, as agents\n"
           "          write them in HOSTNAME: OUT/center.key and OUT/center.crt (825 days)\n"
           "  node    a node's certificate, its common name the node name: OUT/node.key,\n"
           "          OUT/node.crt and OUT/ca.crt, ready for the agent's settings directory\n"
           "  peer    a Center's certificate among the Centers of a cluster (its CLUSTER\n"
           "          section): common name CENTERNAME, for the host names and addresses the\n"
           "          other Centers reach it at: OUT/peer.key and OUT/peer.crt (825 days). Use a\n"
           "          CA of the Centers' own, not the one that signs node certificates.\n"
           "  revoke  adds the certificates to DIR/revoked/ and writes the revocation list of\n"
           "          all of them (default DIR/revoked.crl, valid 365 days); without\n"
           "          certificates it renews the list. A running Center reads it again when\n"
           "          the file changes.\n";
}

int CertificateCommand::run(const QStringList& arguments) {
    Request request;
    QString error;
    // Help is recognised only as the first argument, and goes to standard output with status 0. In
    // "cert ca --help" the word is an option without a value, so parse() fails and the usage text
    // goes to standard error with status 2.
    if (!arguments.isEmpty() && (arguments.first() == u"--help" || arguments.first() == u"help")) {
        fputs(usage(), stdout);
        return 0;
    }
    if (!parse(arguments, &request, &error)) {
        fprintf(stderr, "wharfcenter cert: %s\n%s", qPrintable(error), usage());
        return 2;
    }
    // Stays 2 when no kind matches, so an unknown kind is reported as bad usage.
    int rc = 2;
    if (request.kind == u"ca")
        rc = makeCa(request, &error);
    else if (request.kind == u"center")
        rc = makeCenter(request, &error);
    else if (request.kind == u"node")
        rc = makeNode(request, &error);
    else if (request.kind == u"peer")
        rc = makePeer(request, &error);
    else if (request.kind == u"revoke")
        rc = revoke(request, &error);
    else
        error = QStringLiteral("unknown certificate kind \"%1\"").arg(request.kind);
    if (rc != 0)
        fprintf(stderr, "wharfcenter cert: %s\n%s", qPrintable(error), rc == 2 ? usage() : "");
    return rc;
}
