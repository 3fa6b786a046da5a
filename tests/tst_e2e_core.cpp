// The real wharfkeepd process against a scripted Center: start-up traces, registration bytes,
// probes and echoes, refusal, garbage, and an orderly exit on SIGTERM with its settings saved.
#include "control/ControlMessageCodec.h"
#include "control/ControlMessageType.h"
#include "support/DaemonProcess.h"
#include "support/ScriptedCenter.h"

#include <QTest>

#include <cstring>

class TestE2eCore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startupTracesInOrder();
    void registersAnswersAndExitsInOrder();
    void badAnswerEndsConnectionNotTheAgent_data();
    void badAnswerEndsConnectionNotTheAgent();
    void helpAndVersion();
};

void TestE2eCore::startupTracesInOrder() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    QVERIFY(agent.start({QStringLiteral("x"), QStringLiteral("-D119"), QStringLiteral("-D119")}));
    QVERIFY(agent.waitForOutput("CurrentDir="));
    QCOMPARE(agent.stop(), 0);
    const QByteArray out = agent.output();
    const QList<QByteArray> expected = {
        "DEBUGMODE ON\nDEBUGMODE ON\n",
        "********** Start Skerrylink Wharfcall DEBUG MODE  *******\n", "DEBUG_MODE ON\n",
        "PORTABLE VERSION START\n", "CurrentDir=" + agent.directory().toUtf8() + "\n"};
    qsizetype at = 0;
    for (const QByteArray& line : expected) {
        const qsizetype found = out.indexOf(line, at);
        QVERIFY2(found >= at, line.constData());
        at = found + line.size();
    }
}

void TestE2eCore::registersAnswersAndExitsInOrder() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port(), QStringLiteral("ノード-1"));
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    const QByteArray reg = center.nextFrame();
    QCOMPARE(reg.size(), 762);
    QCOMPARE(reg.left(20).toHex(), QByteArray("02000010"
                                              "14000000"
                                              "e6020000"
                                              "00000000"
                                              "01000000"));
    QByteArray name(64, '\0');
    const QString node = QStringLiteral("ノード-1");
    memcpy(name.data(), node.utf16(), size_t(node.size()) * 2); // little-endian host
    QCOMPARE(reg.mid(20, 64), name);
    QCOMPARE(reg.mid(84, 4).toHex(), QByteArray("02000000"));
    center.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
                ControlMessageCodec::build(ProbeMsg{}));
    const QByteArray answer = center.nextFrame();
    QCOMPARE(answer.toHex(), QByteArray("0200001014000000000000000100000003000000"));
    EchoMsg echo;
    echo.body = QByteArray("\x01\x02\x03 hello \xff", 11);
    center.send(ControlMessageCodec::build(echo));
    const QByteArray reply = center.nextFrame();
    QCOMPARE(reply.size(), 31);
    QCOMPARE(reply.mid(20), echo.body);
    QCOMPARE(ControlFrameView(reply).sequence(), 2u);
    QCOMPARE(ControlFrameView(reply).type(), quint32(EchoReply));

    QCOMPARE(agent.stop(), 0);
    QVERIFY(agent.output().contains("END CONNECTSERVICEMANAGER"));
    const QByteArray ini = agent.readFile(QStringLiteral("SkerlinClient.ini"));
    QVERIFY(ini.contains("PORT=" + QByteArray::number(center.port())));
    QVERIFY(ini.contains("NODENAME=" + QStringLiteral("ノード-1").toUtf8()));
}

void TestE2eCore::badAnswerEndsConnectionNotTheAgent_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("trace");
    QTest::newRow("node name refused") << ControlMessageCodec::build(NodeRegisterResultMsg{0})
                                       << QByteArray("CControlConManager::endConnect()");
    QTest::newRow("garbage") << QByteArray(64, '\xee')
                             << QByteArray("Error:CTcpControlStream::OnReceive() malformed frame");
}

void TestE2eCore::badAnswerEndsConnectionNotTheAgent() {
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, trace);
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent());
    QVERIFY(!center.nextFrame().isEmpty());
    center.send(answer);
    QVERIFY(center.waitForAgentClosed());
    QVERIFY(agent.waitForOutput(trace));
    QVERIFY(agent.running());
    QCOMPARE(agent.stop(), 0);
}

void TestE2eCore::helpAndVersion() {
    DaemonProcess agent;
    QVERIFY(agent.start({QStringLiteral("--version")}));
    QCOMPARE(agent.waitForExit(), 0);
    QVERIFY(agent.output().startsWith("wharfkeepd 1.1.3.125"));
    DaemonProcess help;
    QVERIFY(help.start({QStringLiteral("--help")}));
    QCOMPARE(help.waitForExit(), 0);
    QVERIFY(help.output().contains("Usage: wharfkeepd"));
}

QTEST_GUILESS_MAIN(TestE2eCore)
#include "tst_e2e_core.moc"
