// Relay leg tests on real loopback connections: two legs linked as the owners link them, each
// connected to a Qt Network peer that plays the Center or the local service.
#include "platform/base/Trace.h"
#include "platform/net/RelayPipe.h"
#include "relay/CTcpSockStream.h"
#include "support/PeerCollector.h"
#include "support/RawPeer.h"
#include "support/TcpSockStreamSeam.h"
#include "support/TestNet.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Mode = CTcpSockStream::StreamMode;

constexpr quint32 kBuffer = 128 * 1024;
// What a test peer reads ahead while paused; the kernel holds the rest.
constexpr qint64 kPeerReadAhead = 4096;

int countOf(const QByteArray& haystack, const char* needle) {
    return int(haystack.count(needle));
}

// The owner of the two legs: records what they report and, like the session owners, shuts
// both legs down as soon as one reports a close or an error.
class Owner : public CTcpSockStreamParent {
public:
    void notifyOnAccept(int, QString kind) override { events << "accept:" + kind; }
    void notifyOnConnect(int, QString kind) override { events << "connect:" + kind; }
    void notifyOnClose(int, QString kind) override {
        events << "close:" + kind;
        finish();
    }
    void notifyOnError(int, QString kind, int error) override {
        events << QStringLiteral("error:%1:%2").arg(kind).arg(error);
        finish();
    }
    void finish() {
        // What the opposite legs still held when the session ended: must be nothing.
        remainAtEnd = a->sendRemain() + b->sendRemain();
        for (CTcpSockStream* leg : {a, b}) {
            leg->ShutDown(AsyncSocket::Both);
            leg->Close();
        }
    }

    QStringList events;
    CTcpSockStream* a = nullptr;
    CTcpSockStream* b = nullptr;
    quint32 remainAtEnd = 0;
};

// Two legs, each connected to its own peer on a loopback listener; not linked yet.
struct Session {
    Session() {
        server.listen(QHostAddress::LocalHost, 0);
        owner.a = &a;
        owner.b = &b;
        prepare(a, 0, "A-SIDE", &peerA);
        prepare(b, 1, "B-SIDE", &peerB);
        owner.events.clear();
    }
    void prepare(CTcpSockStream& leg, int index, const char* kind, QTcpSocket** peer) {
        leg.kind = QString::fromLatin1(kind);
        leg.index = index;
        leg.parent = &owner;
        leg.allocateBuffers(kBuffer);
        leg.Connect(SocketAddress::loopbackV4(server.serverPort()));
        if (server.waitForNewConnection(5000))
            *peer = server.nextPendingConnection();
        (void)QTest::qWaitFor([&] { return leg.isConnected(); }, 5000);
    }
    bool ready() const { return peerA && peerB && a.isConnected() && b.isConnected(); }
    void link() { CTcpSockStream::link(&a, &b); }

    QTcpServer server;
    Owner owner;
    CTcpSockStream a;
    CTcpSockStream b;
    QTcpSocket* peerA = nullptr;
    QTcpSocket* peerB = nullptr;
};

// Ends the peer's sending side once everything it was given has reached the kernel, as a
// client does that sends a request and then waits for the whole answer.
void halfCloseAfterFlush(QTcpSocket* peer) {
    QObject::connect(peer, &QTcpSocket::bytesWritten, peer, [peer] {
        if (peer->bytesToWrite() == 0)
            ::shutdown(int(peer->socketDescriptor()), SHUT_WR);
    });
}

} // namespace

class TestTcpSockStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        traces.clear();
        Trace::setCapture(&traces);
    }
    void cleanup() {
        Trace::setCapture(nullptr);
        CTcpSockStream::setIdleTimeoutMs(60000);
    }

    void relaysBothWaysInOrder();
    void bytesBeforeLinkFlowAfterLink();
    void fullOppositeLegStopsReadingUntilItDrains();
    void readNeverExceedsFreeSpace();
    void peerClosesAfterSendingEverythingArrives_data();
    void peerClosesAfterSendingEverythingArrives();
    void closeWaitsForTheOppositeBuffer_data();
    void closeWaitsForTheOppositeBuffer();
    void bothPeersCloseWithDataPendingBothWays();
    void peerClosedBeforeLinkIsReportedAfterLink();
    void resetPeerReportsError();
    void halfCloseCarriesTheWholeAnswer();
    void halfClosedSessionEndsWhenIdle();
    void resetIsPassedOnAsReset();
    void noDescriptorForAPipeFallsBackToCopying();

