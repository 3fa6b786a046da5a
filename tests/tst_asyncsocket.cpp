// The socket layer's notification rules over real loopback connections: no byte lost at a
// close, paused reads, one accept announcement per Accept, connect fallback across addresses,
// write readiness after a blocked send, no SIGPIPE, a failed accept for want of descriptors
// that refuses its client and rests instead of looping, and keepalive with a user time-out.
#include "platform/base/Trace.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/ReadinessSet.h"
#include "support/SilentListener.h"
#include "support/TestNet.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
class Probe : public AsyncSocket {
public:
    int chunk = 1000; // read at most this much per announcement
    QByteArray received;
    int receives = 0, sends = 0, accepts = 0, connects = 0, closes = 0;
    int connectError = -1, closeError = -1;
    qsizetype receivedAtClose = -1;
    std::function<void()> onFirstReceive; // runs instead of reading, once

protected:
    void OnReceive(int) override {
        ++receives;
        if (onFirstReceive) {
            const auto hook = std::move(onFirstReceive);
            onFirstReceive = nullptr;
            hook(); // may delete this
            return;
        }
        QByteArray buf(chunk, '\0');
        const qint64 n = Receive(buf.data(), chunk);
        if (n > 0)
            received.append(buf.constData(), n);
    }
    void OnSend(int) override { ++sends; }
    void OnAccept(int) override { ++accepts; }
    void OnConnect(int error) override {
        ++connects;
        connectError = error;
    }
    void OnClose(int error) override {
        ++closes;
        closeError = error;
        receivedAtClose = received.size();
    }
};

// A listener that accepts in its OnAccept, the way every owner of a listening socket does.
class AcceptingProbe : public AsyncSocket {
public:
    int announcements = 0;
    std::vector<std::unique_ptr<Probe>> clients;
    QList<int> errors;

protected:
    void OnAccept(int) override {
        ++announcements;
        auto client = std::make_unique<Probe>();
        if (Accept(*client))
            clients.push_back(std::move(client));
        else
            errors.append(lastError());
    }
};

// Uses up every descriptor this process may still open (the soft limit lowered to what is in
// use plus a few, then filled), and gives them back when it goes.
class DescriptorDrought {
public:
    DescriptorDrought() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files))
            highest = std::max(highest, name.toInt());
        rlimit low = m_saved;
        low.rlim_cur = rlim_t(highest + 8);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_held.push_back(fd);
    }
    ~DescriptorDrought() {
        for (int fd : m_held)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DescriptorDrought(const DescriptorDrought&) = delete;
    DescriptorDrought& operator=(const DescriptorDrought&) = delete;

private:
    rlimit m_saved{};
    std::vector<int> m_held;
};

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// A connected pair: `probe` on our side, the returned socket on the peer's side.
QTcpSocket* connectProbe(QTcpServer& server, Probe& probe) {
    if (!server.isListening())
        server.listen(QHostAddress::LocalHost, 0);
    const bool now = probe.Connect(SocketAddress::loopbackV4(server.serverPort()));
    if (!now && !QTest::qWaitFor([&] { return probe.connects > 0; }, 5000))
        return nullptr;
    if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000))
        return nullptr;
    return server.nextPendingConnection();
}

} // namespace

class TestAsyncSocket : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void closeComesAfterTheLastByte();
    void pausedReadAnnouncesNothing();
    void acceptAnnouncedOncePerAccept();
    void connectTriesEachAddressInTurn();
    void connectFailsAfterEveryAddress();
    void silentAddressIsSkippedOnRequest();
    void blockedSendAnnouncesWritable();
    void sendToResetPeerIsAnError();
    void acceptWithoutDescriptorsRefusesAndRests();
    void keepAliveBoundsUnacknowledgedBytes_data();
    void keepAliveBoundsUnacknowledgedBytes();
    void handlerMayDeleteItselfAndOthersOfTheSameBatch();
    void pausedReadSeesTheEndAfterResume_data();
    void pausedReadSeesTheEndAfterResume();
};

