// Tests of CForwardPair on loopback sockets: the Center leg's connect and its failures, relaying
// after startTrans, closeStreams, and a listener that destroys the pair inside a notification.
// Owns its sockets and pairs.
#include "platform/base/Trace.h"
#include "relay/CForwardPair.h"
#include "relay/CTcpSockStream.h"
#include "relay/CenterHost.h"
#include "support/TestNet.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// Turns each notification into one line of text in arrival order, so a test compares the whole
// list and an extra, missing or reordered notification fails it too. The error number is left out,
// so tests do not depend on which code the platform reports.
struct Recorder : CForwardPairListener {
    QStringList events;
    bool deleteOnEnd = false;
    // Points at the fixture's smart pointer, not at the pair, so that end() can destroy the pair
    // and the test can see it gone by finding m_pair null. It stays null until newPair() sets it.
    std::unique_ptr<CForwardPair>* owner = nullptr;

    void notifyOnConnectForward(CForwardPair* pair, int requestId, int sessionID,
                                LegSide side) override {
        // The first number is 1 for a non-null pair: "connect 1 7 42 B-SIDE" means a pair was
        // passed, with request 7 and session 42.
        events << QStringLiteral("connect %1 %2 %3 %4")
                      .arg(pair != nullptr)
                      .arg(requestId)
                      .arg(sessionID)
                      .arg(legSideText(side));
    }
    void notifyOnCloseForward(CForwardPair*, int requestId, int sessionID, LegSide side) override {
        events << QStringLiteral("close %1 %2 %3")
                      .arg(requestId)
                      .arg(sessionID)
                      .arg(legSideText(side));
        // Comes after the event is stored, because it may destroy the pair that is still
        // delivering this notification. The recorder belongs to the fixture and outlives the pair.
        end();
    }
    void notifyOnErrorForward(CForwardPair*, int requestId, int sessionID, LegSide side,
                              int) override {
        events << QStringLiteral("error %1 %2 %3")
                      .arg(requestId)
                      .arg(sessionID)
                      .arg(legSideText(side));
        end();
    }
    void end() {
        // reset() nulls the owner before it runs the destructor, so a further notification
        // arriving during destruction would find nothing left to delete.
        if (deleteOnEnd && owner)
            owner->reset(); // what the controller does: the pair dies inside its notification
    }
};

// A listening leg that takes one client into a given socket.
struct LocalListener : CTcpSockStreamParent {
    // Only the listening end; the accepted client goes into the leg a test passes to Accept().
    CTcpSockStream socket;
    int waiting = 0;
    LocalListener() {
        // The parent is set before Listen(), so that the first client already has someone to be
        // announced to.
        socket.parent = this;
        socket.kind = QStringLiteral("ListenPort");
        // Port 0 lets the system choose a free port, which port() reads back from the bound
        // socket.
        const SocketAddress any = SocketAddress::loopbackV4(0);
        socket.Open(any.family());
        socket.Bind(any);
        socket.Listen(5);
    }
    quint16 port() const { return socket.localAddress().port(); }
    // Only counts. The client stays pending until the test calls Accept(), so tests wait for
    // waiting to reach 1 first.
    void notifyOnAccept(int, QString) override { ++waiting; }
    void notifyOnConnect(int, QString) override {}
    void notifyOnClose(int, QString) override {}
    void notifyOnError(int, QString, int) override {}
};

// The 0 is a placeholder: connectBSide() gets the port to use as an argument of its own.
CenterHost loopbackCenter() {
    return CenterHost{QStringLiteral("center.test"), SocketAddress::loopbackV4(0)};
}

} // namespace

class TestForwardPair : public QObject {
    Q_OBJECT

private:
    QByteArray m_traces;
    Recorder m_recorder;
    std::unique_ptr<CForwardPair> m_pair;
    QTcpServer m_center;

    // Replaces the previous pair, if there is one. The listener is set before any leg can connect,
    // so no notification is lost.
    void newPair(int requestId) {
        m_pair = std::make_unique<CForwardPair>();
        m_pair->listener = &m_recorder;
        m_pair->createStreams(requestId);
        m_recorder.owner = &m_pair;
    }

private Q_SLOTS:
    void init() {
        m_traces.clear();
        Trace::setCapture(&m_traces);
        // A fresh recorder also drops deleteOnEnd and owner from the previous test; newPair() sets
        // owner again.
        m_recorder = Recorder();
        QVERIFY(m_center.listen(QHostAddress::LocalHost, 0));
    }
    void cleanup() {
        // The pair goes first, while the trace buffer is still attached, so whatever its teardown
        // traces has a valid place to go.
        m_pair.reset();
        m_center.close();
        Trace::setCapture(nullptr);
    }

    void centerLegConnectsLater() {
        newPair(7);
        QCOMPARE(m_pair->status, 0);
        // createStreams() makes the leg object, but it has no open socket until a client is
        // accepted into it.
        QVERIFY(m_pair->aSide && !m_pair->aSide->isOpen());
        m_pair->connectBSide(loopbackCenter(), m_center.serverPort(), 42);
        QCOMPARE(m_pair->sessionID, 42);
        QCOMPARE(m_pair->status, int(CForwardPair::CenterConnecting));
        QCOMPARE(m_pair->bSide->streamMode(), CTcpSockStream::StreamMode::Connecting);
        // The connect does not block: this trace marks an attempt under way, not a failure.
        QVERIFY(m_traces.contains("WSAEWOULDBLOCK  host=center.test, port=" +
                                  QByteArray::number(m_center.serverPort())));
        // The notification needs the event loop, which first runs here; that is why the checks
        // above still see the connecting state.
        QTRY_COMPARE(m_recorder.events, QStringList{"connect 1 7 42 B-SIDE"});
        QCOMPARE(m_pair->status, int(CForwardPair::CenterConnected));
        QVERIFY(m_center.hasPendingConnections());
    }