private:
    QByteArray traces;
};

void TestTcpSockStream::relaysBothWaysInOrder() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    PeerCollector atA(s.peerA, kPeerReadAhead), atB(s.peerB, kPeerReadAhead);
    const QByteArray up = TestNet::randomBytes(3 * 1024 * 1024 + 17, 1);
    const QByteArray down = TestNet::randomBytes(2 * 1024 * 1024 + 5, 2);
    s.peerA->write(up);
    s.peerB->write(down);
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), up.size(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(atA.data.size(), down.size(), 20000);
    QVERIFY(atB.data == up);
    QVERIFY(atA.data == down);
    QVERIFY(s.owner.events.isEmpty());
    // Each leg counts what it wrote to its own peer, whichever carrier moved the bytes.
    QCOMPARE(s.b.bytesWritten(), quint64(up.size()));
    QCOMPARE(s.a.bytesWritten(), quint64(down.size()));
    // The path the environment asked for is the one that carried the bytes.
    QCOMPARE(RelayPipe::created() > 0, RelayPipe::enabled());
}

void TestTcpSockStream::bytesBeforeLinkFlowAfterLink() {
    Session s;
    QVERIFY(s.ready());
    PeerCollector atA(s.peerA, kPeerReadAhead), atB(s.peerB, kPeerReadAhead);
    // More than one buffer's worth waits in the kernel until the owner links the legs.
    const QByteArray early = TestNet::randomBytes(300 * 1024, 3);
    const QByteArray earlyDown = TestNet::randomBytes(1000, 4);
    s.peerA->write(early);
    s.peerB->write(earlyDown);
    QTRY_VERIFY_WITH_TIMEOUT(s.a.readPaused() && s.b.readPaused(), 5000);
    QCOMPARE(s.a.sendRemain() + s.b.sendRemain(), 0u);
    QCOMPARE(countOf(traces, "NOT PairSocket"), 2); // once per leg, not once per wake-up

    s.link();
    const QByteArray late = TestNet::randomBytes(100 * 1024, 5);
    s.peerA->write(late);
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), early.size() + late.size(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(atA.data.size(), earlyDown.size(), 10000);
    QVERIFY(atB.data == early + late);
    QVERIFY(atA.data == earlyDown);
}

void TestTcpSockStream::fullOppositeLegStopsReadingUntilItDrains() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    PeerCollector atB(s.peerB, kPeerReadAhead);
    atB.paused = true;
    const QByteArray payload = TestNet::randomBytes(16 * 1024 * 1024, 6);
    s.peerA->write(payload);
    // Once the kernel towards peer B is full, B's buffer fills to its size and stays there;
    // leg A leaves the rest in its socket.
    QTRY_VERIFY_WITH_TIMEOUT(s.b.sendRemain() == kBuffer && s.a.readPaused(), 20000);
    QVERIFY(s.peerA->bytesToWrite() > 0); // the TCP window holds the sender back
    const int fullTraces = countOf(traces, "SendBuffer FULL PairSocket");
    QVERIFY(fullTraces >= 1);
    QTest::qWait(50); // a paused leg is not woken again while nothing drains
    QCOMPARE(countOf(traces, "SendBuffer FULL PairSocket"), fullTraces);
    QVERIFY(s.b.sendRemain() <= kBuffer);

    atB.resume();
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), payload.size(), 30000);
    QVERIFY(atB.data == payload);
    QVERIFY(s.owner.events.isEmpty());
}

