// TLS over the socket layer on loopback: mutual handshakes and round trips, back-pressure on
// a large transfer, half-close each way, resets, every kind of refused peer (wrong CA, no
// certificate, wrong host name, revoked after a reload, TLS 1.2, silence, plain text), and the
// context's and certificate maker's file handling.
#include "platform/base/Trace.h"
#include "platform/net/CertificateMaker.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/TlsContext.h"
#include "platform/net/TlsSocket.h"
#include "support/TestNet.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <functional>
#include <memory>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;

class Peer : public TlsSocket {
public:
    qint64 chunk = 16384; // read at most this much per announcement
    QByteArray received;
    int connects = 0, receives = 0, sends = 0, closes = 0;
    int connectError = -1, closeError = -1;
    bool sawEnd = false;      // Receive() returned 0
    int readError = 0;        // Receive() failed
    qsizetype pauseEvery = 0; // pause after every this many bytes received (0: never)
    qsizetype nextPause = 0;
    // Outgoing bytes, written as the socket takes them.
    QByteArray outgoing;
    qsizetype written = 0;
    bool blocked = false; // a Send() would block and OnSend has not come yet
    bool endAfterWriting = false;

    void write(const QByteArray& data, bool thenEnd = false) {
        outgoing += data;
        endAfterWriting = thenEnd;
        pump();
    }
    void pump() {
        while (written < outgoing.size()) {
            const qint64 n = Send(outgoing.constData() + written, outgoing.size() - written);
            if (n < 0) {
                blocked = isWouldBlock(lastError());
                return;
            }
            written += n;
        }
        if (endAfterWriting) {
            endAfterWriting = false;
            ShutDown(Sends);
        }
    }
    bool ended() const { return sawEnd || closes > 0 || readError != 0; }
    // The handshake failed here, or the stream broke right after it.
    bool failed() const { return connectError > 0 || closeError > 0 || readError != 0; }

protected:
    void OnConnect(int error) override {
        ++connects;
        connectError = error;
    }
    void OnReceive(int) override {
        ++receives;
        QByteArray buf(chunk, '\0');
        const qint64 n = Receive(buf.data(), chunk);
        if (n > 0) {
            received.append(buf.constData(), n);
            if (pauseEvery > 0 && received.size() >= nextPause) {
                nextPause = received.size() + pauseEvery;
                pauseRead();
            }
        } else if (n == 0) {
            sawEnd = true;
        } else if (!isWouldBlock(lastError())) {
            readError = lastError();
        }
    }
    void OnSend(int) override {
        ++sends;
        blocked = false;
        pump();
    }
    void OnClose(int error) override {
        ++closes;
        closeError = error;
    }
};

// Accepts every client and starts the server side of its handshake.
class Server : public ListenSocketListener {
public:
    explicit Server(const TlsContext& context, int handshakeTimeoutMs = 5000,
                    TlsSocket::Admit accept = TlsSocket::Admit::TlsOnly)
        : m_context(context), m_timeoutMs(handshakeTimeoutMs), m_accept(accept) {
        listen.open(SocketAddress::loopbackV4(0), 16);
    }
    quint16 port() const { return listen.port(); }
    Peer* waitForPeer(int index = 0) {
        if (!QTest::qWaitFor([&] { return int(peers.size()) > index; }, kWaitMs))
            return nullptr;
        return peers.at(size_t(index)).get();
    }

    ListenSocket listen{this};
    std::vector<std::unique_ptr<Peer>> peers;

private:
    void notifyOnAcceptReady(ListenSocket* socket) override {
        auto peer = std::make_unique<Peer>();
        if (!socket->accept(*peer))
            return;
        peer->setHandshakeTimeoutMs(m_timeoutMs);
        if (peer->startServer(m_context, m_accept))
            peers.push_back(std::move(peer));
    }

    const TlsContext& m_context;
    int m_timeoutMs;
    TlsSocket::Admit m_accept;
};

// One CA with what a network needs from it, made with the given key type.
struct Pki {
    CertificateMaker::Pair ca, server, node, other;
    QString crl;
};

enum class Trust { OurCa, OtherCa };
enum class ClientCert { Node, Stranger, None };

