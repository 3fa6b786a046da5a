// A Center that vanishes while bytes are on their way to it: the real wharfkeepd in a private
// network namespace whose packet filter drops everything the Center sends (acknowledgements
// included) once a control frame and relayed bytes are in flight. Both the control connection
// and the relay leg must end within the agent's user time-out (about 90 s), not after the
// kernel's quarter of an hour of retransmissions. Skipped where namespaces or nft are missing.
//
// Long but bounded: the real time-out runs out once (about 90 s), for both connections at the
// same time.
#include "connectservice/CConnectServiceManager.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace {

// The user time-out (90 s) plus room for a loaded machine.
constexpr int kEndWithinMs = 150000;

QString g_noNamespace; // why the private network could not be made; empty when it was

bool writeProcFile(const char* path, const QByteArray& text) {
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Moves this process (still single-threaded) into its own network namespace, through a user
// namespace where plain root is not at hand. Children started later share it.
QString enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) == 0)
        return QString();
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWUSER | CLONE_NEWNET): %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1"))
        return QStringLiteral("cannot map the user into the new user namespace");
    return QString();
}

// Runs a network tool of the namespace; empty on success, else what went wrong.
QString run(const QString& tool, const QStringList& arguments) {
    QString path = QStandardPaths::findExecutable(tool);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(tool, {"/usr/sbin", "/sbin"});
    if (path.isEmpty())
        return tool + QStringLiteral(" is not installed");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(path, arguments);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return tool + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
               QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    return QString();
}

quint32 typeOf(const QByteArray& frame) {
    return ControlFrameView(frame).type();
}
qint32 resultOf(const QByteArray& frame) {
    return ControlFrameView(frame).int32At(24);
}

const QString kNode = QStringLiteral("far-node");
const QString kService = QStringLiteral("svc");

} // namespace

class TestFaultDeadCenter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (!g_noNamespace.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no private network namespace here (") + g_noNamespace +
                             QStringLiteral("); the dead-Center test needs one")));
        const QString lo = run(QStringLiteral("ip"), {"link", "set", "lo", "up"});
        if (!lo.isEmpty())
            QSKIP(qPrintable(QStringLiteral("cannot bring up loopback in the namespace: ") + lo));
        const QString nft = run(QStringLiteral("nft"), {"add", "table", "inet", "wkfault"});
        if (!nft.isEmpty())
            QSKIP(qPrintable(QStringLiteral("no packet filter in the namespace: ") + nft));
    }

    void silentCenterEndsControlAndRelayWithinTimeout();
};

void TestFaultDeadCenter::silentCenterEndsControlAndRelayWithinTimeout() {
    ScriptedCenter center;
    DaemonProcess agent;
    LoopbackListener service;
    QTcpServer relay;
    QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
    const quint16 connectPort = TestNet::freePort();
    agent.writeClientIni(center.port());
    agent.writeFile(CPublicServiceManager::kFileName,
                    "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=" +
                        QByteArray::number(service.port()) + "\n");
    agent.writeFile(CConnectServiceManager::kFileName,
                    "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=" + kNode.toUtf8() + "\nSERVICENAME=" +
                        kService.toUtf8() + "\nPORT=" + QByteArray::number(connectPort) + "\n");
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    QCOMPARE(typeOf(center.nextFrame()), quint32(NodeRegister));
    center.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
                ScriptedCenter::serviceList({{kNode, kService}}));
    QVERIFY(agent.waitForOutput(
        "CTcpRepeater::start()-Listen() OK! Port=" + QByteArray::number(connectPort) + "\n"));

    // A public session, relaying.
    center.send(ScriptedCenter::publicSessionRequest(7, QStringLiteral("web"), relay.serverPort()));
    QVERIFY(QTest::qWaitFor([&] { return relay.hasPendingConnections(); }, 5000));
    std::unique_ptr<QTcpSocket> centerLeg(relay.nextPendingConnection());
    QCOMPARE(resultOf(center.nextFrameOfType(PublicRelayResult)), 1);
    center.send(ScriptedCenter::publicLocalOpen(7));
    QTcpSocket* localEnd = service.next();
    QVERIFY(localEnd);
    QCOMPARE(resultOf(center.nextFrameOfType(PublicLocalResult)), 1);
    localEnd->write("hello");
    QCOMPARE(TestNet::readExactly(*centerLeg, 5), QByteArray("hello"));

    // From here on the Center's packets never arrive: no acknowledgement, no reset.
    const QString filter = run(
        QStringLiteral("nft"),
        {"add chain inet wkfault in { type filter hook input priority 0 ; } ; "
         "add rule inet wkfault in tcp sport { " +
         QString::number(center.port()) + ", " + QString::number(relay.serverPort()) + " } drop"});
    QVERIFY2(filter.isEmpty(), qPrintable(filter));

    // Bytes in flight on both connections: a ConnectSessionRequest for a new client, and data
    // relayed towards the Center.
    QElapsedTimer clock;
    clock.start();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, connectPort);
    QVERIFY(client.waitForConnected(5000));
    localEnd->write(QByteArray(16 * 1024, 'x'));
    QVERIFY(localEnd->waitForBytesWritten(5000));

    qint64 controlEndedMs = -1;
    qint64 relayEndedMs = -1;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     if (controlEndedMs < 0 &&
                         agent.output().contains("CControlConManager::notifyOnClose()"))
                         controlEndedMs = clock.elapsed();
                     if (relayEndedMs < 0 && localEnd->state() != QAbstractSocket::ConnectedState)
                         relayEndedMs = clock.elapsed();
                     return controlEndedMs >= 0 && relayEndedMs >= 0;
                 },
                 kEndWithinMs),
             qPrintable(QStringLiteral("still held after %1 ms: control %2, relay leg %3")
                            .arg(clock.elapsed())
                            .arg(controlEndedMs >= 0 ? "ended" : "held")
                            .arg(relayEndedMs >= 0 ? "ended" : "held")));
    qInfo("control connection ended after %lld ms, relay leg after %lld ms", controlEndedMs,
          relayEndedMs);
    QVERIFY(agent.output().contains("CTcpControlStream::OnClose() nErrorCode=110\n"));
    QCOMPARE(agent.stop(), 0);
}

int main(int argc, char** argv) {
    g_noNamespace = enterPrivateNetwork(); // before any thread exists
    QCoreApplication app(argc, argv);
    TestFaultDeadCenter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fault_deadcenter.moc"
