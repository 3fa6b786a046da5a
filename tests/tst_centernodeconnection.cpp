// A node's control connection as the Center holds it, on real loopback sockets: a node that
// reads gets every frame however many are offered, and one that stops reading is dropped once
// what waits for it is over the bound, with its memory given back at once and the other node
// untouched.
#include "center/NodeConnection.h"
#include "center/NodeConnectionListener.h"
#include "platform/net/ListenSocket.h"
#include "protocol/ControlMessageCodec.h"

#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Recorder : public NodeConnectionListener {
public:
    QHash<quint64, QString> lost;
    void notifyOnNodeFrames(NodeConnection*, const QList<QByteArray>&) override {}
    void notifyOnNodeLost(NodeConnection* node, const QString& reason) override {
        lost.insert(node->id(), reason);
    }
};

// A client that never reads, with a small receive buffer so the Center's side fills early.
int connectNonReader(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

class TestCenterNodeConnection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void nodeThatStopsReadingIsDroppedOverItsBound();
};

void TestCenterNodeConnection::nodeThatStopsReadingIsDroppedOverItsBound() {
    ListenSocket listening;
    QVERIFY(listening.open(SocketAddress::loopbackV4(0), 8));
    const int stalled = connectNonReader(listening.port());
    QVERIFY(stalled >= 0);
    QTcpSocket reader;
    reader.connectToHost(QHostAddress::LocalHost, listening.port());
    QVERIFY(reader.waitForConnected(5000));
    Recorder recorder;
    NodeConnection slow(1, &recorder), quick(2, &recorder);
    // In the order they connected; an accept is not repeated once it took one.
    QVERIFY(QTest::qWaitFor([&] { return slow.acceptFrom(listening); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return quick.acceptFrom(listening); }, 5000));

    const QByteArray frame = ControlMessageCodec::build(EchoMsg{QByteArray(32 * 1024, 'e')});
    qint64 offered = 0;
    qint64 received = 0;
    // Far more than the kernel's buffers and the bound together.
    for (int i = 0; i < 400 && !recorder.lost.contains(slow.id()); ++i) {
        slow.sendFrame(frame);
        quick.sendFrame(frame);
        offered += frame.size();
        QVERIFY(slow.waitingBytes() <= NodeConnection::kMaxWaitingBytes);
        QTRY_VERIFY(quick.waitingBytes() < NodeConnection::kReadPauseBytes);
        received += reader.readAll().size();
    }
    QTRY_VERIFY(recorder.lost.contains(slow.id()));
    QVERIFY(recorder.lost.value(slow.id()).startsWith(QLatin1String("too slow")));
    QVERIFY(offered > NodeConnection::kMaxWaitingBytes);
    QCOMPARE(slow.waitingBytes(), 0);
    QVERIFY(!recorder.lost.contains(quick.id()));
    QVERIFY(QTest::qWaitFor(
        [&] {
            received += reader.readAll().size();
            return received >= offered;
        },
        10000));
    QCOMPARE(received, offered);
    ::close(stalled);
}

QTEST_GUILESS_MAIN(TestCenterNodeConnection)
#include "tst_centernodeconnection.moc"