void TestAsyncSocket::closeComesAfterTheLastByte() {
    QTcpServer server;
    Probe probe;
    QTcpSocket* peer = connectProbe(server, probe);
    QVERIFY(peer);
    QByteArray data(300 * 1024, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + 7);
    peer->write(data);
    peer->disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return probe.closes > 0; }, 10000));
    QCOMPARE(probe.closeError, 0);
    QCOMPARE(probe.receivedAtClose, data.size());
    QCOMPARE(probe.received, data);
    QVERIFY(!QTest::qWaitFor([&] { return probe.closes > 1; }, 100));
}

void TestAsyncSocket::pausedReadAnnouncesNothing() {
    QTcpServer server;
    Probe probe;
    QTcpSocket* peer = connectProbe(server, probe);
    QVERIFY(peer);
    probe.pauseRead();
    peer->write("hello");
    peer->flush();
    QVERIFY(!QTest::qWaitFor([&] { return probe.receives > 0; }, 200));
    probe.resumeRead();
    QVERIFY(QTest::qWaitFor([&] { return probe.received == "hello"; }, 5000));
}

void TestAsyncSocket::acceptAnnouncedOncePerAccept() {
    Probe listener;
    QVERIFY(listener.Open(SocketAddress::loopbackV4(0).family()));
    QVERIFY(listener.SetReuseAddress());
    QVERIFY(listener.Bind(SocketAddress::loopbackV4(0)));
    QVERIFY(listener.Listen(5));
    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, listener.localAddress().port());
    b.connectToHost(QHostAddress::LocalHost, listener.localAddress().port());
    QVERIFY(a.waitForConnected(5000) && b.waitForConnected(5000));
    QVERIFY(QTest::qWaitFor([&] { return listener.accepts == 1; }, 5000));
    QVERIFY(!QTest::qWaitFor([&] { return listener.accepts > 1; }, 200));
    Probe first;
    QVERIFY(listener.Accept(first));
    QVERIFY(QTest::qWaitFor([&] { return listener.accepts == 2; }, 5000));
    Probe second;
    QVERIFY(listener.Accept(second));
    Probe none;
    QVERIFY(!listener.Accept(none));
    QVERIFY(AsyncSocket::isWouldBlock(listener.lastError()));
}

void TestAsyncSocket::connectTriesEachAddressInTurn() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Probe probe;
    const QList<SocketAddress> addresses = {
        SocketAddress::fromNumeric(QStringLiteral("::1"), server.serverPort()),
        SocketAddress::loopbackV4(TestNet::freePort()),
        SocketAddress::loopbackV4(server.serverPort())};
    const bool now = probe.Connect(addresses);
    QVERIFY(now || QTest::qWaitFor([&] { return probe.connects > 0; }, 5000));
    QCOMPARE(probe.connects, now ? 0 : 1);
    QVERIFY(now || probe.connectError == 0);
    QVERIFY(probe.isConnected());
    QCOMPARE(probe.peerAddress().port(), server.serverPort());
}

void TestAsyncSocket::connectFailsAfterEveryAddress() {
    Probe probe;
    const bool now = probe.Connect({SocketAddress::loopbackV4(TestNet::freePort()),
                                    SocketAddress::loopbackV4(TestNet::freePort())});
    QVERIFY(!now);
    if (AsyncSocket::isWouldBlock(probe.lastError())) {
        QVERIFY(QTest::qWaitFor([&] { return probe.connects == 1; }, 5000));
        QCOMPARE(probe.connectError, ECONNREFUSED);
    } else {
        QCOMPARE(probe.lastError(), ECONNREFUSED);
    }
    QVERIFY(!probe.isOpen());
}

