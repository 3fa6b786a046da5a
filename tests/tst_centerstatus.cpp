// The Center's status port: its HTTP front against fixed documents (two paths, 404, the size
// and time bounds, the connection limit), the documents of a live Center, and the real
// wharfcenter answering /status and /metrics after a real session between two real wharfkeepd,
// or listening on nothing more when the setting is off.
#include "center/CenterServer.h"
#include "center/CenterSession.h"
#include "center/CenterSettings.h"
#include "center/CenterStatus.h"
#include "center/http/BoundedTcpServer.h"
#include "center/http/StatusHttpServer.h"
#include "support/CenterNetwork.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"
#include "support/TestNet.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {
// Blocking connect to the loopback address, false when it is refused or times out. It succeeds as
// soon as the kernel completes the handshake, so a server living in this same thread need not have
// accepted the connection yet.
bool connectTo(QTcpSocket& socket, quint16 port, int timeoutMs = 5000) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(timeoutMs);
}

// One HTTP exchange on a fresh connection: `request` sent, then everything read until a whole
// response (by its Content-Length) is there, the server closes, or `timeoutMs` passes.
QByteArray exchange(quint16 port, const QByteArray& request, int timeoutMs = 5000) {
    // The socket is local, so returning closes the connection; keep-alive behaviour has to be
    // tested with a socket the test holds itself.
    QTcpSocket socket;
    if (!connectTo(socket, port, timeoutMs))
        return QByteArray();
    // write() only queues the bytes. They leave while qWaitFor below runs the event loop, and that
    // same loop lets an in-process server read and answer them.
    socket.write(request);
    QByteArray reply;
    static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
    // On a timeout the reply is what came so far; the caller's checks then fail.
    (void)QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            // The index points at the first of the four separator bytes, so the body starts at end
            // + 4. With the separator at 80 and a Content-Length of 7, the response is whole at 91
            // bytes.
            const qsizetype end = reply.indexOf("\r\n\r\n");
            // Without a complete header there is no length to go by, so until then only a close by
            // the server ends the wait early.
            if (end < 0)
                return socket.state() == QAbstractSocket::UnconnectedState;
            // The match is limited to the header part, so text in the body that looks like a
            // length header cannot be taken for one. A response without the header is read until
            // the server closes.
            const auto m = length.match(QString::fromLatin1(reply.left(end)));
            return socket.state() == QAbstractSocket::UnconnectedState ||
                   (m.hasMatch() && reply.size() >= end + 4 + m.captured(1).toLongLong());
        },
        timeoutMs);
    return reply;
}

QByteArray get(quint16 port, const QByteArray& path) {
    return exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Gives an empty array both for an empty body and for a reply whose header never ended, so callers
// that care check the status line first.
QByteArray body(const QByteArray& reply) {
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

// The samples of a Prometheus text keyed by "name{labels}". Every line must be a "# HELP" or
// "# TYPE" comment or a sample "name{labels} value"; false (with the line) otherwise.
bool parseMetrics(const QByteArray& text, QHash<QByteArray, quint64>* values, QByteArray* bad) {
    // Group 1 is the name with its labels, which becomes the key, and group 4 is the value. Inside
    // a label value a backslash may only precede a backslash, a quote or an n. Negative values,
    // exponents, timestamps and empty braces do not match, so such a line fails the parse.
    static const QRegularExpression sample(QStringLiteral(
        "^([a-zA-Z_:][a-zA-Z0-9_:]*(\\{[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\""
        "(,[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\")*\\})?) "
        "([0-9]+(\\.[0-9]+)?)$"));
    // The only types accepted are counter and gauge; a document that adds another metric type
    // fails here until the pattern is extended.
    static const QRegularExpression comment(
        QStringLiteral("^# (HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*|TYPE [a-zA-Z_:][a-zA-Z0-9_:]* "
                       "(counter|gauge))$"));
    // Refuses an empty text as well. The check also guarantees that chopped(1) below removes a
    // line end and not part of a value.
    if (!text.endsWith('\n')) {
        *bad = "no line end at the end";
        return false;
    }
    // Without dropping the last line end, split would yield an empty final element. "a 1\nb 2\n"
    // gives exactly two lines, while an empty line in the middle matches neither pattern and is
    // reported as bad.
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    for (const QByteArray& line : lines) {
        const QString l = QString::fromUtf8(line);
        if (comment.match(l).hasMatch())
            continue;
        // The value goes through a double and is then cut to an integer, so 0.37 is stored as 0. A
        // sample that appears twice keeps its last value, since insert() overwrites.
        const auto m = sample.match(l);
        if (!m.hasMatch()) {
            *bad = line;
            return false;
        }
        // Seconds have decimals: whole seconds are enough for the checks.
        values->insert(m.captured(1).toUtf8(), quint64(m.captured(4).toDouble()));
    }
    // The hash is added to and never cleared here, so a caller that parses a second document into
    // the same hash must clear it first, or old samples would pass for new ones.
    return true;
}

// Sockets in LISTEN state that belong to `pid`, as "address:port" in /proc/net/tcp's hex form
// (127.0.0.1 is "0100007F").
QStringList listeningSockets(qint64 pid) {
    // Joins two kernel views: the links in /proc/PID/fd give the inodes of the sockets a process
    // holds, and the TCP tables give address and state for each inode. The tables alone do not
    // name the owning process.
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // The System filter is needed because a link such as "socket:[12345]" points to no real file,
    // and QDir leaves such dangling links out otherwise.
    for (const QString& fd :
         fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char buffer[128];
        // readlink writes no terminating zero, so the length it returns is used below. A
        // descriptor closed since the listing gives -1, which becomes an empty target and is
        // passed over.
        const ssize_t n =
            readlink(QFile::encodeName(fds.filePath(fd)).constData(), buffer, sizeof buffer - 1);
        const QString target = QString::fromLatin1(buffer, n > 0 ? n : 0);
        // "socket:[" has 8 characters and the closing bracket is one more, hence size - 9:
        // "socket:[12345]" is 14 long, and mid(8, 5) gives "12345".
        if (target.startsWith(QLatin1String("socket:[")))
            inodes.insert(target.mid(8, target.size() - 9).toLatin1());
    }
    QStringList sockets;
    // The IPv6 table is read too, so that a listener on an IPv6 or dual-stack address is not
    // missed. Where that table does not exist, open() fails and the loop moves on.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // The columns are padded with a varying number of spaces, which simplified() reduces
            // to one. Counted from 0, column 1 is the local address, 3 the state (0A is LISTEN)
            // and 9 the inode. The heading line drops out because its column 3 is not "0A".
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() > 9 && cols.at(3) == "0A" && inodes.contains(cols.at(9)))
                sockets << QString::fromLatin1(cols.at(1));
        }
    }
    return sockets;
}