void TestTcpSockStream::readNeverExceedsFreeSpace() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    // Leg B keeps what it is given (as a leg that is not relaying yet), so its free space
    // shrinks to exactly 1000 bytes.
    TcpSockStreamSeam::setStreamMode(s.b, Mode::Idle);
    const QByteArray first = TestNet::randomBytes(kBuffer - 1000, 7);
    s.peerA->write(first);
    QTRY_COMPARE_WITH_TIMEOUT(s.b.sendRemain(), kBuffer - 1000, 5000);
    const QByteArray second = TestNet::randomBytes(5000, 8);
    s.peerA->write(second);
    QTRY_VERIFY_WITH_TIMEOUT(s.b.sendRemain() == kBuffer && s.a.readPaused(), 5000);
    QCOMPARE(s.b.freeSpace(), 0u);

    PeerCollector atB(s.peerB, kPeerReadAhead);
    TcpSockStreamSeam::setStreamMode(s.b, Mode::Relaying);
    QVERIFY(!s.b.writeSendBuffer());
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), first.size() + second.size(), 5000);
    QVERIFY(atB.data == first + second);
}

void TestTcpSockStream::peerClosesAfterSendingEverythingArrives_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("readerStalled");
    QTest::newRow("one byte") << 1 << false;
    QTest::newRow("24 MiB, reader stalled, then reading") << 24 * 1024 * 1024 << true;
    QTest::newRow("8 MiB, reader reading") << 8 * 1024 * 1024 << false;
}

// Whatever the buffer levels when the end of stream is read, the owner hears of it only when
// leg B has written everything, and peer B gets every byte.
void TestTcpSockStream::peerClosesAfterSendingEverythingArrives() {
    QFETCH(int, size);
    QFETCH(bool, readerStalled);
    Session s;
    QVERIFY(s.ready());
    s.link();
    PeerCollector atB(s.peerB, kPeerReadAhead);
    atB.paused = readerStalled;
    const QByteArray payload = TestNet::randomBytes(size, 9);
    s.peerA->write(payload);
    s.peerA->disconnectFromHost(); // closes once its own buffer is written

    if (readerStalled) {
        QTRY_VERIFY_WITH_TIMEOUT(s.b.sendRemain() == kBuffer && s.a.readPaused(), 20000);
        QVERIFY(s.owner.events.isEmpty());
        atB.resume();
    }
    QTRY_COMPARE_WITH_TIMEOUT(s.owner.events, QStringList{"close:A-SIDE"}, 30000);
    QCOMPARE(s.owner.remainAtEnd, 0u);
    // The owner shut both legs down at once; what the kernel held still reaches peer B.
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), payload.size(), 30000);
    QVERIFY(atB.data == payload);
}

void TestTcpSockStream::closeWaitsForTheOppositeBuffer_data() {
    QTest::addColumn<bool>("fromB");
    QTest::newRow("peer A ends, leg B holds its bytes") << false;
    QTest::newRow("peer B ends, leg A holds its bytes") << true;
}

// The end of stream is read while 50 KiB still wait in the opposite leg: the end is held back
// and passed on by whoever empties that leg; the session ends once the other peer has closed
// too. Either direction behaves the same.
void TestTcpSockStream::closeWaitsForTheOppositeBuffer() {
    QFETCH(bool, fromB);
    Session s;
    QVERIFY(s.ready());
    s.link();
    CTcpSockStream& reader = fromB ? s.b : s.a;
    CTcpSockStream& writer = fromB ? s.a : s.b;
    QTcpSocket* sender = fromB ? s.peerB : s.peerA;
    QTcpSocket* receiver = fromB ? s.peerA : s.peerB;
    TcpSockStreamSeam::setStreamMode(writer, Mode::Idle); // keeps what it gets until let go
    PeerCollector received(receiver, kPeerReadAhead);
    const QByteArray payload = TestNet::randomBytes(50 * 1024, 14);
    sender->write(payload);
    sender->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(reader.closePending(), CTcpSockStream::ClosePending::Yes, 5000);
    QCOMPARE(writer.sendRemain(), quint32(payload.size()));
    QVERIFY(traces.contains("SendRemain=51200"));
    QVERIFY(s.owner.events.isEmpty());

    TcpSockStreamSeam::setStreamMode(writer, Mode::Relaying);
    QVERIFY(!writer.writeSendBuffer()); // the end went on; the other way stays open
    QVERIFY(traces.contains("Close Pendig End"));
    QCOMPARE(reader.closePending(), CTcpSockStream::ClosePending::No);
    QVERIFY(s.owner.events.isEmpty());
    // The receiving peer (a Qt socket) closes once it has read the end: only then is the
    // session over, reported by the leg whose peer ended first.
    QTRY_COMPARE_WITH_TIMEOUT(s.owner.events, QStringList{"close:" + reader.kind}, 5000);
    QCOMPARE(s.owner.remainAtEnd, 0u);
    QCOMPARE(received.data.size(), payload.size());
    QVERIFY(received.data == payload);
}