    // No endpoint: reported from inside the call, with the status that makes the controller
    // answer 0; the listener may destroy the pair right there.
    void centerLegWithoutEndpointFailsAtOnce_data() {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("addressKnown");
        // 65616 would become port 80 if it were cut to 16 bits, so this row shows that the range
        // is checked before any narrowing.
        QTest::newRow("port 65536 + n") << 65536 + 80 << true;
        QTest::newRow("port 0") << 0 << true;
        QTest::newRow("no Center address") << 80 << false;
    }
    void centerLegWithoutEndpointFailsAtOnce() {
        QFETCH(int, port);
        QFETCH(bool, addressKnown);
        newPair(3);
        CenterHost center = loopbackCenter();
        if (!addressKnown)
            center.address = SocketAddress();
        m_pair->connectBSide(center, port, 9);
        // No event loop has run since the call, so a plain comparison proves that the error was
        // reported from inside connectBSide().
        QCOMPARE(m_recorder.events, QStringList{"error 3 9 B-SIDE"});
        QCOMPARE(m_pair->status, int(CForwardPair::CenterConnecting));
        QVERIFY(m_traces.contains("Error:CForwardPair::connectBSide()"));

        newPair(4);
        m_recorder.events.clear();
        m_recorder.deleteOnEnd = true;
        // The pair dies while its own connectBSide() is on the stack, so that method must not
        // touch a member after notifying.
        m_pair->connectBSide(center, port, 10);
        QVERIFY(!m_pair);
    }

    // After startTrans bytes flow both ways, those the Center sent early first; a close by the
    // Center reaches the listener, which destroys the pair inside the notification.
    void relaysUntilOnePeerCloses() {
        LocalListener local;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, local.port());
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(local.waiting, 1);

        newPair(11);
        m_pair->connectBSide(loopbackCenter(), m_center.serverPort(), 12);
        QTRY_VERIFY(m_center.hasPendingConnections());
        std::unique_ptr<QTcpSocket> leg(m_center.nextPendingConnection());
        // Sent before the legs are joined, so these bytes have to wait until startTrans() and must
        // not be lost.
        leg->write("early;");
        QVERIFY(leg->waitForBytesWritten(5000));
        // Gives the A leg its client; startTrans() then has two connected legs to join.
        QVERIFY(local.socket.Accept(*m_pair->aSide));
        m_pair->startTrans();
        QCOMPARE(m_pair->status, int(CForwardPair::Relaying));
        QCOMPARE(m_pair->aSide->pairSocket(), m_pair->bSide.get());
        QCOMPARE(m_pair->bSide->pairSocket(), m_pair->aSide.get());

        client.write("up");
        leg->write("down");
        QCOMPARE(TestNet::readExactly(*leg, 2), QByteArray("up"));
        // Ten bytes are the 6 of "early;" and the 4 of "down", in the order they were sent.
        QCOMPARE(TestNet::readExactly(client, 10), QByteArray("early;down"));

        m_recorder.deleteOnEnd = true;
        leg->disconnectFromHost();
        QTRY_VERIFY(!m_pair);
        // Only the ids and the side are compared, so the end may be reported as a close or as an
        // error.
        QVERIFY(m_recorder.events.last().endsWith("11 12 B-SIDE"));
        // Destroying the pair also ends the connection of the other peer, which did not close
        // anything itself.
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
    }

    void closeStreamsShutsBothLegs() {
        LocalListener local;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, local.port());
        QVERIFY(client.waitForConnected(5000));
        QTRY_COMPARE(local.waiting, 1);
        newPair(1);
        m_pair->connectBSide(loopbackCenter(), m_center.serverPort(), 2);
        QTRY_VERIFY(m_center.hasPendingConnections());
        std::unique_ptr<QTcpSocket> leg(m_center.nextPendingConnection());
        QVERIFY(local.socket.Accept(*m_pair->aSide));
        // Waits for the connect event, so that the same list at the end proves that neither
        // closeStreams() nor the later connectBSide() notified the listener.
        QTRY_COMPARE(m_recorder.events, QStringList{"connect 1 1 2 B-SIDE"});

        m_pair->closeStreams();
        QVERIFY(!m_pair->aSide && !m_pair->bSide);
        m_pair->closeStreams(); // nothing left to close
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(leg->state(), QAbstractSocket::UnconnectedState);
        m_pair->connectBSide(loopbackCenter(), m_center.serverPort(), 5); // no leg: only stores
        QCOMPARE(m_pair->sessionID, 5);
        QCOMPARE(m_recorder.events, QStringList{"connect 1 1 2 B-SIDE"});
    }
};

QTEST_GUILESS_MAIN(TestForwardPair)
#include "tst_forwardpair.moc"
