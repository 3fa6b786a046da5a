// The Center in-process with TLS: a node over TLS that sends a burst of requests and stops
// reading is held back within the bounds every node has (its frames are no longer read above
// NodeConnection::kReadPauseBytes waiting, it is not dropped), and once it reads again every
// answer arrives.
#include "center/CenterLog.h"
#include "center/CenterServer.h"
#include "center/CenterSettings.h"
#include "center/NodeConnection.h"
#include "platform/net/CertificateMaker.h"
#include "platform/net/TlsContext.h"
#include "platform/net/TlsSocket.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Certificates are made once for the whole run and shared through m_tls on the server side and
// m_client on the node side. The test starts a CenterServer on loopback, registers one TlsNode and
// queues a large burst of requests with reading paused. Progress on both sides depends on the
// event loop, which runs inside the QTRY waits: there OnSend pushes out the rest of the burst and
// OnReceive splits the answers into frames. The order matters: connect, register, pause, send,
// check the bounds, then resume and count.
constexpr int kWaitMs = 20000;

// A node speaking TLS through our own socket: frames out as the socket takes them, frames in
// counted by type.
class TlsNode : public TlsSocket {
public:
    // Bytes already sent are not removed, so written is an offset into this buffer and equality
    // with its size means everything has gone out.
    QByteArray outgoing;
    qsizetype written = 0;
    bool blocked = false;
    QByteArray inbox;
    QHash<quint32, int> received; // frames by type
    QList<QByteArray> registerResults;
    // Stays -1 until OnConnect reports, so a wait for 0 cannot mistake "not yet connected" for
    // success.
    int connectError = -1;

    // New bytes go behind any still unsent ones and pump() resumes at written, so frames leave
    // whole and in order.
    void send(const QByteArray& frame) {
        outgoing += frame;
        pump();
    }
    void pump() {
        while (written < outgoing.size()) {
            const qint64 n = Send(outgoing.constData() + written, outgoing.size() - written);
            // The socket takes no more for now; the rest stays in outgoing until OnSend calls
            // pump() again.
            if (n <= 0) {
                blocked = n < 0 && isWouldBlock(lastError());
                return;
            }
            written += n;
        }
        blocked = false;
    }

protected:
    void OnConnect(int error) override { connectError = error; }
    void OnSend(int) override { pump(); }
    void OnReceive(int) override {
        char buffer[65536];
        const qint64 n = Receive(buffer, sizeof buffer);
        if (n <= 0)
            return;
        inbox.append(buffer, n);
        // One read can end in the middle of a frame or hold several, so complete frames are cut
        // off the front and a remainder waits for the next read.
        while (inbox.size() >= kControlHeaderLength) {
            const quint32 length = ControlFrameView(inbox).frameLength();
            // A length shorter than the header would cut too little from the inbox, and 0 would
            // loop for good, so parsing stops there as it does for an incomplete frame.
            if (length < quint32(kControlHeaderLength) || quint32(inbox.size()) < length)
                return;
            const QByteArray frame = inbox.left(length);
            inbox.remove(0, length);
            const quint32 type = ControlFrameView(frame).type();
            ++received[type];
            if (type == NodeRegisterResult)
                registerResults.append(frame);
        }
    }
};

} // namespace

class TestCenterTls : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    CenterSettings::Tls m_tls;
    TlsContext m_client;
    QByteArray m_log;

    QString path(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // The CA pair has to exist first, because the Center's and the node's certificates are
        // both made from it.
        const CertificateMaker::Pair ca{path("ca.crt"), path("ca.key")};
        const CertificateMaker::Pair center{path("center.crt"), path("center.key")};
        const CertificateMaker::Pair node{path("node.crt"), path("node.key")};
        QCOMPARE(CertificateMaker::makeCa(ca, QStringLiteral("test CA"), {}), QString());
        QCOMPARE(CertificateMaker::makeServer(ca, center, QStringLiteral("127.0.0.1"),
                                              {QStringLiteral("127.0.0.1")}, {}),
                 QString());
        QCOMPARE(CertificateMaker::makeNode(ca, node, QStringLiteral("req"), {}), QString());
        m_tls.certificate = center.certificate;
        m_tls.key = center.key;
        m_tls.ca = ca.certificate;
        m_tls.plain = false;
        QCOMPARE(m_client.load(TlsContext::Role::Client,
                               {node.certificate, node.key, ca.certificate, QString()}),
                 QString());
        CenterLog::setCapture(&m_log);
    }
    // The log writes into a member of this object, so the capture is taken off before the object
    // goes.
    void cleanupTestCase() { CenterLog::setCapture(nullptr); }

    void nodeThatStopsReadingIsHeldWithinBounds() {
        CenterSettings settings;
        // Port 0 lets the system choose a free one; center.port() gives the real number for the
        // connect below.
        settings.port = 0;
        settings.bind = QStringLiteral("127.0.0.1");
        settings.tls = m_tls;
        CenterServer center(settings);
        QString error;
        QVERIFY2(center.start(&error), qPrintable(error));

        TlsNode node;
        node.setClient(m_client, QStringLiteral("127.0.0.1"));
        // Connect() does not finish at once; the outcome arrives through OnConnect while the next
        // line waits.
        QVERIFY(!node.Connect(SocketAddress::loopbackV4(center.port())));
        QTRY_COMPARE_WITH_TIMEOUT(node.connectError, 0, kWaitMs);
        NodeRegisterMsg hello;
        hello.nodeName = QStringLiteral("req");
        node.send(ControlMessageCodec::build(hello));
        QTRY_COMPARE_WITH_TIMEOUT(node.registerResults.size(), 1, kWaitMs);
        QCOMPARE(ControlMessageCodec::parseNodeRegisterResult(
                     ControlFrameView(node.registerResults.first()))
                     .result,
                 1);
        QCOMPARE(center.registeredNodes().size(), 1);
        QVERIFY(center.registeredNodes().first()->tls);

        // Requests for a node that is not there, each answered at once, while the node reads
        // nothing: far more answers than the bounds let wait.
        node.pauseRead();
        const int requests = 100000;
        QByteArray burst;
        for (int i = 1; i <= requests; ++i) {
            ConnectSessionRequestMsg request;
            request.nodeName = QStringLiteral("req");
            request.requestId = i;
            request.entryNodeName = QStringLiteral("nobody");
            request.entryServiceName = QStringLiteral("web");
            burst += ControlMessageCodec::build(request);
        }
        // This returns with only what the socket took at once; the remainder of the burst leaves
        // during the waits below.
        node.send(burst);
        // Borrowed from the server, so it is good only while this node stays registered.
        const NodeConnection* held = center.registeredNodes().first();
        QTRY_VERIFY_WITH_TIMEOUT(held->readHeld(), kWaitMs);
        QVERIFY(held->waitingBytes() <= NodeConnection::kMaxWaitingBytes);
        QCOMPARE(center.registeredCount(), 1);

        node.resumeRead();
        // Exactly one answer per request is expected; 100000 of them over TLS get two minutes
        // instead of kWaitMs.
        QTRY_COMPARE_WITH_TIMEOUT(node.received.value(ConnectSessionResult), requests, 120000);
        // The whole burst got out, so holding the node's frames back delayed them without losing
        // the connection.
        QCOMPARE(node.written, node.outgoing.size());
        QCOMPARE(center.registeredCount(), 1);
        QVERIFY(!m_log.contains("too slow"));
        center.stop();
    }
};

QTEST_GUILESS_MAIN(TestCenterTls)
#include "tst_centertls.moc"