// Both peers end their sending side while each leg still holds bytes for the other peer:
// neither direction is cut off, and the owner hears one close once both are written.
void TestTcpSockStream::bothPeersCloseWithDataPendingBothWays() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    TcpSockStreamSeam::setStreamMode(s.a, Mode::Idle);
    TcpSockStreamSeam::setStreamMode(s.b, Mode::Idle);
    PeerCollector atA(s.peerA, kPeerReadAhead), atB(s.peerB, kPeerReadAhead);
    const QByteArray up = TestNet::randomBytes(60 * 1024, 10);
    const QByteArray down = TestNet::randomBytes(70 * 1024 + 99, 11);
    halfCloseAfterFlush(s.peerA);
    halfCloseAfterFlush(s.peerB);
    s.peerA->write(up);
    s.peerB->write(down);
    QTRY_VERIFY_WITH_TIMEOUT(s.a.closePending() == CTcpSockStream::ClosePending::Yes &&
                                 s.b.closePending() == CTcpSockStream::ClosePending::Yes,
                             5000);
    QVERIFY(s.owner.events.isEmpty());

    TcpSockStreamSeam::setStreamMode(s.a, Mode::Relaying);
    TcpSockStreamSeam::setStreamMode(s.b, Mode::Relaying);
    QVERIFY(!s.a.writeSendBuffer()); // leg B's bytes for peer B are still waiting
    QVERIFY(s.owner.events.isEmpty());
    QVERIFY(s.b.writeSendBuffer());
    QCOMPARE(s.owner.events.size(), 1);
    QVERIFY(s.owner.events.first().startsWith("close:"));
    QCOMPARE(s.owner.remainAtEnd, 0u);
    QTRY_COMPARE_WITH_TIMEOUT(atB.data.size(), up.size(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(atA.data.size(), down.size(), 5000);
    QVERIFY(atB.data == up);
    QVERIFY(atA.data == down);
}

void TestTcpSockStream::peerClosedBeforeLinkIsReportedAfterLink() {
    Session s;
    QVERIFY(s.ready());
    s.peerA->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(s.peerA->state() == QAbstractSocket::UnconnectedState, 5000);
    QTest::qWait(50); // let leg A see the end while it has no opposite leg
    QVERIFY(s.owner.events.isEmpty());

    s.link();
    QVERIFY(s.owner.events.isEmpty()); // never from inside link()
    QTRY_COMPARE_WITH_TIMEOUT(s.owner.events, QStringList{"close:A-SIDE"}, 5000);
}

void TestTcpSockStream::resetPeerReportsError() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    // Peer B goes away with unread bytes, which resets the connection.
    s.peerB->setReadBufferSize(1);
    s.peerA->write(TestNet::randomBytes(64 * 1024, 12));
    QTRY_VERIFY_WITH_TIMEOUT(s.peerB->bytesAvailable() > 0 && s.b.sendRemain() == 0, 5000);
    s.peerB->abort();
    QTRY_VERIFY_WITH_TIMEOUT(!s.owner.events.isEmpty(), 5000);
    QCOMPARE(s.owner.events.size(), 1);
    QVERIFY2(s.owner.events.first().startsWith("error:B-SIDE:"),
             qPrintable(s.owner.events.first()));
}