QString hexSocket(const char* addressHex, quint16 port) {
    return QStringLiteral("%1:%2")
        .arg(QLatin1String(addressHex))
        .arg(port, 4, 16, QChar(u'0'))
        .toUpper();
}
} // namespace

// The tests on fixed documents run server and client in one thread, so they must keep the event
// loop turning while they wait. Each test builds its own server, which is why the counters can be
// compared with exact values. The later tests start the real programs as child processes and
// follow them through their log lines.
class TestCenterStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs the two slots by name: the one ending in _data fills a table, and the other
    // then runs once for each row.
    void answersTwoPathsAnd404Otherwise_data();
    void answersTwoPathsAnd404Otherwise();
    void requestInPiecesIsAnswered();
    void headGivesTheHeadersOnly();
    void oversizedRequestIsClosedUnanswered_data();
    void oversizedRequestIsClosedUnanswered();
    void requestAtTheSizeBoundIsAnswered();
    void slowRequestIsClosed();
    void idleConnectionAfterAnAnswerIsClosedButNotCounted();
    void keptAliveConnectionGetsAFreshBoundPerRequest();
    void unparsableRequestIsClosed_data();
    void unparsableRequestIsClosed();
    void connectionsOverTheLimit_data();
    void connectionsOverTheLimit();
    void listensOnLoopbackOnly();
    void boundsAreTheDocumentedOnes();
    void documentsOfACenterWithoutTraffic();
    void realCenterReportsARealSession();
    void nothingListensWhenTheSettingIsOff();
    void statusPortInUseFailsTheStart();

private:
    // A status server with fixed documents; `maxRequestMs` shortens its time bound unless 0.
    std::unique_ptr<StatusHttpServer> fixedServer(int maxRequestMs = 0) {
        // The documents are short and distinct, so a reply shows which of the two was called for.
        // The JSON one is 7 bytes long, a length the HEAD test relies on.
        auto server = std::make_unique<StatusHttpServer>([] { return QByteArray("{\"s\":1}"); },
                                                         [] { return QByteArray("m 1\n"); });
        // Port 0 lets the system choose a free port, so tests can run side by side; they read the
        // chosen one back through port().
        QString error;
        if (!server->start(QStringLiteral("127.0.0.1"), 0, &error))
            qWarning("%s", qPrintable(error));
        // Set before any client connects, so that even the first connection gets the shortened
        // bound.
        if (maxRequestMs > 0)
            server->listener()->setMaxRequestMs(maxRequestMs);
        return server;
    }

    // A client of `server` that keeps everything it receives in `received`; null if it cannot
    // connect.
    std::unique_ptr<QTcpSocket> clientOf(StatusHttpServer& server, QByteArray* received) {
        auto socket = std::make_unique<QTcpSocket>();
        if (!connectTo(*socket, server.port()))
            return nullptr;
        // The lambda needs the plain pointer, because the unique_ptr is moved out to the caller
        // while the socket stays at the same address. The lambda also writes through `received`,
        // so that array must outlive the socket; the tests declare it first.
        QTcpSocket* s = socket.get();
        connect(s, &QIODevice::readyRead, this, [s, received] { *received += s->readAll(); });
        return socket;
    }
};

