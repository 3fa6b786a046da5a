// A network with TLS on loopback: the real wharfcenter and two real wharfkeepd, their
// certificates made by "wharfcenter cert". Sessions through TLS legs carry every byte both
// ways; TLS and plain nodes reach each other; the Center refuses nodes whose certificates are
// from another CA, expired, revoked (once the list is updated) or for another name, a plain
// connection claiming a name registered over TLS, and a relay connection without the node's
// certificate (while the real leg still gets through); an agent refuses a Center whose
// certificate is not for the HOSTNAME it connects to or not from its CA; and a peer that stops
// mid-handshake or sends something else than a handshake is dropped with a log line.
#include "support/CenterNetwork.h"
#include "support/DaemonProcess.h"
#include "support/PeerCollector.h"
#include "support/ScriptedAgent.h"
#include "support/TestNet.h"
#include "support/WharfcenterCert.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr qint64 kPeerReadAhead = 64 * 1024;
constexpr int kWaitMs = 20000;

// How an agent's TLS is set up for a test.
enum class NodeCert { None, Own, OtherCa, Expired, OtherName };
} // namespace

Q_DECLARE_METATYPE(NodeCert)

class TestE2eCenterTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_pki;
    std::unique_ptr<CenterNetwork> m_net;
    // Which nodes speak TLS, and with what certificate; nodes not listed speak plain.
    QHash<QString, NodeCert> m_nodeCerts;
    QString m_centerHostname = QStringLiteral("127.0.0.1");

    QString pki(const QString& name) const { return m_pki.filePath(name); }

    static bool cert(const QStringList& arguments, QByteArray* output = nullptr) {
        return WharfcenterCert::run(arguments, output);
    }

    // A certificate of our CA for `name` whose validity ended yesterday: no command makes one.
    bool makeExpired(const QString& name, const QString& dir) {
        const auto readFile = [](const QString& path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray caPem = readFile(pki(QStringLiteral("ca/ca.crt")));
        const QByteArray caKeyPem = readFile(pki(QStringLiteral("ca/ca.key")));
        BIO* b1 = BIO_new_mem_buf(caPem.constData(), int(caPem.size()));
        BIO* b2 = BIO_new_mem_buf(caKeyPem.constData(), int(caKeyPem.size()));
        X509* ca = PEM_read_bio_X509(b1, nullptr, nullptr, nullptr);
        EVP_PKEY* caKey = PEM_read_bio_PrivateKey(b2, nullptr, nullptr, nullptr);
        BIO_free(b1);
        BIO_free(b2);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* x = X509_new();
        const QByteArray cn = name.toUtf8();
        bool ok =
            ca && caKey && key && x && X509_set_version(x, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x), 4242) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400) &&
            X509_gmtime_adj(X509_getm_notAfter(x), -86400) &&
            X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.data()),
                                       int(cn.size()), -1, 0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1 &&
            X509_set_pubkey(x, key) == 1 && X509_sign(x, caKey, EVP_sha256()) > 0;
        if (ok) {
            BIO* c = BIO_new_file(QFile::encodeName(dir + "/node.crt").constData(), "w");
            BIO* k = BIO_new_file(QFile::encodeName(dir + "/node.key").constData(), "w");
            ok = c && k && PEM_write_bio_X509(c, x) == 1 &&
                 PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            BIO_free(c);
            BIO_free(k);
            QFile::setPermissions(dir + "/node.key", QFile::ReadOwner | QFile::WriteOwner);
            QFile::copy(pki(QStringLiteral("ca/ca.crt")), dir + "/ca.crt");
        }
        X509_free(x);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
        return ok;
    }

    // The agent's TLS files in its own directory, and its settings.
    void prepare(DaemonProcess& agent, const QString& name) {
        const NodeCert kind = m_nodeCerts.value(name, NodeCert::None);
        if (kind == NodeCert::None)
            return;
        const QString dir = agent.directory();
        bool ok = false;
        switch (kind) {
        case NodeCert::Own:
            ok = cert({QStringLiteral("node"), name, QStringLiteral("--ca"), pki("ca"),
                       QStringLiteral("--out"), dir});
            break;
        case NodeCert::OtherName:
            ok = cert({QStringLiteral("node"), name + QStringLiteral("-x"), QStringLiteral("--ca"),
                       pki("ca"), QStringLiteral("--out"), dir});
            break;
        case NodeCert::OtherCa:
            // A node certificate of another CA, and our CA to check the Center with.
            ok = cert({QStringLiteral("node"), name, QStringLiteral("--ca"), pki("other"),
                       QStringLiteral("--out"), dir}) &&
                 QFile::remove(dir + "/ca.crt") &&
                 QFile::copy(pki(QStringLiteral("ca/ca.crt")), dir + "/ca.crt");
            break;
        case NodeCert::Expired:
            ok = makeExpired(name, dir);
            break;
        case NodeCert::None:
            break;
        }
        if (!ok)
            qWarning("no certificate for %s", qPrintable(name));
        agent.writeFile(QStringLiteral("SkerlinClient.ini"),
                        "[SYSTEM]\nNODENAME=" + name.toUtf8() +
                            "\nHOSTNAME=" + m_centerHostname.toUtf8() +
                            "\nPORT=" + QByteArray::number(m_net->centerPort) + "\n[TLS]\nON=1\n");
    }

    QByteArray tlsIni(bool plain) const {
        return "[TLS]\nCERTIFICATE=" + pki("center/center.crt").toUtf8() +
               "\nKEY=" + pki("center/center.key").toUtf8() + "\nCA=" + pki("ca/ca.crt").toUtf8() +
               "\nCRL=" + pki("ca/revoked.crl").toUtf8() + "\nPLAIN=" + (plain ? "yes" : "no") +
               "\n";
    }

    bool startCenter(bool plain = true, const QStringList& arguments = {}) {
        return m_net->startCenter(0, tlsIni(plain), arguments);
    }

    // A Center, and "pub" registered with its own certificate and stopped again.
    bool pubRegisteredOverTlsThenStopped() {
        if (!startCenter())
            return false;
        m_nodeCerts.insert(QStringLiteral("pub"), NodeCert::Own);
        m_net->pub = m_net->agent(QStringLiteral("pub"));
        return m_net->pub->start() && m_net->centerLogHas("event=registered node=pub") &&
               m_net->pub->stop() == 0;
    }

    // A session through the network, its two ends collected.
    bool session(std::unique_ptr<PeerCollector>* client, std::unique_ptr<PeerCollector>* service) {
        QTcpSocket* c = nullptr;
        QTcpSocket* s = nullptr;
        if (!m_net->openSession(&c, &s))
            return false;
        *client = std::make_unique<PeerCollector>(c, kPeerReadAhead);
        *service = std::make_unique<PeerCollector>(s, kPeerReadAhead);
        return true;
    }

    // `sessions` sessions, each carrying `size` bytes (about) each way, compared by hash.
    bool bytesBothWays(int sessions, qsizetype size) {
        const auto n = size_t(sessions);
        std::vector<std::unique_ptr<PeerCollector>> clients(n), services(n);
        for (int i = 0; i < sessions; ++i)
            if (!session(&clients[size_t(i)], &services[size_t(i)]))
                return false;
        for (int i = 0; i < sessions; ++i) {
            clients[size_t(i)]->socket->write(TestNet::randomBytes(size + i, 10 + i));
            services[size_t(i)]->socket->write(TestNet::randomBytes(size - i, 20 + i));
        }
        const bool all = QTest::qWaitFor(
            [&] {
                for (int i = 0; i < sessions; ++i)
                    if (services[size_t(i)]->data.size() < size + i ||
                        clients[size_t(i)]->data.size() < size - i)
                        return false;
                return true;
            },
            60000);
        if (!all)
            return false;
        for (int i = 0; i < sessions; ++i)
            if (qHash(services[size_t(i)]->data) != qHash(TestNet::randomBytes(size + i, 10 + i)) ||
                qHash(clients[size_t(i)]->data) != qHash(TestNet::randomBytes(size - i, 20 + i)))
                return false;
        return true;
    }

    // GET `path` from the Center's status port.
    static QByteArray httpGet(quint16 port, const QByteArray& path) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!s.waitForConnected(5000))
            return {};
        s.write("GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
        QByteArray body;
        (void)QTest::qWaitFor(
            [&] {
                body += s.readAll();
                return s.state() != QAbstractSocket::ConnectedState;
            },
            5000);
        return body + s.readAll();
    }

    bool agentSays(DaemonProcess& agent, const QByteArray& text, int timeoutMs = kWaitMs) {
        return QTest::qWaitFor([&] { return agent.errorOutput().contains(text); }, timeoutMs);
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_pki.isValid());
        QByteArray out;
        QVERIFY(cert({QStringLiteral("ca"), QStringLiteral("--ca"), pki("ca")}, &out));
        QVERIFY(out.contains("ca.key"));
        QCOMPARE(QFile::permissions(pki("ca/ca.key")) & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
        QVERIFY(cert({QStringLiteral("center"), QStringLiteral("127.0.0.1,localhost"),
                      QStringLiteral("--ca"), pki("ca"), QStringLiteral("--out"), pki("center")}));
        QVERIFY(
            cert({QStringLiteral("center"), QStringLiteral("center.example"),
                  QStringLiteral("--ca"), pki("ca"), QStringLiteral("--out"), pki("elsewhere")}));
        QVERIFY(cert({QStringLiteral("revoke"), QStringLiteral("--ca"), pki("ca")}));
        QVERIFY(cert({QStringLiteral("ca"), QStringLiteral("--ca"), pki("other")}));
        QVERIFY(cert({QStringLiteral("center"), QStringLiteral("127.0.0.1"), QStringLiteral("--ca"),
                      pki("other"), QStringLiteral("--out"), pki("othercenter")}));
        // A CA is never made over another one: what it signed would be orphaned.
        QVERIFY(QProcess::execute(qEnvironmentVariable("WK_BIN_DIR") + "/wharfcenter",
                                  {QStringLiteral("cert"), QStringLiteral("ca"),
                                   QStringLiteral("--ca"), pki("ca")}) != 0);
    }

    void init() {
        m_net = std::make_unique<CenterNetwork>();
        m_net->prepareAgent = [this](DaemonProcess& agent, const QString& name) {
            prepare(agent, name);
        };
        m_nodeCerts.clear();
        m_centerHostname = QStringLiteral("127.0.0.1");
        // Every test starts with an empty revocation list.
        QDir(pki("ca/revoked")).removeRecursively();
        QVERIFY(cert({QStringLiteral("revoke"), QStringLiteral("--ca"), pki("ca")}));
    }

    void cleanup() {
        for (auto* p : {&m_net->req, &m_net->pub})
            if (*p) {
                (*p)->sendSignal(SIGCONT);
                QCOMPARE((*p)->stop(), 0);
            }
        if (m_net->center)
            QCOMPARE(m_net->center->stop(), 0);
        m_net.reset();
    }

    // Agent, Center, agent with TLS on every link: concurrent sessions carry every byte both
    // ways; the status port says which nodes speak TLS.
    void roundTripOverTls() {
        const quint16 statusPort = TestNet::freePort();
        QVERIFY(startCenter(true, {QStringLiteral("--statusport"), QString::number(statusPort)}));
        m_nodeCerts = {{QStringLiteral("pub"), NodeCert::Own},
                       {QStringLiteral("req"), NodeCert::Own}};
        QVERIFY(m_net->startAgents());
        QVERIFY(m_net->centerLogHas("event=registered node=pub addr=127.0.0.1"));
        QVERIFY(m_net->center->output().contains("tls=yes"));
        QVERIFY(bytesBothWays(4, 1024 * 1024));
        QVERIFY(m_net->center->output().contains("event=session-relaying"));
        const QByteArray metrics = httpGet(statusPort, "/metrics");
        QVERIFY2(metrics.contains("wharfcenter_node_tls{node=\"pub\"} 1"), metrics.constData());
        QVERIFY(metrics.contains("wharfcenter_nodes_by_transport{transport=\"tls\"} 2"));
        const QByteArray status = httpGet(statusPort, "/status");
        QVERIFY2(status.contains("\"tls\": true"), status.constData());
    }

    // Ends travel through TLS legs as through plain ones: a half-close reaches the other peer
    // after every byte before it (and the answer that follows it arrives whole, its tail still
    // queued in a TLS leg when the session ends), and a reset arrives as a reset.
    void endsThroughTlsLegs_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("half-close, then a large answer") << QStringLiteral("half-close");
        QTest::newRow("half-close, the answer read after the session ended")
            << QStringLiteral("half-close, read late");
        QTest::newRow("service resets") << QStringLiteral("service resets");
        QTest::newRow("client resets") << QStringLiteral("client resets");
    }
    void endsThroughTlsLegs() {
        QFETCH(QString, how);
        QVERIFY(startCenter());
        m_nodeCerts = {{QStringLiteral("pub"), NodeCert::Own},
                       {QStringLiteral("req"), NodeCert::Own}};
        QVERIFY(m_net->startAgents());
        QTcpSocket* c = nullptr;
        QTcpSocket* s = nullptr;
        QVERIFY(m_net->openSession(&c, &s));
        const int client = TestNet::blockingEnd(c);
        const int service = TestNet::blockingEnd(s);
        const QByteArray request = TestNet::randomBytes(300, 80);
        TestNet::sendAll(client, request);
        if (how.startsWith(u"half-close")) {
            const bool late = how.endsWith(u"late");
            const QByteArray answer =
                TestNet::randomBytes(late ? 1024 * 1024 + 7 : 6 * 1024 * 1024 + 7, 81);
            ::shutdown(client, SHUT_WR);
            int serviceEnd = -1, clientEnd = -1;
            QCOMPARE(TestNet::receiveAll(service, &serviceEnd), request);
            QCOMPARE(serviceEnd, 0);
            QByteArray got;
            std::thread serviceSends([&] {
                TestNet::sendAll(service, answer);
                ::close(service);
            });
            // A client that reads only once the Center is done with the session (or has waited
            // for it as long as the path's buffers hold the answer) still gets all of it.
            if (late)
                (void)m_net->centerLogHas("event=session-end", 10000);
            std::thread clientReads([&] { got = TestNet::receiveAll(client, &clientEnd); });
            serviceSends.join();
            clientReads.join();
            ::close(client);
            QCOMPARE(clientEnd, 0);
            QCOMPARE(got.size(), answer.size());
            QCOMPARE(qHash(got), qHash(answer));
            QVERIFY(m_net->centerLogHas("bytes_to_publisher=300 bytes_to_requester=" +
                                        QByteArray::number(answer.size())));
            return;
        }
        QCOMPARE(TestNet::receiveExactly(service, request.size()), request);
        const bool serviceResets = how == u"service resets";
        QCOMPARE(serviceResets ? TestNet::resetAndReadOther(service, client)
                               : TestNet::resetAndReadOther(client, service),
                 ECONNRESET);
        QVERIFY(m_net->centerLogHas(serviceResets ? "reason=\"publisher-error"
                                                  : "reason=\"requester-error"));
    }

    // TLS and plain nodes in one network reach each other's services, whichever publishes.
    void tlsAndPlainNodesTogether_data() {
        QTest::addColumn<bool>("pubTls");
        QTest::addColumn<bool>("reqTls");
        QTest::newRow("TLS publisher, plain requester") << true << false;
        QTest::newRow("plain publisher, TLS requester") << false << true;
        QTest::newRow("both plain beside TLS") << false << false;
    }
    void tlsAndPlainNodesTogether() {
        QFETCH(bool, pubTls);
        QFETCH(bool, reqTls);
        QVERIFY(startCenter());
        if (pubTls)
            m_nodeCerts.insert(QStringLiteral("pub"), NodeCert::Own);
        if (reqTls)
            m_nodeCerts.insert(QStringLiteral("req"), NodeCert::Own);
        QVERIFY(m_net->startAgents());
        QVERIFY(bytesBothWays(2, 256 * 1024));
    }

    // Certificates the Center refuses: the node never registers, the Center says why, and the
    // agent's status says which check failed.
    void refusedCertificates_data() {
        QTest::addColumn<NodeCert>("kind");
        QTest::addColumn<QByteArray>("centerSays");
        QTest::addColumn<QByteArray>("agentSays");
        QTest::newRow("another CA") << NodeCert::OtherCa << QByteArray("tls-refused")
                                    << QByteArray("refused by the Center");
        QTest::newRow("expired") << NodeCert::Expired << QByteArray("expired")
                                 << QByteArray("refused by the Center");
        QTest::newRow("common name differs")
            << NodeCert::OtherName << QByteArray("TLS certificate is for \\\"pub-x\\\"")
            << QByteArray();
    }
    void refusedCertificates() {
        QFETCH(NodeCert, kind);
        QFETCH(QByteArray, centerSays);
        QFETCH(QByteArray, agentSays);
        QVERIFY(startCenter());
        m_nodeCerts.insert(QStringLiteral("pub"), kind);
        m_net->pub = m_net->agent(QStringLiteral("pub"));
        QVERIFY(m_net->pub->start());
        QVERIFY2(m_net->centerLogHas(centerSays, kWaitMs), m_net->center->output().constData());
        if (!agentSays.isEmpty())
            QVERIFY2(this->agentSays(*m_net->pub, agentSays),
                     m_net->pub->errorOutput().constData());
        QVERIFY(!m_net->center->output().contains("event=registered node=pub"));
    }

    // A node registered with its certificate, then revoked: once the list on disk is updated
    // the next handshake is refused, without restarting the Center.
    void revokedAfterTheListIsUpdated() {
        QVERIFY(pubRegisteredOverTlsThenStopped());
        QVERIFY(cert({QStringLiteral("revoke"), m_net->pub->directory() + "/node.crt",
                      QStringLiteral("--ca"), pki("ca")}));
        QVERIFY(m_net->pub->start());
        QVERIFY2(m_net->centerLogHas("revoked", kWaitMs), m_net->center->output().constData());
        QVERIFY(m_net->centerLogHas("event=tls-reloaded"));
        QCOMPARE(m_net->center->output().count("event=registered node=pub"), 1);
    }

    // A name registered over TLS stays TLS's: a plain connection claiming it later is refused.
    void plainClaimOfATlsNameRefused() {
        QVERIFY(pubRegisteredOverTlsThenStopped());
        QVERIFY(m_net->centerLogHas("event=dropped node=pub"));
        ScriptedAgent plain;
        QVERIFY(plain.connectTo(QStringLiteral("127.0.0.1"), m_net->centerPort));
        QCOMPARE(plain.registerAs(QStringLiteral("pub")), 0);
        QVERIFY(m_net->centerLogHas("name registered over TLS before"));
    }

    // A relay connection from the node's own address without its certificate is refused, and
    // the node's real leg still gets through afterwards.
    void relayLegWithoutCertificateRefused() {
        // "-D119": the set-up's start line tells which port the publisher's leg is due at.
        QVERIFY(startCenter(true, {QStringLiteral("-D119")}));
        m_nodeCerts = {{QStringLiteral("pub"), NodeCert::Own},
                       {QStringLiteral("req"), NodeCert::Own}};
        QVERIFY(m_net->startAgents());
        // The publisher hears of the session only when it runs again: its port waits.
        m_net->pub->sendSignal(SIGSTOP);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, m_net->offerPort);
        QVERIFY(client.waitForConnected(5000));
        static const QRegularExpression start(
            QStringLiteral("step=start .* publisher_port=(\\d+)"));
        QRegularExpressionMatch m;
        QVERIFY(QTest::qWaitFor(
            [&] {
                m = start.match(QString::fromUtf8(m_net->center->output()));
                return m.hasMatch();
            },
            kWaitMs));
        const quint16 port = quint16(m.captured(1).toUInt());
        QTcpSocket intruder;
        intruder.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(intruder.waitForConnected(5000));
        intruder.write("\x16\x03\x01\x00\x05hello");
        QVERIFY(TestNet::closedByPeer(intruder, kWaitMs));
        QVERIFY(m_net->centerLogHas("event=relay-refused"));
        QVERIFY(m_net->centerLogHas("from=127.0.0.1 expected=127.0.0.1 node=pub reason=\"TLS:"));
        m_net->pub->sendSignal(SIGCONT);
        QTcpSocket* serviceEnd = m_net->service->next(kWaitMs);
        QVERIFY(serviceEnd);
        client.write("through");
        QCOMPARE(TestNet::readExactly(*serviceEnd, 7), QByteArray("through"));
        serviceEnd->write("back");
        QCOMPARE(TestNet::readExactly(client, 4), QByteArray("back"));
    }

    // An agent refuses a Center whose certificate is not for the HOSTNAME it connects to, or
    // not from its CA, and its status says which check failed.
    void agentRefusesTheCenter_data() {
        QTest::addColumn<QString>("centerFiles");
        QTest::addColumn<QByteArray>("agentSays");
        QTest::newRow("another name") << QStringLiteral("elsewhere") << QByteArray("name mismatch");
        QTest::newRow("another CA") << QStringLiteral("othercenter") << QByteArray("unknown CA");
    }
    void agentRefusesTheCenter() {
        QFETCH(QString, centerFiles);
        QFETCH(QByteArray, agentSays);
        QVERIFY(m_net->startCenter(
            0, "[TLS]\nCERTIFICATE=" + pki(centerFiles + "/center.crt").toUtf8() +
                   "\nKEY=" + pki(centerFiles + "/center.key").toUtf8() +
                   "\nCA=" + pki("ca/ca.crt").toUtf8() + "\n"));
        m_nodeCerts.insert(QStringLiteral("pub"), NodeCert::Own);
        m_net->pub = m_net->agent(QStringLiteral("pub"));
        QVERIFY(m_net->pub->start());
        QVERIFY2(this->agentSays(*m_net->pub, agentSays), m_net->pub->errorOutput().constData());
        QVERIFY(!m_net->center->output().contains("event=registered"));
    }

    // Peers that never complete a handshake are dropped within a bounded time with a log
    // line: one that stops in the middle of its hello, and, on a Center that takes TLS only,
    // one that sends something else.
    void handshakeFaults_data() {
        QTest::addColumn<bool>("plainToo");
        QTest::addColumn<QByteArray>("sends");
        QTest::addColumn<QByteArray>("logSays");
        QTest::newRow("stops mid-handshake") << true << QByteArray("\x16\x03\x01\x02\x00\x01", 6)
                                             << QByteArray("no TLS handshake within");
        QTest::newRow("silent") << true << QByteArray() << QByteArray("nothing received within");
        QTest::newRow("garbage instead of a hello, TLS only")
            << false << QByteArray("GET / HTTP/1.0\r\n\r\n") << QByteArray("not a TLS handshake");
    }
    void handshakeFaults() {
        QFETCH(bool, plainToo);
        QFETCH(QByteArray, sends);
        QFETCH(QByteArray, logSays);
        QVERIFY(startCenter(plainToo));
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, m_net->centerPort);
        QVERIFY(peer.waitForConnected(5000));
        if (!sends.isEmpty())
            peer.write(sends);
        QVERIFY(TestNet::closedByPeer(peer, kWaitMs));
        QVERIFY2(m_net->centerLogHas(logSays), m_net->center->output().constData());
        QVERIFY(m_net->centerLogHas("tls-refused"));
    }

    // The settings refuse half a TLS section: a Center that would accept no one does not start.
    void badTlsSettingsStopAtStart() {
        DaemonProcess center(QStringLiteral("wharfcenter"));
        center.writeFile(QStringLiteral("wharfcenter.ini"),
                         "[TLS]\nCERTIFICATE=" + pki("center/center.crt").toUtf8() + "\n");
        QVERIFY(center.start({QStringLiteral("--port"), QStringLiteral("0")}));
        QCOMPARE(center.waitForExit(), 2);
        QVERIFY(center.errorOutput().contains("CERTIFICATE, KEY and CA"));
    }
};

QTEST_GUILESS_MAIN(TestE2eCenterTls)
#include "tst_e2e_centertls.moc"