// A client sends its request, ends its sending side and then reads the answer: the end reaches
// the service, and the service's 1 MiB answer comes back whole before the session ends.
void TestTcpSockStream::halfCloseCarriesTheWholeAnswer() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    RawPeer client(s.peerA), service(s.peerB);
    const QByteArray request = TestNet::randomBytes(10 * 1024 + 3, 15);
    const QByteArray answer = TestNet::randomBytes(1024 * 1024, 16);
    QVERIFY(client.push(request));
    client.shutdownSends();
    QVERIFY(QTest::qWaitFor([&] { return service.drain(); }, 10000));
    QCOMPARE(service.endError, 0);
    QVERIFY(service.data == request);
    QVERIFY(s.owner.events.isEmpty()); // the answer's direction is still open
    QVERIFY(QTest::qWaitFor(
        [&] {
            client.drain();
            return service.push(answer);
        },
        10000));
    service.shutdownSends();
    QVERIFY(QTest::qWaitFor([&] { return client.drain(); }, 10000));
    QCOMPARE(client.endError, 0);
    QCOMPARE(client.data.size(), answer.size());
    QVERIFY(client.data == answer);
    QTRY_COMPARE_WITH_TIMEOUT(s.owner.events, QStringList{"close:A-SIDE"}, 5000);
    QCOMPARE(s.b.bytesWritten(), quint64(request.size()));
    QCOMPARE(s.a.bytesWritten(), quint64(answer.size()));
}

// Half-closed, and then nothing moves either way: the session ends after the idle time.
void TestTcpSockStream::halfClosedSessionEndsWhenIdle() {
    CTcpSockStream::setIdleTimeoutMs(300);
    Session s;
    QVERIFY(s.ready());
    s.link();
    RawPeer client(s.peerA), service(s.peerB);
    client.shutdownSends();
    QVERIFY(QTest::qWaitFor([&] { return service.drain(); }, 5000));
    QVERIFY(s.owner.events.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(s.owner.events, QStringList{"close:A-SIDE"}, 10000);
    QVERIFY(traces.contains("idle time-out"));
}

// The service resets its connection in the middle of an answer: the client must see a reset
// too, not an end of stream that makes the cut-off answer look complete.
void TestTcpSockStream::resetIsPassedOnAsReset() {
    Session s;
    QVERIFY(s.ready());
    s.link();
    RawPeer client(s.peerA), service(s.peerB);
    QVERIFY(service.push(TestNet::randomBytes(4096, 17)));
    QVERIFY(QTest::qWaitFor(
        [&] {
            client.drain();
            return client.data.size() == 4096;
        },
        5000));
    service.resetConnection();
    QTRY_VERIFY_WITH_TIMEOUT(!s.owner.events.isEmpty(), 5000);
    QVERIFY2(s.owner.events.first().startsWith("error:B-SIDE:"),
             qPrintable(s.owner.events.first()));
    QVERIFY(QTest::qWaitFor([&] { return client.drain(); }, 5000));
    QCOMPARE(client.endError, ECONNRESET);
    // What was relayed before the cut stays counted after both descriptors are gone.
    QCOMPARE(s.a.bytesWritten(), quint64(4096));
    QCOMPARE(s.b.bytesWritten(), quint64(0));
}

// With no descriptor left for a pipe the legs copy through a ring instead, saying so once;
// nothing is lost and nothing spins.
void TestTcpSockStream::noDescriptorForAPipeFallsBackToCopying() {
    if (!RelayPipe::enabled())
        QSKIP("the copying path is forced for this run");
    Session s;
    QVERIFY(s.ready());
    s.link();
    PeerCollector atA(s.peerA, kPeerReadAhead), atB(s.peerB, kPeerReadAhead);
    RelayPipe::dropSpares();
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = ::dup(0); // the next descriptor number: the limit allows none beyond it
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowest);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const QByteArray up = TestNet::randomBytes(1024 * 1024 + 7, 18);
    const QByteArray down = TestNet::randomBytes(512 * 1024 + 1, 19);
    s.peerA->write(up);
    s.peerB->write(down);
    const bool arrived = QTest::qWaitFor(
        [&] { return atB.data.size() == up.size() && atA.data.size() == down.size(); }, 20000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    QVERIFY(arrived);
    QVERIFY(atB.data == up);
    QVERIFY(atA.data == down);
    QCOMPARE(countOf(traces, "no pipe for the relay (err=24)"), 2); // once per direction
    QVERIFY(s.owner.events.isEmpty());
}

QTEST_GUILESS_MAIN(TestTcpSockStream)
#include "tst_tcpsockstream.moc"