// A listener whose accept queue is full leaves SYNs unanswered, as a host that went away does:
// skipping it goes on with the next address, and with none left the skip changes nothing.
void TestAsyncSocket::silentAddressIsSkippedOnRequest() {
    SilentListener crowded;
    QVERIFY(crowded.isSilent());
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    Probe probe;
    const SocketAddress silent = crowded.address();
    QVERIFY(!probe.Connect({silent, SocketAddress::loopbackV4(server.serverPort())}));
    QVERIFY(AsyncSocket::isWouldBlock(probe.lastError()));
    QVERIFY(!QTest::qWaitFor([&] { return probe.connects > 0; }, 300));
    QCOMPARE(probe.connectingAddress(), silent);
    QCOMPARE(probe.connectAddressesLeft(), qsizetype(1));

    QVERIFY(probe.skipConnectAddress());
    QVERIFY(QTest::qWaitFor([&] { return probe.connects == 1; }, 5000));
    QCOMPARE(probe.connectError, 0);
    QCOMPARE(probe.peerAddress().port(), server.serverPort());
    QCOMPARE(probe.connectAddressesLeft(), qsizetype(0));
    QVERIFY(!probe.skipConnectAddress());
    QVERIFY(probe.isConnected());

    Probe alone;
    QVERIFY(!alone.Connect(silent));
    QVERIFY(!alone.skipConnectAddress());
    QCOMPARE(alone.connectingAddress(), silent);
}

void TestAsyncSocket::blockedSendAnnouncesWritable() {
    QTcpServer server;
    Probe probe;
    QTcpSocket* peer = connectProbe(server, probe);
    QVERIFY(peer);
    const QByteArray block(64 * 1024, 'x');
    qint64 total = 0;
    for (;;) {
        const qint64 n = probe.Send(block.constData(), block.size());
        if (n < 0)
            break;
        total += n;
    }
    QVERIFY(AsyncSocket::isWouldBlock(probe.lastError()));
    QCOMPARE(probe.sends, 0);
    qint64 drained = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            drained += peer->readAll().size();
            return probe.sends == 1;
        },
        10000));
    QVERIFY(drained > 0 && total > 0);
}

void TestAsyncSocket::sendToResetPeerIsAnError() {
    QTcpServer server;
    Probe probe;
    QTcpSocket* peer = connectProbe(server, probe);
    QVERIFY(peer);
    const linger reset{1, 0}; // close with a reset, not a FIN
    setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    peer->abort();
    QVERIFY(QTest::qWaitFor([&] { return probe.closes == 1; }, 5000));
    QCOMPARE(probe.closeError, ECONNRESET); // a reset is an error, not an orderly close
    const QByteArray block(1024, 'y');
    qint64 n = 0;
    for (int i = 0; i < 10 && n >= 0; ++i) // the process must survive: no SIGPIPE
        n = probe.Send(block.constData(), block.size());
    QCOMPARE(n, qint64(-1));
    QVERIFY(!AsyncSocket::isWouldBlock(probe.lastError()));
}

// Out of descriptors, a listener whose owner accepts in OnAccept must not be announced again
// and again for the same client (each announcement may cost a request to the Center): the
// client is refused, the trace says why, and the listener serves again once descriptors are
// back.
void TestAsyncSocket::acceptWithoutDescriptorsRefusesAndRests() {
    QByteArray trace;
    Trace::setCapture(&trace);
    AcceptingProbe listener;
    QVERIFY(listener.Open(AF_INET));
    QVERIFY(listener.Bind(SocketAddress::loopbackV4(0)));
    QVERIFY(listener.Listen(5));
    const quint16 port = listener.localAddress().port();
    QTcpSocket refused;
    // The client's descriptor exists and its connection waits in the backlog before the
    // drought begins; the listener is announced only once the loop runs.
    refused.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(refused.state() != QAbstractSocket::UnconnectedState);
    {
        DescriptorDrought drought;
        QVERIFY(QTest::qWaitFor([&] { return listener.announcements > 0; }, 5000));
        QVERIFY(!QTest::qWaitFor([&] { return listener.announcements > 1; }, 300));
        QCOMPARE(listener.errors, QList<int>{EMFILE});
        QVERIFY(listener.clients.empty());
        QVERIFY(TestNet::closedByPeer(refused));
    }
    Trace::setCapture(nullptr);
    QVERIFY(trace.contains("descriptors ran out err=24"));

    QTcpSocket later;
    later.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(QTest::qWaitFor([&] { return listener.clients.size() == 1; }, 5000));
    QCOMPARE(listener.announcements, 2);
}

