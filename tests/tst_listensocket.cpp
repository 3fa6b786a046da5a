// The listening socket every listener of agent and Center goes through: the step a failed open
// stopped at, the caller's backlog, an IPv6 wildcard that takes IPv4 peers, a port taken back
// from TIME_WAIT, one announcement per accept, accepted sockets that never block, and an owner
// that deletes the socket inside its announcement.
#include "platform/net/AsyncSocket.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"
#include "support/TestNet.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

Q_DECLARE_METATYPE(ListenSocket::Step)

namespace {

class Owner : public ListenSocketListener {
public:
    int announcements = 0;
    std::function<void(ListenSocket*)> onReady; // runs at each announcement when set

    void notifyOnAcceptReady(ListenSocket* socket) override {
        ++announcements;
        if (onReady)
            onReady(socket); // may delete the socket
    }
};

class Client : public AsyncSocket {};

// The backlog the kernel applied to a listening descriptor (TCP_INFO reports it there).
int appliedBacklog(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0)
        return -1;
    return int(info.tcpi_sacked);
}

int somaxconn() {
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (!file.open(QIODevice::ReadOnly))
        return 4096;
    return file.readAll().trimmed().toInt();
}

} // namespace

class TestListenSocket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failedOpenNamesItsStep_data();
    void failedOpenNamesItsStep();
    void backlogIsTheCallers_data();
    void backlogIsTheCallers();
    void acceptedSocketsHaveTheirKeepAlive_data();
    void acceptedSocketsHaveTheirKeepAlive();
    void ipv6WildcardTakesBothFamilies_data();
    void ipv6WildcardTakesBothFamilies();
    void portComesBackFromTimeWait();
    void oneAnnouncementPerAcceptAndNonBlockingSockets();
    void deferredAcceptPassesSilentConnections();
    void ownerMayDeleteTheSocketWhenTold();
};

void TestListenSocket::failedOpenNamesItsStep_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<ListenSocket::Step>("step");
    QTest::addColumn<int>("error");
    QTest::newRow("port held by a live listener")
        << "127.0.0.1" << true << ListenSocket::Step::Bind << EADDRINUSE;
    QTest::newRow("address of no interface here")
        << "192.0.2.1" << false << ListenSocket::Step::Bind << EADDRNOTAVAIL;
}

void TestListenSocket::failedOpenNamesItsStep() {
    QFETCH(QString, host);
    QFETCH(bool, portTaken);
    QFETCH(ListenSocket::Step, step);
    QFETCH(int, error);
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress(host), 0));
    ListenSocket socket;
    QVERIFY(!socket.open(SocketAddress::fromNumeric(host, portTaken ? holder.serverPort() : 0), 5));
    QCOMPARE(socket.failedStep(), step);
    QCOMPARE(socket.lastError(), error);
    QVERIFY(!socket.isOpen());
    QCOMPARE(socket.port(), quint16(0));
    if (portTaken) {
        // The holder keeps its port and its clients.
        QTcpSocket client;
        client.connectToHost(QHostAddress(host), holder.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(holder.waitForNewConnection(5000));
    }
}

void TestListenSocket::backlogIsTheCallers_data() {
    QTest::addColumn<int>("backlog");
    QTest::newRow("a relay port's few") << 4;
    QTest::newRow("a connect service's") << 5;
    QTest::newRow("a Center's burst of agents") << 4096;
    QTest::newRow("the largest the system allows") << ListenSocket::kLargestBacklog;
}

void TestListenSocket::backlogIsTheCallers() {
    QFETCH(int, backlog);
    ListenSocket socket;
    QVERIFY(socket.open(SocketAddress::loopbackV4(0), backlog));
    QCOMPARE(socket.failedStep(), ListenSocket::Step::None);
    QVERIFY(socket.port() != 0);
    QCOMPARE(appliedBacklog(socket.descriptor()), qMin(backlog, somaxconn()));
}

// Set once on the listener and inherited, or set on the accepted socket when its own differ:
// either way the accepted connection carries exactly its own settings.
void TestListenSocket::acceptedSocketsHaveTheirKeepAlive_data() {
    QTest::addColumn<QList<int>>("listener"); // idle, interval, count; empty: none set
    QTest::addColumn<QList<int>>("accepted");
    QTest::newRow("the listener's, inherited") << QList<int>{60, 10, 3} << QList<int>{60, 10, 3};
    QTest::newRow("its own, unlike the listener's")
        << QList<int>{60, 10, 3} << QList<int>{30, 5, 2};
    QTest::newRow("its own, the listener has none") << QList<int>{} << QList<int>{60, 10, 3};
}

void TestListenSocket::acceptedSocketsHaveTheirKeepAlive() {
    QFETCH(QList<int>, listener);
    QFETCH(QList<int>, accepted);
    Owner owner;
    ListenSocket socket(&owner);
    if (!listener.isEmpty())
        QVERIFY(socket.setKeepAlive(listener[0], listener[1], listener[2]));
    QVERIFY(socket.open(SocketAddress::loopbackV4(0), 5));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, socket.port());
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 1, 5000);
    Client leg;
    QVERIFY(leg.SetKeepAlive(accepted[0], accepted[1], accepted[2]));
    QVERIFY(socket.accept(leg));
    const auto option = [&](int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        return ::getsockopt(leg.descriptor(), level, name, &value, &len) == 0 ? value : -1;
    };
    QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), accepted[0]);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), accepted[1]);
    QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), accepted[2]);
    QCOMPARE(option(IPPROTO_TCP, TCP_USER_TIMEOUT),
             (accepted[0] + accepted[1] * accepted[2]) * 1000);
}