void TestCenterStatus::answersTwoPathsAnd404Otherwise_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("/status") << QByteArray("GET /status HTTP/1.1\r\n\r\n")
                             << QByteArray("HTTP/1.1 200") << QByteArray("{\"s\":1}");
    QTest::newRow("/metrics") << QByteArray("GET /metrics HTTP/1.1\r\n\r\n")
                              << QByteArray("HTTP/1.1 200") << QByteArray("m 1\n");
    // The request is HTTP/1.0, yet the expected status line still says HTTP/1.1.
    QTest::newRow("HTTP/1.0") << QByteArray("GET /status HTTP/1.0\r\n\r\n")
                              << QByteArray("HTTP/1.1 200") << QByteArray("{\"s\":1}");
    QTest::newRow("query ignored") << QByteArray("GET /status?x=1 HTTP/1.1\r\n\r\n")
                                   << QByteArray("HTTP/1.1 200") << QByteArray("{\"s\":1}");
    QTest::newRow("root") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404")
                          << QByteArray("not found\n");
    // This row and the next pin exact path matching: a known path as a mere prefix, with or
    // without a slash after it, is not found.
    QTest::newRow("longer path") << QByteArray("GET /statusx HTTP/1.1\r\n\r\n")
                                 << QByteArray("HTTP/1.1 404") << QByteArray("not found\n");
    QTest::newRow("below a path") << QByteArray("GET /metrics/x HTTP/1.1\r\n\r\n")
                                  << QByteArray("HTTP/1.1 404") << QByteArray("not found\n");
    // A known path with a method other than GET or HEAD gives 405. The explicit zero length makes
    // the request complete at the blank line.
    QTest::newRow("POST") << QByteArray("POST /status HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                          << QByteArray("HTTP/1.1 405") << QByteArray("method not allowed\n");
    QTest::newRow("DELETE of metrics")
        << QByteArray("DELETE /metrics HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 405")
        << QByteArray("method not allowed\n");
    // The path is judged before the method: POST to an unknown path is 404, not 405.
    QTest::newRow("POST elsewhere")
        << QByteArray("POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
        << QByteArray("HTTP/1.1 404") << QByteArray("not found\n");
}

void TestCenterStatus::answersTwoPathsAnd404Otherwise() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    // This local name hides the helper function body(), which is why the helper is called as
    // ::body below.
    QFETCH(QByteArray, body);
    auto server = fixedServer();
    const QByteArray reply = exchange(server->port(), request);
    QVERIFY2(reply.startsWith(status), reply.constData());
    // /metrics adds the front's own counters after the document.
    QVERIFY2(::body(reply).startsWith(body), reply.constData());
    // All other bodies must match to the last byte. "method not allowed" begins with "me", not "m
    // ", so the 405 rows get the exact comparison too.
    if (!body.startsWith("m "))
        QCOMPARE(::body(reply), body);
}

// HEAD answers with the length GET would send and no body: the GET that follows on the same
// connection is answered right after the headers.
void TestCenterStatus::headGivesTheHeadersOnly() {
    auto server = fixedServer();
    // exchange() does not fit here: for a lone HEAD it would trust the Content-Length and wait
    // until its timeout for 7 bytes that never come.
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    // Both requests go out in one write, so the server must also keep the second one while it
    // answers the first.
    socket.write("HEAD /status HTTP/1.1\r\n\r\nGET /status HTTP/1.1\r\n\r\n");
    QByteArray reply;
    QVERIFY(QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            return reply.count("HTTP/1.1 200") == 2 && reply.endsWith("{\"s\":1}");
        },
        5000));
    const qsizetype end = reply.indexOf("\r\n\r\n");
    // The length must be that of the JSON document. The next check then proves that no body was
    // sent: if one had been, the text after the first header would start with the document instead
    // of a second status line.
    QVERIFY2(reply.left(end).contains("Content-Length: 7"), reply.constData());
    QVERIFY2(reply.mid(end + 4).startsWith("HTTP/1.1 200"), reply.constData());
}

void TestCenterStatus::requestInPiecesIsAnswered() {
    auto server = fixedServer();
    QTcpSocket socket;
    QVERIFY(connectTo(socket, server->port()));
    const QByteArray request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The request is 42 bytes, so it goes out as six pieces. The first is "GET /me", which cuts
    // the path in two, and the blank line comes only with the last.
    for (qsizetype i = 0; i < request.size(); i += 7) {
        socket.write(request.mid(i, 7));
        // Hands the piece to the kernel at once, so that it is not merged with the next one in the
        // socket's own buffer.
        QVERIFY(socket.waitForBytesWritten(1000));
        // Each piece arrives on its own before the next is sent.
        QTest::qWait(5);
    }
    QByteArray reply;
    QVERIFY(QTest::qWaitFor(
        [&] {
            reply += socket.readAll();
            return reply.contains("m 1\n");
        },
        5000));
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
}