void TestAsyncSocket::keepAliveBoundsUnacknowledgedBytes_data() {
    QTest::addColumn<bool>("accepted");
    QTest::newRow("connected") << false;
    QTest::newRow("accepted") << true;
}

// Set before the connection exists, the keepalive applies to the one connected or accepted
// later, and the user time-out matches it: 60 + 3 * 10 s.
void TestAsyncSocket::keepAliveBoundsUnacknowledgedBytes() {
    QFETCH(bool, accepted);
    QTcpServer server;
    Probe probe;
    QVERIFY(probe.SetKeepAlive(60, 10, 3));
    QTcpSocket peer;
    Probe listener;
    if (accepted) {
        QVERIFY(listener.Open(AF_INET));
        QVERIFY(listener.Bind(SocketAddress::loopbackV4(0)));
        QVERIFY(listener.Listen(5));
        peer.connectToHost(QHostAddress::LocalHost, listener.localAddress().port());
        QVERIFY(QTest::qWaitFor([&] { return listener.accepts > 0; }, 5000));
        QVERIFY(listener.Accept(probe));
    } else {
        QVERIFY(connectProbe(server, probe));
    }
    const int fd = probe.descriptor();
    QCOMPARE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
}

// Every socket becomes readable before the loop runs, so their events arrive in one batch; the
// first handler deletes all of them, itself included. Nothing may touch a deleted socket.
void TestAsyncSocket::handlerMayDeleteItselfAndOthersOfTheSameBatch() {
    constexpr int kSockets = 8;
    QTcpServer server;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<QTcpSocket*> peers;
    for (int i = 0; i < kSockets; ++i) {
        probes.push_back(std::make_unique<Probe>());
        peers.push_back(connectProbe(server, *probes.back()));
        QVERIFY(peers.back());
    }
    int handled = 0;
    for (auto& p : probes)
        p->onFirstReceive = [&] {
            ++handled;
            probes.clear();
        };
    for (QTcpSocket* peer : peers) {
        peer->write("x");
        QVERIFY(peer->waitForBytesWritten(5000));
    }
    QVERIFY(QTest::qWaitFor([&] { return handled > 0; }, 5000));
    QVERIFY(!QTest::qWaitFor([&] { return handled > 1; }, 200));
    QVERIFY(probes.empty());
}

// A paused socket learns of its peer's end only when it reads again, and then in the usual
// order: bytes first, then OnClose. A reset while paused must not wake the loop meanwhile: the
// socket leaves the epoll set until it is resumed.
void TestAsyncSocket::pausedReadSeesTheEndAfterResume_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly end") << false;
    QTest::newRow("reset") << true;
}

void TestAsyncSocket::pausedReadSeesTheEndAfterResume() {
    QFETCH(bool, reset);
    QTcpServer server;
    Probe probe;
    QTcpSocket* peer = connectProbe(server, probe);
    QVERIFY(peer);
    probe.pauseRead();
    const int watched = ReadinessSet::registeredCount();
    peer->write("hello");
    QVERIFY(peer->waitForBytesWritten(5000));
    if (reset) {
        const linger abortive{1, 0};
        setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                   sizeof abortive);
        peer->abort();
        QVERIFY(
            QTest::qWaitFor([&] { return ReadinessSet::registeredCount() == watched - 1; }, 5000));
    } else {
        peer->disconnectFromHost();
    }
    QVERIFY(!QTest::qWaitFor([&] { return probe.receives + probe.closes > 0; }, 200));
    probe.resumeRead();
    QVERIFY(QTest::qWaitFor([&] { return probe.closes == 1; }, 5000));
    if (reset) {
        QCOMPARE(probe.closeError, ECONNRESET);
    } else {
        QCOMPARE(probe.closeError, 0);
        QCOMPARE(probe.received, QByteArray("hello"));
    }
}

QTEST_GUILESS_MAIN(TestAsyncSocket)
#include "tst_asyncsocket.moc"