void shrinkBuffers(int fd) {
    const int size = 32 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

Q_DECLARE_METATYPE(CertificateMaker::KeyType)
Q_DECLARE_METATYPE(Trust)
Q_DECLARE_METATYPE(ClientCert)
Q_DECLARE_METATYPE(TlsSocket::Admit)

class TestTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    Pki m_ec, m_ed;
    Pki m_stranger; // another CA's certificates
    const QString m_nodeName = QStringLiteral("ノード-ä1");

    QString path(const QString& name) const { return m_dir.filePath(name); }

    CertificateMaker::Pair pair(const QString& name) const {
        return {path(name + QStringLiteral(".crt")), path(name + QStringLiteral(".key"))};
    }

    Pki makePki(const QString& prefix, CertificateMaker::KeyType type) {
        const CertificateMaker::Options options{30, type};
        Pki p{pair(prefix + "-ca"), pair(prefix + "-server"), pair(prefix + "-node"),
              pair(prefix + "-other"), path(prefix + ".crl")};
        const QStringList errors{
            CertificateMaker::makeCa(p.ca, prefix + " CA", options),
            CertificateMaker::makeServer(p.ca, p.server, QStringLiteral("center"),
                                         {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")},
                                         options),
            CertificateMaker::makeNode(p.ca, p.node, m_nodeName, options),
            CertificateMaker::makeNode(p.ca, p.other, QStringLiteral("other"), options),
            CertificateMaker::makeRevocationList(p.ca, {}, p.crl, 30)};
        for (const QString& e : errors)
            if (!e.isEmpty())
                qWarning("%s", qPrintable(e));
        return p;
    }

    static TlsContext::Files serverFiles(const Pki& p, bool withCrl = false) {
        return {p.server.certificate, p.server.key, p.ca.certificate, withCrl ? p.crl : QString()};
    }
    static TlsContext::Files clientFiles(const Pki& p, const CertificateMaker::Pair& cert) {
        return {cert.certificate, cert.key, p.ca.certificate, QString()};
    }

    // A client of `server` with `context`, checking `host`; connecting.
    static std::unique_ptr<Peer> connectClient(const TlsContext& context, quint16 port,
                                               const QString& host = QStringLiteral("localhost")) {
        auto client = std::make_unique<Peer>();
        client->setClient(context, host);
        const bool now = client->Connect(SocketAddress::loopbackV4(port));
        if (now || client->lastError() != EINPROGRESS)
            qWarning("Connect: now=%d err=%d", now, client->lastError());
        return client;
    }

    // A client and its server-side peer, both secure.
    struct Link {
        std::unique_ptr<Peer> client;
        Peer* server = nullptr;
    };
    static bool establish(Server& server, const TlsContext& clientContext, Link* link,
                          int index = 0) {
        link->client = connectClient(clientContext, server.port());
        link->server = server.waitForPeer(index);
        return link->server &&
               QTest::qWaitFor([&] { return link->client->isSecure() && link->server->isSecure(); },
                               kWaitMs);
    }

    static bool roundTrip(Link& link, const QByteArray& there, const QByteArray& back) {
        const qsizetype atServer = link.server->received.size();
        const qsizetype atClient = link.client->received.size();
        link.client->write(there);
        if (!QTest::qWaitFor(
                [&] { return link.server->received.size() >= atServer + there.size(); }, kWaitMs))
            return false;
        link.server->write(back);
        return QTest::qWaitFor(
                   [&] { return link.client->received.size() >= atClient + back.size(); },
                   kWaitMs) &&
               link.server->received.mid(atServer) == there &&
               link.client->received.mid(atClient) == back;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_ec = makePki(QStringLiteral("ec"), CertificateMaker::KeyType::EcP256);
        m_ed = makePki(QStringLiteral("ed"), CertificateMaker::KeyType::Ed25519);
        m_stranger = makePki(QStringLiteral("stranger"), CertificateMaker::KeyType::EcP256);
        for (const Pki* p : {&m_ec, &m_ed, &m_stranger})
            for (const QString& f :
                 {p->ca.certificate, p->server.certificate, p->node.certificate, p->crl})
                QVERIFY2(QFile::exists(f), qPrintable(f));
    }

    void handshakeAndRoundTrip_data() {
        QTest::addColumn<CertificateMaker::KeyType>("keyType");
        QTest::addColumn<QString>("host");
        QTest::addColumn<qint64>("chunk");
        QTest::newRow("EC, host name")
            << CertificateMaker::KeyType::EcP256 << "localhost" << qint64(65536);
        QTest::newRow("Ed25519, address")
            << CertificateMaker::KeyType::Ed25519 << "127.0.0.1" << qint64(65536);
        // A record read a little at a time: the rest sits inside OpenSSL, where no readiness
        // of the socket announces it.
        QTest::newRow("small reads")
            << CertificateMaker::KeyType::EcP256 << "localhost" << qint64(1000);
    }
    void handshakeAndRoundTrip() {
        QFETCH(CertificateMaker::KeyType, keyType);
        QFETCH(QString, host);
        QFETCH(qint64, chunk);
        const Pki& p = keyType == CertificateMaker::KeyType::EcP256 ? m_ec : m_ed;
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(p)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(p, p.node)), QString());
        Server server(serverContext);
        auto client = connectClient(clientContext, server.port(), host);
        Peer* peer = server.waitForPeer();
        QVERIFY(peer);
        QTRY_VERIFY_WITH_TIMEOUT(client->isSecure() && peer->isSecure(), kWaitMs);
        QCOMPARE(client->connects, 1);
        QCOMPARE(client->connectError, 0);
        QCOMPARE(peer->connectError, 0);
        // Each side knows who it talks to.
        QCOMPARE(peer->peerCommonName(), m_nodeName);
        QCOMPARE(peer->verifyResult(), long(X509_V_OK));
        QCOMPARE(client->peerCommonName(), QStringLiteral("center"));
        QCOMPARE(client->verifyResult(), long(X509_V_OK));
        QVERIFY(!peer->canSplice());

        client->chunk = peer->chunk = chunk;
        const QByteArray there = TestNet::randomBytes(20000, 1);
        const QByteArray back = TestNet::randomBytes(30000, 2);
        client->write(there);
        QTRY_COMPARE_WITH_TIMEOUT(peer->received.size(), there.size(), kWaitMs);
        QCOMPARE(peer->received, there);
        peer->write(back);
        QTRY_COMPARE_WITH_TIMEOUT(client->received.size(), back.size(), kWaitMs);
        QCOMPARE(client->received, back);
        QCOMPARE(client->closes + peer->closes, 0);
    }

    void largeTransferWithBackPressure_data() {
        QTest::addColumn<bool>("clientSends");
        QTest::addColumn<qint64>("chunk");
        QTest::newRow("client to server") << true << qint64(65536);
        QTest::newRow("server to client, small reads") << false << qint64(1000);
    }
    void largeTransferWithBackPressure() {
        QFETCH(bool, clientSends);
        QFETCH(qint64, chunk);
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(m_ec, m_ec.node)),
                 QString());
        Server server(serverContext);
        Link link;
        QVERIFY(establish(server, clientContext, &link));
        Peer& sender = clientSends ? *link.client : *link.server;
        Peer& receiver = clientSends ? *link.server : *link.client;
        shrinkBuffers(sender.descriptor());
        shrinkBuffers(receiver.descriptor());
        receiver.chunk = chunk;

        const qsizetype total = 4 * 1024 * 1024;
        const QByteArray data = TestNet::randomBytes(total, 7);
        receiver.pauseRead();
        receiver.pauseEvery = total / 4;
        receiver.nextPause = total / 4;
        sender.write(data, true);
        int pauses = 0;
        // What may be in flight while the reader is paused: the sender's queue and both
        // kernels' (shrunk) buffers, with room to spare; far less than the whole transfer.
        const qsizetype inFlightBound = 1024 * 1024;
        while (receiver.received.size() < total) {
            // The paused reader takes nothing, and the sender is held back.
            QTRY_VERIFY_WITH_TIMEOUT(receiver.readPaused(), kWaitMs);
            const qsizetype atPause = receiver.received.size();
            QTRY_VERIFY_WITH_TIMEOUT(sender.blocked || sender.written == total, kWaitMs);
            QCoreApplication::processEvents();
            QCOMPARE(receiver.received.size(), atPause);
            QVERIFY2(sender.written - atPause <= inFlightBound,
                     qPrintable(QString::number(sender.written - atPause)));
            ++pauses;
            receiver.resumeRead();
            QTRY_VERIFY_WITH_TIMEOUT(receiver.readPaused() || receiver.received.size() == total,
                                     kWaitMs);
        }
        QVERIFY(pauses >= 2);
        QCOMPARE(receiver.received.size(), total);
        receiver.resumeRead(); // the end waits behind the last pause
        QCOMPARE(sha256(receiver.received), sha256(data));
        QTRY_VERIFY_WITH_TIMEOUT(receiver.ended(), kWaitMs);
        QVERIFY(!receiver.failed());
    }

    void halfClose_data() {
        QTest::addColumn<bool>("clientEndsFirst");
        QTest::newRow("client ends first") << true;
        QTest::newRow("server ends first") << false;
    }
    void halfClose() {
        QFETCH(bool, clientEndsFirst);
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(m_ec, m_ec.node)),
                 QString());
        Server server(serverContext);
        Link link;
        QVERIFY(establish(server, clientContext, &link));
        Peer& first = clientEndsFirst ? *link.client : *link.server;
        Peer& second = clientEndsFirst ? *link.server : *link.client;

        first.write("last words", true);
        QTRY_VERIFY_WITH_TIMEOUT(second.ended(), kWaitMs);
        QCOMPARE(second.received, QByteArray("last words"));
        QVERIFY(!second.failed());
        // The direction that has not ended goes on, both ways of reading it.
        QCOMPARE(first.Send("x", 1), qint64(-1));
        QCOMPARE(first.lastError(), EPIPE);
        const QByteArray reply = TestNet::randomBytes(100000, 3);
        second.write(reply, true);
        QTRY_VERIFY_WITH_TIMEOUT(first.ended(), kWaitMs);
        QCOMPARE(first.received.size(), reply.size());
        QCOMPARE(first.received, reply);
        QVERIFY(!first.failed());
    }

    void peerReset_data() {
        QTest::addColumn<bool>("clientResets");
        QTest::newRow("client resets") << true;
        QTest::newRow("server resets") << false;
    }
    void peerReset() {
        QFETCH(bool, clientResets);
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(m_ec, m_ec.node)),
                 QString());
        Server server(serverContext);
        Link link;
        QVERIFY(establish(server, clientContext, &link));
        Peer& resetter = clientResets ? *link.client : *link.server;
        Peer& other = clientResets ? *link.server : *link.client;
        QVERIFY(roundTrip(link, "ping", "pong"));
        resetter.Abort();
        QTRY_VERIFY_WITH_TIMEOUT(other.ended(), kWaitMs);
        QCOMPARE(other.closeError, ECONNRESET);
        QVERIFY(!other.sawEnd);
    }

    // Peers the handshake refuses: `refuser` fails its handshake with `reason` in its error
    // text; the other side never gets a working stream.
    void refusedPeer_data() {
        QTest::addColumn<Trust>("clientTrust");
        QTest::addColumn<ClientCert>("clientCert");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("clientRefuses");
        QTest::addColumn<QString>("reason");
        QTest::newRow("server from another CA")
            << Trust::OtherCa << ClientCert::Node << "localhost" << true << "certificate";
        QTest::newRow("client from another CA")
            << Trust::OurCa << ClientCert::Stranger << "localhost" << false << "certificate";
        QTest::newRow("client without certificate")
            << Trust::OurCa << ClientCert::None << "localhost" << false << "certificate";
        QTest::newRow("host name mismatch")
            << Trust::OurCa << ClientCert::Node << "center.example" << true << "hostname mismatch";
        QTest::newRow("address mismatch")
            << Trust::OurCa << ClientCert::Node << "127.0.0.2" << true << "mismatch";
    }
    void refusedPeer() {
        QFETCH(Trust, clientTrust);
        QFETCH(ClientCert, clientCert);
        QFETCH(QString, host);
        QFETCH(bool, clientRefuses);
        QFETCH(QString, reason);
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        TlsContext::Files files{QString(), QString(),
                                (clientTrust == Trust::OurCa ? m_ec : m_stranger).ca.certificate,
                                QString()};
        if (clientCert != ClientCert::None) {
            const auto& cert = clientCert == ClientCert::Node ? m_ec.node : m_stranger.node;
            files.certificate = cert.certificate;
            files.key = cert.key;
        }
        QCOMPARE(clientContext.load(TlsContext::Role::Client, files), QString());
        Server server(serverContext);
        auto client = connectClient(clientContext, server.port(), host);
        Peer* peer = server.waitForPeer();
        QVERIFY(peer);
        Peer& refuser = clientRefuses ? *client : *peer;
        Peer& refused = clientRefuses ? *peer : *client;
        QTRY_VERIFY_WITH_TIMEOUT(refuser.connects == 1, kWaitMs);
        QCOMPARE(refuser.connectError, EPROTO);
        QVERIFY2(refuser.errorText().contains(reason, Qt::CaseInsensitive),
                 qPrintable(refuser.errorText()));
        QVERIFY(!refuser.isOpen());
        // The refused side learns it from the alert: in TLS 1.3 a client has finished its part
        // before the server checks its certificate, so it may see its stream fail instead.
        QTRY_VERIFY_WITH_TIMEOUT(refused.failed(), kWaitMs);
        QVERIFY(refused.received.isEmpty());
    }

    void tls12ClientRefused() {
        if (!QSslSocket::supportsSsl())
            QSKIP("Qt has no TLS backend here");
        TlsContext serverContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        Server server(serverContext);
        QSslSocket old;
        old.setProtocol(QSsl::TlsV1_2);
        old.setPeerVerifyMode(QSslSocket::VerifyNone);
        old.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
        Peer* peer = server.waitForPeer();
        QVERIFY(peer);
        QTRY_VERIFY_WITH_TIMEOUT(peer->connects == 1, kWaitMs);
        QCOMPARE(peer->connectError, EPROTO);
        QVERIFY2(peer->errorText().contains(QStringLiteral("protocol"), Qt::CaseInsensitive),
                 qPrintable(peer->errorText()));
        QVERIFY(!old.isEncrypted());
    }

    // Peers that never complete a handshake: each side gives up within its time-out (or at
    // the first bytes that are not TLS) and closes the connection.
    void handshakeNeverCompletes_data() {
        QTest::addColumn<bool>("weAreServer");
        QTest::addColumn<QByteArray>("peerSends");
        QTest::addColumn<int>("error");
        QTest::newRow("silent client") << true << QByteArray() << ETIMEDOUT;
        QTest::newRow("silent server") << false << QByteArray() << ETIMEDOUT;
        QTest::newRow("plain-text client")
            << true << QByteArray("GET / HTTP/1.0\r\n\r\n") << EPROTO;
        QTest::newRow("plain-text server")
            << false << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << EPROTO;
    }
    void handshakeNeverCompletes() {
        QFETCH(bool, weAreServer);
        QFETCH(QByteArray, peerSends);
        QFETCH(int, error);
        const int timeoutMs = 300;
        TlsContext context;
        QCOMPARE(context.load(weAreServer ? TlsContext::Role::Server : TlsContext::Role::Client,
                              weAreServer ? serverFiles(m_ec) : clientFiles(m_ec, m_ec.node)),
                 QString());
        std::unique_ptr<Server> server;
        QTcpServer plainServer;
        QTcpSocket plainClient;
        QTcpSocket* plain = nullptr;
        std::unique_ptr<Peer> client;
        Peer* ours = nullptr;
        if (weAreServer) {
            server = std::make_unique<Server>(context, timeoutMs);
            plainClient.connectToHost(QHostAddress::LocalHost, server->port());
            QVERIFY(plainClient.waitForConnected(kWaitMs));
            plain = &plainClient;
            ours = server->waitForPeer();
        } else {
            QVERIFY(plainServer.listen(QHostAddress::LocalHost, 0));
            client = std::make_unique<Peer>();
            client->setHandshakeTimeoutMs(timeoutMs);
            client->setClient(context, QStringLiteral("localhost"));
            client->Connect(SocketAddress::loopbackV4(plainServer.serverPort()));
            QTRY_VERIFY_WITH_TIMEOUT(plainServer.hasPendingConnections(), kWaitMs);
            plain = plainServer.nextPendingConnection();
            ours = client.get();
        }
        QVERIFY(ours && plain);
        if (!peerSends.isEmpty())
            plain->write(peerSends);
        QTRY_VERIFY_WITH_TIMEOUT(ours->connects == 1, kWaitMs);
        QCOMPARE(ours->connectError, error);
        QVERIFY(!ours->errorText().isEmpty());
        QVERIFY(!ours->isOpen());
        QVERIFY(TestNet::closedByPeer(*plain, kWaitMs));
    }

    // A graceful close while the reader is paused and the kernel full: the records the socket
    // had not taken yet, and close_notify after them, still reach the peer, which reads every
    // byte that Send() accepted and then a proper end.
    void gracefulCloseDeliversQueuedRecords() {
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(m_ec, m_ec.node)),
                 QString());
        Server server(serverContext);
        Link link;
        QVERIFY(establish(server, clientContext, &link));
        shrinkBuffers(link.client->descriptor());
        shrinkBuffers(link.server->descriptor());
        link.server->pauseRead();
        link.client->write(TestNet::randomBytes(2 * 1024 * 1024, 9));
        QTRY_VERIFY_WITH_TIMEOUT(link.client->blocked, kWaitMs);
        QVERIFY(link.client->queuedBytes() > 0);
        const QByteArray accepted = link.client->outgoing.left(link.client->written);
        link.client->CloseGracefully();
        QVERIFY(!link.client->isOpen());
        link.server->resumeRead();
        QTRY_VERIFY_WITH_TIMEOUT(link.server->ended(), kWaitMs);
        QVERIFY2(!link.server->failed(), qPrintable(link.server->errorText()));
        QVERIFY(link.server->sawEnd || link.server->closeError == 0);
        QCOMPARE(link.server->received.size(), accepted.size());
        QCOMPARE(sha256(link.server->received), sha256(accepted));
    }

    // A server that takes TLS and plain peers on one port tells them apart by the first byte:
    // a TLS client gets a secure stream, a plain one a plain stream whose first bytes are all
    // still there; a server that takes TLS only refuses anything else, and a client that stops
    // before its hello is complete is dropped within the time-out.
    void firstByteDecides_data() {
        QTest::addColumn<TlsSocket::Admit>("accept");
        QTest::addColumn<bool>("tlsClient");
        QTest::addColumn<QByteArray>("plainSends");
        QTest::addColumn<int>("error"); // -1: plain stream, 0: secure stream
        const auto both = TlsSocket::Admit::TlsOrPlain;
        const auto tlsOnly = TlsSocket::Admit::TlsOnly;
        const QByteArray frame("WK\x00\x01 a frame of the plain protocol", 34);
        QTest::newRow("TLS client, both taken") << both << true << QByteArray() << 0;
        QTest::newRow("plain client, both taken") << both << false << frame << -1;
        QTest::newRow("plain client, TLS only") << tlsOnly << false << frame << EPROTO;
        QTest::newRow("one byte that starts no record, TLS only")
            << tlsOnly << false << QByteArray("\x17", 1) << EPROTO;
        QTest::newRow("hello cut short")
            << both << false << QByteArray("\x16\x03\x01\x02", 4) << ETIMEDOUT;
        QTest::newRow("silent client") << both << false << QByteArray() << ETIMEDOUT;
    }
    void firstByteDecides() {
        QFETCH(TlsSocket::Admit, accept);
        QFETCH(bool, tlsClient);
        QFETCH(QByteArray, plainSends);
        QFETCH(int, error);
        TlsContext serverContext, clientContext;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, serverFiles(m_ec)), QString());
        QCOMPARE(clientContext.load(TlsContext::Role::Client, clientFiles(m_ec, m_ec.node)),
                 QString());
        Server server(serverContext, 300, accept);
        if (tlsClient) {
            Link link;
            QVERIFY(establish(server, clientContext, &link));
            QCOMPARE(link.server->peerCommonName(), m_nodeName);
            QVERIFY(!link.server->canSplice());
            QVERIFY(roundTrip(link, QByteArray(70000, 'a'), QByteArray("back")));
            return;
        }
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(plain.waitForConnected(kWaitMs));
        Peer* ours = server.waitForPeer();
        QVERIFY(ours);
        if (!plainSends.isEmpty())
            plain.write(plainSends);
        QTRY_VERIFY_WITH_TIMEOUT(ours->connects == 1, kWaitMs);
        if (error >= 0) {
            QCOMPARE(ours->connectError, error);
            QVERIFY(!ours->errorText().isEmpty());
            QVERIFY(!ours->isOpen());
            QVERIFY(TestNet::closedByPeer(plain, kWaitMs));
            return;
        }
        QCOMPARE(ours->connectError, 0);
        QVERIFY(!ours->isSecure());
        QVERIFY(ours->canSplice());
        QTRY_COMPARE_WITH_TIMEOUT(ours->received, plainSends, kWaitMs);
        ours->write(QByteArray("plain answer"));
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += plain.readAll()) == "plain answer", kWaitMs);
        plain.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(ours->ended(), kWaitMs);
    }

    // A socket that was never told to speak TLS connects and relays as a plain one.
    void plainUnlessTold() {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        Peer client;
        QVERIFY(!client.Connect(SocketAddress::loopbackV4(listener.serverPort())));
        QCOMPARE(client.lastError(), EINPROGRESS);
        QTRY_COMPARE_WITH_TIMEOUT(client.connects, 1, kWaitMs);
        QCOMPARE(client.connectError, 0);
        QVERIFY(client.canSplice() && !client.isSecure());
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections(), kWaitMs);
        QTcpSocket* other = listener.nextPendingConnection();
        client.write(QByteArray("to"));
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += other->readAll()) == "to", kWaitMs);
        other->write("fro");
        QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("fro"), kWaitMs);
    }

    void revokedAfterReload() {
        const Pki& p = m_ec;
        const QString crl = path(QStringLiteral("reloaded.crl"));
        QVERIFY(QFile::copy(p.crl, crl));
        TlsContext serverContext, nodeContext, otherContext;
        TlsContext::Files files = serverFiles(p);
        files.revocationList = crl;
        QCOMPARE(serverContext.load(TlsContext::Role::Server, files), QString());
        QCOMPARE(nodeContext.load(TlsContext::Role::Client, clientFiles(p, p.node)), QString());
        QCOMPARE(otherContext.load(TlsContext::Role::Client, clientFiles(p, p.other)), QString());
        Server server(serverContext);
        Link node, other;
        QVERIFY(establish(server, nodeContext, &node, 0));
        QVERIFY(establish(server, otherContext, &other, 1));
        QCOMPARE(other.server->peerCommonName(), QStringLiteral("other"));

        QCOMPARE(CertificateMaker::makeRevocationList(p.ca, {p.other.certificate}, crl, 30),
                 QString());
        QCOMPARE(serverContext.reload(), QString());
        // Connected peers stay, the revoked one included; new handshakes see the new list.
        QVERIFY(roundTrip(other, "still", "here"));
        QVERIFY(roundTrip(node, "me", "too"));
        auto refused = connectClient(otherContext, server.port());
        Peer* refusedPeer = server.waitForPeer(2);
        QVERIFY(refusedPeer);
        QTRY_VERIFY_WITH_TIMEOUT(refusedPeer->connects == 1, kWaitMs);
        QCOMPARE(refusedPeer->connectError, EPROTO);
        QVERIFY2(refusedPeer->errorText().contains(QStringLiteral("revoked")),
                 qPrintable(refusedPeer->errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(refused->failed(), kWaitMs);
        Link again;
        QVERIFY(establish(server, nodeContext, &again, 3));

        // A list that cannot be read leaves the working context in place.
        QFile broken(crl);
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("-----BEGIN X509 CRL-----\nnot base64\n-----END X509 CRL-----\n");
        broken.close();
        const QString error = serverContext.reload();
        QVERIFY(!error.isEmpty());
        QVERIFY2(error.contains(crl), qPrintable(error));
        QVERIFY(serverContext.isValid());
        Link afterFailure;
        QVERIFY(establish(server, nodeContext, &afterFailure, 4));
    }

    void keyFilePermissions_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("warned");
        QTest::newRow("owner only") << 0600 << false;
        QTest::newRow("owner read-only") << 0400 << false;
        QTest::newRow("group readable") << 0640 << true;
        QTest::newRow("world readable") << 0644 << true;
    }
    void keyFilePermissions() {
        QFETCH(int, mode);
        QFETCH(bool, warned);
        // What the maker wrote is private.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_ec.node.key).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);

        const QString key = path(QStringLiteral("mode.key"));
        QFile::remove(key);
        QVERIFY(QFile::copy(m_ec.server.key, key));
        QCOMPARE(::chmod(QFile::encodeName(key).constData(), mode_t(mode)), 0);
        QByteArray trace;
        Trace::setCapture(&trace);
        TlsContext context;
        const QString error = context.load(TlsContext::Role::Server,
                                           {m_ec.server.certificate, key, m_ec.ca.certificate, {}});
        Trace::setCapture(nullptr);
        QCOMPARE(error, QString()); // a warning, not a refusal
        QCOMPARE(!context.warnings().isEmpty(), warned);
        QCOMPARE(trace.contains(key.toUtf8()), warned);
        // Neither the warning nor the trace carries anything of the key.
        QFile keyFile(key);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> keyLines = keyFile.readAll().split('\n');
        const QByteArray secretLine = keyLines.value(1);
        QVERIFY(secretLine.size() > 16);
        QVERIFY(!trace.contains(secretLine.left(16)));
        QVERIFY(!context.warnings().join(u'\n').toUtf8().contains(secretLine.left(16)));
    }

    void contextRefusesBadFiles_data() {
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("crl");
        QTest::addColumn<QString>("mentions");
        const QString missing = path(QStringLiteral("missing.pem"));
        const int server = int(TlsContext::Role::Server), client = int(TlsContext::Role::Client);
        QTest::newRow("missing certificate")
            << server << missing << m_ec.server.key << m_ec.ca.certificate << QString() << missing;
        QTest::newRow("key of another certificate")
            << server << m_ec.server.certificate << m_ec.node.key << m_ec.ca.certificate
            << QString() << m_ec.node.key;
        QTest::newRow("server without certificate")
            << server << QString() << QString() << m_ec.ca.certificate << QString()
            << "certificate";
        QTest::newRow("no CA") << client << m_ec.node.certificate << m_ec.node.key << QString()
                               << QString() << "CA";
        QTest::newRow("missing CA")
            << client << m_ec.node.certificate << m_ec.node.key << missing << QString() << missing;
        QTest::newRow("missing revocation list") << client << m_ec.node.certificate << m_ec.node.key
                                                 << m_ec.ca.certificate << missing << missing;
        QTest::newRow("certificate as key")
            << client << m_ec.node.certificate << m_ec.node.certificate << m_ec.ca.certificate
            << QString() << m_ec.node.certificate;
    }
    void contextRefusesBadFiles() {
        QFETCH(int, role);
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(QString, ca);
        QFETCH(QString, crl);
        QFETCH(QString, mentions);
        TlsContext context;
        const QString error = context.load(TlsContext::Role(role), {certificate, key, ca, crl});
        QVERIFY(!error.isEmpty());
        QVERIFY2(error.contains(mentions), qPrintable(error));
        QVERIFY(!context.isValid());
        QCOMPARE(context.reload(), QStringLiteral("nothing loaded yet"));
    }

    void makerRefusesBadNames_data() {
        QTest::addColumn<bool>("node");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("altNames");
        QTest::newRow("empty node name") << true << QString() << QStringList();
        QTest::newRow("node name too long") << true << QString(65, u'n') << QStringList();
        QTest::newRow("entry smuggled into a host name")
            << false << "center" << QStringList{QStringLiteral("a.example,DNS:b.example")};
        QTest::newRow("space in a host name") << false << "center" << QStringList{"a example"};
        QTest::newRow("server without names") << false << "center" << QStringList();
    }
    void makerRefusesBadNames() {
        QFETCH(bool, node);
        QFETCH(QString, name);
        QFETCH(QStringList, altNames);
        const CertificateMaker::Pair out = pair(QStringLiteral("refused"));
        QFile::remove(out.certificate);
        const QString error = node ? CertificateMaker::makeNode(m_ec.ca, out, name, {})
                                   : CertificateMaker::makeServer(m_ec.ca, out, name, altNames, {});
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(out.certificate));
    }
};

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