// More than 8 KiB without a complete request: closed, never answered, counted. In one write
// or in many, with or without a header end.
void TestCenterStatus::oversizedRequestIsClosedUnanswered_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("pieces");
    // This start is 33 bytes long; the paddings below are computed from its size, so it can be
    // changed without moving the bound.
    const QByteArray head = "GET /status HTTP/1.1\r\nX-Padding: ";
    QTest::newRow("header that never ends") << head + QByteArray(9 * 1024, 'a') << 1;
    // 33 bytes of start, 8156 of padding and 4 of header end make 8193. The request is well formed
    // and whole, so its size is the only reason to refuse it.
    QTest::newRow("one byte over, complete")
        << head + QByteArray(BoundedTcpServer::kMaxRequestBytes - head.size() - 3, 'a') + "\r\n\r\n"
        << 1;
    QTest::newRow("in 1 KiB pieces") << head + QByteArray(12 * 1024, 'a') << 12;
    // The header is complete and small here, so this row shows that the body counts towards the
    // bound as well. The declared 100000 bytes are never all sent: the limit must act on what
    // arrives.
    QTest::newRow("body past the bound")
        << QByteArray("POST /status HTTP/1.1\r\nContent-Length: 100000\r\n\r\n") +
               QByteArray(20 * 1024, 'b')
        << 4;
}

void TestCenterStatus::oversizedRequestIsClosedUnanswered() {
    QFETCH(QByteArray, request);
    QFETCH(int, pieces);
    auto server = fixedServer();
    QByteArray received;
    const auto socket = clientOf(*server, &received);
    QVERIFY(socket);
    // Rounded up so that no more than `pieces` writes are needed: 12321 bytes in 12 pieces give a
    // step of 1027 and a last piece of 1024.
    const qsizetype step = (request.size() + pieces - 1) / pieces;
    // The server may close before everything is sent, so the loop also ends when the connection is
    // gone.
    for (qsizetype i = 0; i < request.size() && socket->state() == QAbstractSocket::ConnectedState;
         i += step) {
        socket->write(request.mid(i, step));
        socket->waitForBytesWritten(1000);
        // Runs the event loop, in which the server reads the piece and this socket learns of a
        // close.
        QTest::qWait(5);
    }
    QVERIFY(TestNet::closedByPeer(*socket, 5000));
    QVERIFY2(!received.contains("HTTP/1.1"), received.constData());
    // The close must count once and under its own cause; the next line makes sure it was not
    // booked as a slow request.
    QCOMPARE(server->listener()->closedOversized(), quint64(1));
    QCOMPARE(server->listener()->closedSlow(), quint64(0));
}

void TestCenterStatus::requestAtTheSizeBoundIsAnswered() {
    auto server = fixedServer();
    const QByteArray head = "GET /status HTTP/1.1\r\nX-Padding: ";
    // 33 bytes of start, 8155 of padding and 4 of header end make exactly 8192, one byte less than
    // the refused row above. The comparison that follows guards this arithmetic.
    const QByteArray request =
        head + QByteArray(BoundedTcpServer::kMaxRequestBytes - head.size() - 4, 'b') + "\r\n\r\n";
    QCOMPARE(request.size(), BoundedTcpServer::kMaxRequestBytes);
    const QByteArray reply = exchange(server->port(), request);
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
    QCOMPARE(server->listener()->closedOversized(), quint64(0));
}

// A request that does not complete in time is closed (the bound shortened for the test).
void TestCenterStatus::slowRequestIsClosed() {
    // The regular bound of 5000 ms equals the time the test waits for the close, so the short one
    // is needed to see it reliably.
    auto server = fixedServer(300);
    QByteArray received;
    const auto socket = clientOf(*server, &received);
    QVERIFY(socket);
    // The request line is complete but the blank line is missing, so the server has to go on
    // waiting.
    socket->write("GET /status HTTP/1.1\r\n");
    QVERIFY(TestNet::closedByPeer(*socket, 5000));
    QVERIFY(!received.contains("HTTP/1.1"));
    QCOMPARE(server->listener()->closedSlow(), quint64(1));
    // A connection that never sends a byte is slow too.
    QTcpSocket silent;
    // The time must run from the moment of connecting; a clock started by the first byte would
    // never end this connection.
    QVERIFY(connectTo(silent, server->port()));
    QVERIFY(TestNet::closedByPeer(silent, 5000));
    QCOMPARE(server->listener()->closedSlow(), quint64(2));
}

void TestCenterStatus::idleConnectionAfterAnAnswerIsClosedButNotCounted() {
    auto server = fixedServer(300);
    QByteArray received;
    const auto socket = clientOf(*server, &received);
    QVERIFY(socket);
    socket->write("GET /status HTTP/1.1\r\n\r\n");
    // The answer must be in before the bound passes; the wait for the close that follows then
    // concerns an idle connection.
    QVERIFY(QTest::qWaitFor([&] { return received.endsWith("{\"s\":1}"); }, 5000));
    QVERIFY(TestNet::closedByPeer(*socket, 5000));
    // Closing a connection that was served and then fell silent is normal, so the slow counter
    // stays at 0, unlike for a connection that never sent a byte.
    QCOMPARE(server->listener()->closedSlow(), quint64(0));
}