void TestListenSocket::ipv6WildcardTakesBothFamilies_data() {
    QTest::addColumn<QString>("peer");
    QTest::newRow("IPv4 peer") << "127.0.0.1";
    QTest::newRow("IPv6 peer") << "::1";
}

void TestListenSocket::ipv6WildcardTakesBothFamilies() {
    QFETCH(QString, peer);
    Owner owner;
    ListenSocket socket(&owner);
    if (!socket.open(SocketAddress::fromNumeric(QStringLiteral("::"), 0), 5)) {
        if (socket.failedStep() == ListenSocket::Step::Open)
            QSKIP("no IPv6 sockets here");
        QFAIL("an IPv6 wildcard could not listen");
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress(peer), socket.port());
    if (!client.waitForConnected(5000) && peer == QLatin1String("::1"))
        QSKIP("no IPv6 loopback here");
    QVERIFY(client.state() == QAbstractSocket::ConnectedState);
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 1, 5000);
    Client accepted;
    QVERIFY(socket.accept(accepted));
    QVERIFY(accepted.peerAddress().sameHost(SocketAddress::fromNumeric(peer, 0)));
}

// A listener that closed its connections first leaves them in TIME_WAIT on its port; the next
// listener there must not be refused for them.
void TestListenSocket::portComesBackFromTimeWait() {
    Owner owner;
    auto first = std::make_unique<ListenSocket>(&owner);
    QVERIFY(first->open(SocketAddress::loopbackV4(0), 5));
    const quint16 port = first->port();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 1, 5000);
    Client accepted;
    QVERIFY(first->accept(accepted));
    accepted.Close(); // this side closes first: its end of the connection waits in TIME_WAIT
    QVERIFY(TestNet::closedByPeer(client));
    client.close();
    first.reset();
    ListenSocket second;
    QVERIFY2(second.open(SocketAddress::loopbackV4(port), 5),
             qPrintable(QString::number(second.lastError())));
    QCOMPARE(second.port(), port);
}

// With deferred accept, a connection that has sent nothing is not handed over (within its
// period), while one that speaks after it is: a silent crowd does not stand in a speaker's way.
void TestListenSocket::deferredAcceptPassesSilentConnections() {
    Owner owner;
    ListenSocket socket(&owner);
    QVERIFY(socket.open(SocketAddress::loopbackV4(0), 5));
    QVERIFY(socket.setDeferAccept(30));
    QTcpSocket silent, speaker;
    silent.connectToHost(QHostAddress::LocalHost, socket.port());
    QVERIFY(silent.waitForConnected(5000));
    speaker.connectToHost(QHostAddress::LocalHost, socket.port());
    QVERIFY(speaker.waitForConnected(5000));
    speaker.write("hello");
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 1, 5000);
    Client first;
    QVERIFY(socket.accept(first));
    QCOMPARE(first.peerAddress().port(), speaker.localPort());
    Client none;
    QVERIFY(!socket.accept(none)); // the silent one is still the kernel's
}

void TestListenSocket::oneAnnouncementPerAcceptAndNonBlockingSockets() {
    Owner owner;
    ListenSocket socket(&owner);
    QVERIFY(socket.open(SocketAddress::loopbackV4(0), 5));
    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, socket.port());
    b.connectToHost(QHostAddress::LocalHost, socket.port());
    QVERIFY(a.waitForConnected(5000) && b.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 1, 5000);
    // Left waiting, the client is not announced again.
    QVERIFY(!QTest::qWaitFor([&] { return owner.announcements > 1; }, 200));
    Client first;
    QVERIFY(socket.accept(first));
    QVERIFY(first.isConnected());
    QVERIFY(::fcntl(first.descriptor(), F_GETFL) & O_NONBLOCK);
    QVERIFY(::fcntl(first.descriptor(), F_GETFD) & FD_CLOEXEC);
    char byte;
    QCOMPARE(first.Receive(&byte, 1), qint64(-1)); // nothing sent yet: does not wait for it
    QVERIFY(AsyncSocket::isWouldBlock(first.lastError()));
    QTRY_COMPARE_WITH_TIMEOUT(owner.announcements, 2, 5000);
    Client second;
    QVERIFY(socket.accept(second));
    Client none;
    QVERIFY(!socket.accept(none));
    QVERIFY(AsyncSocket::isWouldBlock(socket.lastError()));
    QVERIFY(!none.isOpen());
    socket.close();
    QVERIFY(!socket.isOpen());
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, quint16(first.localAddress().port()));
    QVERIFY(!late.waitForConnected(5000));
    QCOMPARE(owner.announcements, 2);
}

void TestListenSocket::ownerMayDeleteTheSocketWhenTold() {
    Owner owner;
    auto socket = std::make_unique<ListenSocket>(&owner);
    QVERIFY(socket->open(SocketAddress::loopbackV4(0), 5));
    Client accepted;
    owner.onReady = [&](ListenSocket* s) {
        QVERIFY(s->accept(accepted));
        socket.reset();
    };
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, socket->port());
    QVERIFY(client.waitForConnected(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!socket, 5000);
    QVERIFY(accepted.isConnected());
    QVERIFY(!QTest::qWaitFor([&] { return owner.announcements > 1; }, 100));
}

QTEST_GUILESS_MAIN(TestListenSocket)
#include "tst_listensocket.moc"