// Several requests on one kept-alive connection: each has its own 8 KiB and its own time.
void TestCenterStatus::keptAliveConnectionGetsAFreshBoundPerRequest() {
    auto server = fixedServer(1000);
    QByteArray received;
    const auto socket = clientOf(*server, &received);
    QVERIFY(socket);
    const QByteArray head = "GET /metrics HTTP/1.1\r\nX-Padding: ";
    // Each request is 6182 bytes, under the bound, but two together are 12364 and over it. A count
    // kept for the whole connection instead of per request would fail at the second round.
    const QByteArray request = head + QByteArray(6 * 1024, 'c') + "\r\n\r\n";
    for (int i = 1; i <= 3; ++i) {
        socket->write(request);
        // The answers pile up in `received`, so the number of documents in it must equal the
        // number of requests sent so far.
        QVERIFY(QTest::qWaitFor([&] { return received.count("m 1\n") == i; }, 5000));
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }
    QCOMPARE(server->listener()->closedOversized(), quint64(0));
}

// Qt's parser refuses these (a TLS client hello, a request line with a bad version); Qt 6.4 then
// stops watching the socket but leaves it open, and the time bound ends it.
void TestCenterStatus::unparsableRequestIsClosed_data() {
    QTest::addColumn<QByteArray>("request");
    // The length is given because the data contains zero bytes; without it the array would end
    // before the first of them.
    QTest::newRow("TLS client hello") << QByteArray("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
    QTest::newRow("bad version") << QByteArray("GET /status HTTP/9x\r\n\r\n");
}

void TestCenterStatus::unparsableRequestIsClosed() {
    QFETCH(QByteArray, request);
    // The short time bound matters here, since it is what closes the connection after the parser
    // has given up.
    auto server = fixedServer(300);
    QByteArray received;
    const auto socket = clientOf(*server, &received);
    QVERIFY(socket);
    socket->write(request);
    QVERIFY(TestNet::closedByPeer(*socket, 5000));
    // Stricter than in the other tests: not a single byte may come back, not even an error
    // response.
    QVERIFY2(received.isEmpty(), received.constData());
    // The server still answers others.
    QVERIFY(get(server->port(), "/status").startsWith("HTTP/1.1 200"));
}

// With every place taken, a newcomer replaces the oldest silent connection; only when all of
// them are in the middle of a request is the newcomer the one closed.
void TestCenterStatus::connectionsOverTheLimit_data() {
    QTest::addColumn<bool>("heldMidRequest");
    QTest::newRow("held ones idle: the oldest makes room") << false;
    QTest::newRow("held ones mid-request: the newcomer is closed") << true;
}

void TestCenterStatus::connectionsOverTheLimit() {
    QFETCH(bool, heldMidRequest);
    // The full time bound stays in force; a short one would close the held connections before the
    // limit is put to the test.
    auto server = fixedServer();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // The sockets connect in order, so held.front() is the oldest connection, the one expected to
    // give way.
    for (int i = 0; i < BoundedTcpServer::kMaxConnections; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*held.back(), server->port()));
        if (heldMidRequest)
            held.back()->write("GET /status HTTP/1.1\r\n");
    }
    // The server has taken them all in, and read what they sent.
    const int expectIdle = heldMidRequest ? 0 : BoundedTcpServer::kMaxConnections;
    // connectTo() returns before the server has accepted, so both counts are waited for. If an
    // unfinished request were not yet read, its connection would still pass for idle and be
    // replaced by the newcomer.
    QTRY_COMPARE_WITH_TIMEOUT(server->listener()->connectedCount(),
                              BoundedTcpServer::kMaxConnections, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(server->listener()->idleConnections(), expectIdle, 5000);

    QTcpSocket extra;
    // Connecting succeeds even when the server then turns the newcomer away, because it can close
    // a connection only after it is established. The refusal therefore shows as a close.
    QVERIFY(connectTo(extra, server->port()));
    if (heldMidRequest) {
        QVERIFY(TestNet::closedByPeer(extra, 5000));
        // Those held are still served.
        held.front()->write("\r\n");
        // The two bytes just written complete the header begun earlier, which proves that the held
        // connection kept its partial request.
        QVERIFY(QTest::qWaitFor([&] { return held.front()->bytesAvailable() > 0; }, 5000));
        QVERIFY(held.front()->readAll().startsWith("HTTP/1.1 200"));
    } else {
        QVERIFY(TestNet::closedByPeer(*held.front(), 5000));
        extra.write("GET /status HTTP/1.1\r\n\r\n");
        QVERIFY(QTest::qWaitFor([&] { return extra.bytesAvailable() > 0; }, 5000));
        QVERIFY(extra.readAll().startsWith("HTTP/1.1 200"));
        // Starts at 1 because the oldest is the one closed; one newcomer must not cost more than
        // one place.
        for (size_t i = 1; i < held.size(); ++i)
            QCOMPARE(held[i]->state(), QAbstractSocket::ConnectedState);
    }
    // One connection is closed in either case, the oldest or the newcomer, and both count under
    // the same bound.
    QCOMPARE(server->listener()->closedOverLimit(), quint64(1));
}

void TestCenterStatus::listensOnLoopbackOnly() {
    auto server = fixedServer();
    QCOMPARE(server->listener()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    // Asks the kernel as well as the server object. getpid() is right because this server runs
    // inside the test process.
    QVERIFY(listeningSockets(getpid()).contains(hexSocket("0100007F", server->port())));
}

void TestCenterStatus::boundsAreTheDocumentedOnes() {
    // The other tests derive their sizes from the constant and would follow a changed value
    // without failing; here the numbers themselves are fixed.
    QCOMPARE(BoundedTcpServer::kMaxRequestBytes, qint64(8192));
    QCOMPARE(BoundedTcpServer::kMaxRequestMs, 5000);
}

// A Center in this process with nobody connected: both documents have their shape, and every
// metrics line parses.
void TestCenterStatus::documentsOfACenterWithoutTraffic() {
    CenterSettings settings;
    // Port 0 again leaves the choice to the system, so a Center already running on the machine
    // does not disturb the test.
    settings.port = 0;
    settings.bind = QStringLiteral("127.0.0.1");
    CenterServer server(settings);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    CenterStatus status(server);
    QJsonParseError parseError{};
    const QJsonObject root = QJsonDocument::fromJson(status.json(), &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QCOMPARE(root.value(QStringLiteral("version")).toString(), QStringLiteral(WK_VERSION_TEXT));
    // Checked on its own because toArray() on a missing key also gives an empty array, so
    // isEmpty() alone would pass without the key.
    QVERIFY(root.value(QStringLiteral("nodes")).isArray());
    QVERIFY(root.value(QStringLiteral("sessions")).isArray());
    QVERIFY(root.value(QStringLiteral("nodes")).toArray().isEmpty());
    QHash<QByteArray, quint64> metrics;
    QByteArray bad;
    QVERIFY2(parseMetrics(status.prometheus(), &metrics, &bad), bad.constData());
    for (const char* name :
         {"wharfcenter_nodes", "wharfcenter_connections", "wharfcenter_sessions{state=\"setup\"}",
          "wharfcenter_sessions{state=\"relaying\"}", "wharfcenter_setups_started_total",
          "wharfcenter_session_requests_refused_total", "wharfcenter_sessions_ended_total",
          "wharfcenter_relayed_bytes_total{direction=\"to_publisher\"}",
          "wharfcenter_relayed_bytes_total{direction=\"to_requester\"}",
          "wharfcenter_relay_connections_refused_total", "wharfcenter_registrations_refused_total",
          "wharfcenter_nodes_dropped_total"}) {
        // Presence is tested first, since value() returns 0 for an unknown key and the comparison
        // would pass for a series that is missing.
        QVERIFY2(metrics.contains(name), name);
        QCOMPARE(metrics.value(name), quint64(0));
    }
    // Every failure step is there from the start.
    for (const QString& step : CenterSession::failureSteps()) {
        // The names come from the session class itself, so a step added there is covered here
        // without changing the test.
        const QByteArray name = "wharfcenter_setups_failed_total{step=\"" + step.toUtf8() + "\"}";
        QVERIFY2(metrics.contains(name), name.constData());
        QCOMPARE(metrics.value(name), quint64(0));
    }
    QCOMPARE(metrics.value("wharfcenter_build_info{version=\"" WK_VERSION_TEXT "\",qt_version=\"" +
                           QByteArray(qVersion()) + "\"}"),
             quint64(1));
    // The process series describe this process.
    QVERIFY(metrics.value("process_resident_memory_bytes") > 1024 * 1024);
    // Standard input, output and error alone normally account for three open descriptors. For the
    // CPU time only presence is checked, as it may well be below one second and parse to 0.
    QVERIFY(metrics.value("process_open_fds") >= 3);
    QVERIFY(metrics.contains("process_cpu_seconds_total"));
    const quint64 now = quint64(QDateTime::currentSecsSinceEpoch());
    const quint64 started = metrics.value("process_start_time_seconds");
    // The start must lie within the last hour. It is written as a sum because the numbers are
    // unsigned, and a difference could wrap around.
    QVERIFY2(started <= now && started + 3600 > now, QByteArray::number(started).constData());
    // Quote, backslash and line feed each become two characters: the 7 characters of the input
    // come out as 10. Unescaped, a quote would end the label value early and a line feed would
    // break the line.
    QCOMPARE(CenterStatus::labelValue(QStringLiteral("a\"b\\c\nd")), QByteArray("a\\\"b\\\\c\\nd"));
    server.stop();
}

// The real programs: a Center with its status port, "pub" publishing a service the test
// plays, "req" offering it; one session carries known bytes each way.
void TestCenterStatus::realCenterReportsARealSession() {
    // The port has to be known before the start because it goes into the configuration text and is
    // compared with the log line.
    const quint16 statusPort = TestNet::freePort();
    CenterNetwork net;
    // Probes every second, so that the nodes have a round trip to show.
    QVERIFY(net.startCenter(0, "[CENTER]\nSTATUSPORT=" + QByteArray::number(statusPort) + "\n",
                            {QStringLiteral("--probeinterval"), QStringLiteral("1"),
                             QStringLiteral("--probetimeout"), QStringLiteral("30")}));
    DaemonProcess& center = *net.center;
    QVERIFY(center.waitForOutput("event=status-listening address=127.0.0.1 port=" +
                                 QByteArray::number(statusPort)));
    QVERIFY(net.startAgents());
    // The log shows an echo from each node before the session begins, so last_rtt_ms can be
    // expected as a number below.
    QVERIFY(center.waitForOutput("event=echo node=pub"));
    QVERIFY(center.waitForOutput("event=echo node=req"));

    QTcpSocket* client = nullptr;
    QTcpSocket* serviceEnd = nullptr;
    QVERIFY(net.openSession(&client, &serviceEnd));
    // Different lengths and seeds for the two directions, so that swapped counters or mixed-up
    // data cannot pass.
    const QByteArray up = TestNet::randomBytes(300000, 1);
    const QByteArray down = TestNet::randomBytes(500001, 2);
    client->write(up);
    // Once the far end has read everything, the bytes have passed through the Center, so the
    // status fetched afterwards can be compared exactly.
    QCOMPARE(TestNet::readExactly(*serviceEnd, up.size()), up);
    serviceEnd->write(down);
    QCOMPARE(TestNet::readExactly(*client, down.size()), down);

    // While relaying: both nodes, one relaying session with the bytes so far.
    const QByteArray reply = get(statusPort, "/status");
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    QVERIFY(reply.contains("application/json"));
    QJsonParseError parseError{};
    const QJsonObject live = QJsonDocument::fromJson(body(reply), &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    // Every time in one format, the log's: UTC with milliseconds.
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    const QString startedAt = live.value(QStringLiteral("started_at")).toString();
    QVERIFY2(stamp.match(startedAt).hasMatch(), qPrintable(startedAt));
    const QJsonArray nodes = live.value(QStringLiteral("nodes")).toArray();
    QCOMPARE(nodes.size(), 2);
    // In name order.
    QCOMPARE(nodes.at(0).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("pub"));
    QCOMPARE(nodes.at(1).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("req"));
    // The service is listed under the node that publishes it; the requester only offers it locally
    // and must show none.
    QCOMPARE(nodes.at(0).toObject().value(QStringLiteral("services")).toArray(),
             QJsonArray({QStringLiteral("svc")}));
    QCOMPARE(nodes.at(1).toObject().value(QStringLiteral("services")).toArray(), QJsonArray());
    for (const QJsonValue& v : nodes) {
        const QJsonObject n = v.toObject();
        QVERIFY(
            n.value(QStringLiteral("address")).toString().startsWith(QLatin1String("127.0.0.1:")));
        const QString registeredAt = n.value(QStringLiteral("registered_at")).toString();
        QVERIFY2(stamp.match(registeredAt).hasMatch(), qPrintable(registeredAt));
        // The trailing Z makes the parsed time UTC, in line with the current UTC time it is
        // compared with. Two minutes leave room for a slow machine.
        const QDateTime registered = QDateTime::fromString(registeredAt, Qt::ISODateWithMs);
        QVERIFY(registered.isValid());
        QVERIFY(qAbs(registered.secsTo(QDateTime::currentDateTimeUtc())) < 120);
        // isDouble() is true for JSON numbers alone. Without it a missing or null value would turn
        // into 0 and pass the next check.
        QVERIFY(n.value(QStringLiteral("last_rtt_ms")).isDouble());
        QVERIFY(n.value(QStringLiteral("last_rtt_ms")).toInteger() >= 0);
    }
    const QJsonArray sessions = live.value(QStringLiteral("sessions")).toArray();
    QCOMPARE(sessions.size(), 1);
    const QJsonObject s = sessions.at(0).toObject();
    QCOMPARE(s.value(QStringLiteral("state")).toString(), QStringLiteral("relaying"));
    QCOMPARE(s.value(QStringLiteral("requester")).toString(), QStringLiteral("req"));
    QCOMPARE(s.value(QStringLiteral("publisher")).toString(), QStringLiteral("pub"));
    QCOMPARE(s.value(QStringLiteral("service")).toString(), QStringLiteral("svc"));
    QVERIFY(s.value(QStringLiteral("session")).toInteger() > 0);
    // The count must equal the payload exactly, 300000 bytes here, so nothing that the programs
    // exchange besides the payload may be included.
    QCOMPARE(s.value(QStringLiteral("bytes_to_publisher")).toInteger(), up.size());
    QCOMPARE(s.value(QStringLiteral("bytes_to_requester")).toInteger(), down.size());
    QVERIFY(s.value(QStringLiteral("age_ms")).toInteger() >= 0);

    // Live bytes count in /metrics too.
    QHash<QByteArray, quint64> metrics;
    QByteArray bad;
    QByteArray text = body(get(statusPort, "/metrics"));
    QVERIFY2(parseMetrics(text, &metrics, &bad), bad.constData());
    QCOMPARE(metrics.value("wharfcenter_sessions{state=\"relaying\"}"), quint64(1));
    QCOMPARE(metrics.value("wharfcenter_relayed_bytes_total{direction=\"to_publisher\"}"),
             quint64(up.size()));

    // After the end: counted in /metrics, gone from /status.
    client->disconnectFromHost();
    // The Center learns of the disconnect only later; its log line shows that the session is over
    // before the counters are read.
    QVERIFY(center.waitForOutput("event=session-end"));
    metrics.clear();
    const QByteArray metricsReply = get(statusPort, "/metrics");
    QVERIFY(metricsReply.contains("text/plain"));
    text = body(metricsReply);
    QVERIFY2(parseMetrics(text, &metrics, &bad), bad.constData());
    // The end of a session leaves the nodes registered, each with its connection to the Center.
    QCOMPARE(metrics.value("wharfcenter_nodes"), quint64(2));
    QCOMPARE(metrics.value("wharfcenter_connections"), quint64(2));
    QCOMPARE(metrics.value("wharfcenter_sessions{state=\"relaying\"}"), quint64(0));
    QCOMPARE(metrics.value("wharfcenter_sessions{state=\"setup\"}"), quint64(0));
    QCOMPARE(metrics.value("wharfcenter_setups_started_total"), quint64(1));
    QCOMPARE(metrics.value("wharfcenter_sessions_ended_total"), quint64(1));
    // The same totals as while relaying: when the session ends, its bytes must neither vanish from
    // the sum nor be counted twice.
    QCOMPARE(metrics.value("wharfcenter_relayed_bytes_total{direction=\"to_publisher\"}"),
             quint64(up.size()));
    QCOMPARE(metrics.value("wharfcenter_relayed_bytes_total{direction=\"to_requester\"}"),
             quint64(down.size()));
    QCOMPARE(metrics.value("wharfcenter_relay_connections_refused_total"), quint64(0));
    QCOMPARE(metrics.value("wharfcenter_session_requests_refused_total"), quint64(0));
    // This series comes from the HTTP front, not from the Center's document, so its presence in
    // the parsed text also shows that the joined output is valid. The key is not tested for
    // presence, only for a count of 0.
    QCOMPARE(metrics.value("wharfcenter_status_connections_closed_total{bound=\"size\"}"),
             quint64(0));
    const QJsonObject after = QJsonDocument::fromJson(body(get(statusPort, "/status"))).object();
    QCOMPARE(after.value(QStringLiteral("sessions")).toArray().size(), 0);
    QVERIFY(get(statusPort, "/").startsWith("HTTP/1.1 404"));

    // The status port is on 127.0.0.1 only, whatever BIND says for the control port.
    QVERIFY(listeningSockets(center.processId()).contains(hexSocket("0100007F", statusPort)));

    // The nodes stop before the Center, so they do not lose it while still running. Each program
    // must end with exit code 0.
    QCOMPARE(net.req->stop(), 0);
    QCOMPARE(net.pub->stop(), 0);
    QCOMPARE(center.stop(), 0);
}

void TestCenterStatus::nothingListensWhenTheSettingIsOff() {
    CenterNetwork net;
    QVERIFY(net.startCenter(0, "[CENTER]\nSTATUSPORT=0\n"));
    DaemonProcess& center = *net.center;
    QVERIFY(center.waitForOutput("event=started"));
    // Compared as a whole list, not with contains(): the control port must be the one and only
    // listening socket of the process.
    QCOMPARE(listeningSockets(center.processId()),
             QStringList{hexSocket("0100007F", net.centerPort)});
    // Looked at after event=started has been seen, and together with the socket list: neither the
    // log nor the kernel may show a status port.
    QVERIFY(!center.output().contains("event=status-listening"));
    QCOMPARE(center.stop(), 0);
}

void TestCenterStatus::statusPortInUseFailsTheStart() {
    // Holds its port for the whole test, so the Center's attempt to listen there must fail. Its
    // control port is left to the system, so the status port is the one in conflict.
    LoopbackListener taken;
    DaemonProcess center(QStringLiteral("wharfcenter"));
    QVERIFY(center.start({QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QStringLiteral("0"),
                          QStringLiteral("--statusport"), QString::number(taken.port())}));
    // A taken status port ends the program with exit code 1; it does not go on running without the
    // port. The message must name address and port, so that the setting at fault can be found.
    QCOMPARE(center.waitForExit(), 1);
    QVERIFY2(
        center.errorOutput().contains("status port 127.0.0.1:" + QByteArray::number(taken.port())),
        center.errorOutput().constData());
}

// Provides a main() with an event loop but no GUI, so the test runs without a display. The moc
// file is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestCenterStatus)
#include "tst_centerstatus.moc"
