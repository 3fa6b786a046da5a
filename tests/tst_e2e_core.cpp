// The real wharfkeepd process against a scripted Center: start-up traces, registration bytes,
// probes and echoes, refusal, garbage, and an orderly exit on SIGTERM with its settings saved.
#include "connectservice/CConnectServiceManager.h"
#include "control/ClientSettings.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

// Runs the built agent as a child process and judges it from outside: by the frames a scripted
// Center receives, the text on its output streams, its exit status and the settings files it
// leaves. The tests share no fixture but make their own Center and agent as locals, so the slots
// do not depend on their order. Typically a test writes a settings file with the Center's port,
// starts the agent, waits for the connection, reads the registration frame, and ends with stop().
// Files, limits and environment must be set before start(), and output is checked after a wait or
// the exit because the agent runs concurrently.
class TestE2eCore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startupTracesInOrder();
    void registersAnswersAndExitsInOrder();
    // Qt Test pairs a slot ending in _data with the slot of the same name and runs the test once
    // for each row, so the two names must change together.
    void badAnswerEndsConnectionNotTheAgent_data();
    void badAnswerEndsConnectionNotTheAgent();
    void helpAndVersion();
    void badCommandLineIsRefused_data();
    void badCommandLineIsRefused();
    void settingsDirectoryNamedOrFromSystemd_data();
    void settingsDirectoryNamedOrFromSystemd();
    void windowsFileLoadsFromTheNamedDirectory();
    void unusableSettingsDirectoryEndsStartup();
    void statusLinesOnStandardErrorWithoutDebug();
    void closedTraceOutputKeepsTheAgentRunning();
    void unsavedSettingsGiveExitStatusOne();
    void portThatIsNoPortStopsTheStart_data();
    void portThatIsNoPortStopsTheStart();
    void unknownKeysAreToleratedWithOneWarning();
};

void TestE2eCore::startupTracesInOrder() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    // The switch is given twice on purpose: the first expected text below holds the "DEBUGMODE ON"
    // line two times, one for each occurrence.
    QVERIFY(agent.start({QStringLiteral("-D119"), QStringLiteral("-D119")}));
    QVERIFY(agent.waitForOutput("CurrentDir="));
    QCOMPARE(agent.stop(), 0);
    const QByteArray out = agent.output();
    const QList<QByteArray> expected = {
        "DEBUGMODE ON\nDEBUGMODE ON\n",
        "********** Start Skerrylink Wharfcall DEBUG MODE  *******\n", "DEBUG_MODE ON\n",
        "PORTABLE VERSION START\n", "CurrentDir=" + agent.directory().toUtf8() + "\n"};
    // Position just behind the last match. Searching from here checks the order as well as the
    // presence of the texts, while other output may stand between them.
    qsizetype at = 0;
    for (const QByteArray& line : expected) {
        const qsizetype found = out.indexOf(line, at);
        // A missing text gives -1, which is below any value of at, so this one check covers both
        // absent and out-of-order lines.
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
    // 762 bytes are the 20-byte header and a payload of 742.
    QCOMPARE(reg.size(), 762);
    // Five little-endian 32-bit words. The second, 0x14, is the header size of 20, the third,
    // 0x2e6, is the payload size of 742, the fourth is the sequence number, which starts at 0, and
    // the fifth is the message type.
    QCOMPARE(reg.left(20).toHex(), QByteArray("02000010"
                                              "14000000"
                                              "e6020000"
                                              "00000000"
                                              "01000000"));
    // The name field has a fixed 64 bytes, room for 32 UTF-16 units, and must be zero behind the
    // text. The five units of this name fill 10 bytes, so 54 zero bytes follow, and stale memory
    // in the field would fail the comparison.
    QByteArray name(64, '\0');
    const QString node = QStringLiteral("ノード-1");
    memcpy(name.data(), node.utf16(), size_t(node.size()) * 2); // little-endian host
    QCOMPARE(reg.mid(20, 64), name);
    QCOMPARE(reg.mid(84, 4).toHex(), QByteArray("02000000"));
    // Both frames go out in one send, so the agent has to split them itself. The registration
    // result draws no reply: the next frame to arrive is already the answer to the probe.
    center.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
                ControlMessageCodec::build(ProbeMsg{}));
    const QByteArray answer = center.nextFrame();
    // A bare header: payload size 0, sequence 1 and type 3. The sequence number goes up by one
    // with each frame the agent sends, so the echo reply further down carries 2.
    QCOMPARE(answer.toHex(), QByteArray("0200001014000000000000000100000003000000"));
    EchoMsg echo;
    // The body mixes control bytes, text and 0xff to show that the agent returns it as raw bytes.
    // With its 11 bytes the reply is 20 + 11 = 31 long.
    echo.body = QByteArray("\x01\x02\x03 hello \xff", 11);
    center.send(ControlMessageCodec::build(echo));
    const QByteArray reply = center.nextFrame();
    QCOMPARE(reply.size(), 31);
    QCOMPARE(reply.mid(20), echo.body);
    QCOMPARE(ControlFrameView(reply).sequence(), 2u);
    QCOMPARE(ControlFrameView(reply).type(), quint32(EchoReply));

    // The files are read only after the exit, because the agent saves its settings while shutting
    // down.
    QCOMPARE(agent.stop(), 0);
    QVERIFY(agent.output().contains("END CONNECTSERVICEMANAGER"));
    const QByteArray ini = agent.readFile(QLatin1String(ClientSettings::kFileName));
    QVERIFY(ini.contains("PORT=" + QByteArray::number(center.port())));
    QVERIFY(ini.contains("NODENAME=" + QStringLiteral("ノード-1").toUtf8()));
}

void TestE2eCore::badAnswerEndsConnectionNotTheAgent_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("trace");
    QTest::newRow("node name refused") << ControlMessageCodec::build(NodeRegisterResultMsg{0})
                                       << QByteArray("CControlConManager::endConnect()");
    // 64 bytes are more than a 20-byte header, so the agent has a whole header to reject and is
    // not left waiting for more input.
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
    // The registration frame is taken first, so that what follows reaches the agent as the answer
    // to it.
    QVERIFY(!center.nextFrame().isEmpty());
    center.send(answer);
    // The Center does not close here; the agent itself must drop the connection. The checks after
    // it show that only the connection ended and that a later stop still gives status 0.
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

void TestE2eCore::badCommandLineIsRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("-D119"), QStringLiteral("-x")}
                                    << QByteArray("-x: unknown option");
    QTest::newRow("stray argument")
        << QStringList{QStringLiteral("x")} << QByteArray("x: unknown argument");
    QTest::newRow("--dir without value")
        << QStringList{QStringLiteral("--dir")} << QByteArray("--dir: needs a value");
    QTest::newRow("wrong case of the switch")
        << QStringList{QStringLiteral("-d119")} << QByteArray("-d119: unknown option");
    // An error earlier on the line wins over a later --help, which would otherwise end with status
    // 0.
    QTest::newRow("unknown before --help")
        << QStringList{QStringLiteral("--bogus"), QStringLiteral("--help")}
        << QByteArray("--bogus: unknown option");
}

void TestE2eCore::badCommandLineIsRefused() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    DaemonProcess agent;
    QVERIFY(agent.start(arguments));
    QCOMPARE(agent.waitForExit(), 2);
    QVERIFY2(agent.errorOutput().contains("wharfkeepd: " + message), agent.errorOutput());
    QVERIFY(agent.errorOutput().contains("Usage: wharfkeepd"));
    // Standard output stays empty even in the row that starts with -D119, so no trace may be
    // written before the whole command line has been accepted.
    QVERIFY(agent.output().isEmpty());
    // A refused start must not leave a settings file behind either.
    QVERIFY(agent.readFile(QLatin1String(ClientSettings::kFileName)).isEmpty());
}

void TestE2eCore::settingsDirectoryNamedOrFromSystemd_data() {
    QTest::addColumn<bool>("byOption");
    QTest::newRow("--dir") << true;
    // systemd passes a unit's state directory to the service in this environment variable.
    QTest::newRow("STATE_DIRECTORY") << false;
}

// The executable's own directory is writable, yet the named directory wins, is made if
// missing, holds every file written at exit, and is the one "CurrentDir=" names.
void TestE2eCore::settingsDirectoryNamedOrFromSystemd() {
    QFETCH(bool, byOption);
    // Declared before the agent, so it is removed after the agent object is gone, even when a
    // failed check returns early.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Neither "state" nor the directory below it exists yet, so the agent has to create the parent
    // as well.
    const QString dir = root.filePath(QStringLiteral("state/wharfkeepd"));
    DaemonProcess agent;
    QStringList arguments{QStringLiteral("-D119")};
    if (byOption)
        arguments << QStringLiteral("--dir") << dir;
    else
        agent.setEnvironmentVariable(QStringLiteral("STATE_DIRECTORY"), dir);
    QVERIFY(agent.start(arguments));
    QVERIFY(agent.waitForOutput("CurrentDir=" + dir.toUtf8() + "\n"));
    QCOMPARE(agent.stop(), 0);
    // The names users and their scripts know, spelled out here rather than taken from the
    // constants, so that a changed constant cannot pass unnoticed.
    for (const char* name : {"SkerlinClient.ini", "PublicService.ini", "ConnectService.ini"}) {
        QVERIFY2(QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(name)), name);
        // readFile() looks in the agent's own directory, not in the named one, so an empty result
        // here means that nothing was saved in the wrong place.
        QVERIFY2(agent.readFile(QLatin1String(name)).isEmpty(), name);
    }
}

void TestE2eCore::windowsFileLoadsFromTheNamedDirectory() {
    ScriptedCenter center;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString text =
        QStringLiteral("[SYSTEM]\r\nNODENAME=窓-node\r\nHOSTNAME=127.0.0.1\r\nPORT=") +
        QString::number(center.port()) + QStringLiteral("\r\n");
    // The byte order mark of UTF-16 little-endian, which tells the reader how to decode the rest.
    QByteArray utf16("\xFF\xFE");
    // Writes the low byte first whatever the byte order of the host: "N", U+004E, becomes 4E 00.
    for (const QChar ch : text) {
        utf16 += char(ch.unicode() & 0xff);
        utf16 += char(ch.unicode() >> 8);
    }
    QFile file(dir.filePath(QLatin1String(ClientSettings::kFileName)));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(utf16);
    file.close();

    DaemonProcess agent;
    // The joined form --dir=PATH; the form with the value as a separate argument is used in
    // settingsDirectoryNamedOrFromSystemd().
    QVERIFY(agent.start({QStringLiteral("--dir=") + dir.path()}));
    QVERIFY(center.waitForAgent());
    const QByteArray reg = center.nextFrame();
    const QString node = QStringLiteral("窓-node");
    // The name has 6 UTF-16 units, so 12 bytes are compared, starting right behind the 20-byte
    // header.
    QCOMPARE(reg.mid(20, node.size() * 2),
             QByteArray(reinterpret_cast<const char*>(node.utf16()), node.size() * 2));
    QCOMPARE(agent.stop(), 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The mark must still be there after the exit: the agent may not turn the user's UTF-16 file
    // into another encoding.
    QVERIFY(file.readAll().startsWith("\xFF\xFE"));
}

void TestE2eCore::unusableSettingsDirectoryEndsStartup() {
    DaemonProcess agent;
    // A regular file in place of the directory fails for every user, whereas missing write
    // permission would not stop root.
    agent.writeFile(QStringLiteral("plain"), "not a directory");
    QVERIFY(agent.start({QStringLiteral("--dir"), agent.directory() + QStringLiteral("/plain")}));
    QCOMPARE(agent.waitForExit(), 2);
    QVERIFY2(agent.errorOutput().contains("wharfkeepd: settings directory: "), agent.errorOutput());
}

// Without "-D119" standard output stays silent, but each status text is one line on standard
// error: timestamp, text, the Center and the reason in words.
void TestE2eCore::statusLinesOnStandardErrorWithoutDebug() {
    const quint16 closedPort = TestNet::freePort();
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(closedPort);
    // The explicit empty list leaves out -D119, which the silence of standard output depends on.
    QVERIFY(agent.start({}));
    const QString stamp =
        QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)");
    // Without the multiline option ^ matches only at the very start of the text, hence the
    // alternative with a newline. Each arg() call fills the lowest-numbered marker left: the
    // stamp, then the port, then the system's text for a refused connection.
    const QRegularExpression refused(QStringLiteral("(^|\\n)%1 wharfkeepd: Centerと切断しました "
                                                    "\\(Center 127\\.0\\.0\\.1:%2: %3\\)\\n")
                                         .arg(stamp)
                                         .arg(closedPort)
                                         .arg(QString::fromLocal8Bit(strerror(ECONNREFUSED))));
    QVERIFY2(QTest::qWaitFor(
                 [&] { return refused.match(QString::fromUtf8(agent.errorOutput())).hasMatch(); },
                 10000),
             agent.errorOutput());
    QCOMPARE(agent.stop(), 0);
    QVERIFY(agent.output().isEmpty());

    // Connected, then closed by the Center.
    DaemonProcess second;
    // A new process starts with empty error output, so no line from the refused attempts can
    // satisfy the checks below.
    second.writeClientIni(center.port());
    QVERIFY(second.start({}));
    QVERIFY(center.waitForAgent());
    const QByteArray connected =
        "wharfkeepd: Centerに接続しました (Center 127.0.0.1:" + QByteArray::number(center.port()) +
        ")\n";
    QVERIFY(QTest::qWaitFor([&] { return second.errorOutput().contains(connected); }, 10000));
    QVERIFY(!center.nextFrame().isEmpty()); // read, so that the close is not a reset
    center.closeAgent();
    const QByteArray closed =
        "wharfkeepd: Centerと切断しました (Center 127.0.0.1:" + QByteArray::number(center.port()) +
        ": connection closed by the Center)\n";
    QVERIFY2(QTest::qWaitFor([&] { return second.errorOutput().contains(closed); }, 10000),
             second.errorOutput());
    QCOMPARE(second.stop(), 0);
    QVERIFY(second.output().isEmpty());
}

// `wharfkeepd -D119 | head -1`: once the reader of the traces has gone, tracing stops and the
// agent goes on, answers its Center, and still ends in order with its settings saved.
void TestE2eCore::closedTraceOutputKeepsTheAgentRunning() {
    ScriptedCenter center;
    DaemonProcess agent;
    agent.writeClientIni(center.port());
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process, so
    // the agent has to survive its very first trace line.
    agent.closeOutputBeforeStart();
    QVERIFY(agent.start());
    QVERIFY(center.waitForAgent()); // every step so far wrote trace lines into the closed pipe
    QVERIFY(!center.nextFrame().isEmpty());
    center.send(ControlMessageCodec::build(NodeRegisterResultMsg{1}) +
                ControlMessageCodec::build(ProbeMsg{}));
    const QByteArray answer = center.nextFrame();
    // An answered probe shows that the agent still reads and writes its control connection, which
    // running() alone would not prove.
    QCOMPARE(ControlFrameView(answer).type(), quint32(ProbeAnswer));
    QVERIFY(agent.running());
    QCOMPARE(agent.stop(), 0);
    QVERIFY(agent.readFile(QLatin1String(ClientSettings::kFileName))
                .contains("PORT=" + QByteArray::number(center.port())));
    QVERIFY(agent.readFile(QLatin1String(CPublicServiceManager::kFileName)).contains("COUNT=0"));
}

// A settings file that cannot be written makes the exit status 1, with one line saying which;
// the other files are still saved. All three are missing, so each is written at exit; files are
// limited to 32 bytes, which the two service files fit in and SkerlinClient.ini does not. (A
// file the agent did not change is not written at all, so it cannot fail.)
void TestE2eCore::unsavedSettingsGiveExitStatusOne() {
    DaemonProcess agent;
    agent.setFileSizeLimit(32);
    QVERIFY(agent.start());
    // Stopping earlier could end the agent before it has settled on its settings directory.
    QVERIFY(agent.waitForOutput("CurrentDir="));
    QCOMPARE(agent.stop(), 1);
    const QByteArray err = agent.errorOutput();
    // Two messages are expected: this summary, which names the file, and the one below from the
    // failed write itself.
    QVERIFY2(err.contains("wharfkeepd: settings not saved: SkerlinClient.ini\n"), err.constData());
    QVERIFY2(err.contains("Error: ProfileFile::writeString() path="), err.constData());
    // These 17 bytes are the complete file, well within the limit of 32.
    QCOMPARE(agent.readFile(QLatin1String(CConnectServiceManager::kFileName)),
             QByteArray("[SYSTEM]\nCOUNT=0\n"));
    QCOMPARE(agent.readFile(QLatin1String(CPublicServiceManager::kFileName)),
             QByteArray("[SYSTEM]\nCOUNT=0\n"));
    // The failed save must leave no file at all, not one cut off at 32 bytes that the next start
    // would read.
    QVERIFY(!QFile::exists(agent.directory() + QLatin1Char('/') +
                           QLatin1String(ClientSettings::kFileName)));
}

// PORT=99999 must not become a connection to port 34463, nor PORT=abc one to port 0: the agent
// stops before it connects anywhere, naming the file, the key and the value.
void TestE2eCore::portThatIsNoPortStopsTheStart_data() {
    QTest::addColumn<QByteArray>("port");
    // Cases around the range 1-65535: 65536 is the first number too large and would wrap to 0 in
    // 16 bits, -1 would wrap to 65535, 8080x starts like a valid number, and the last row has the
    // key with nothing after it.
    for (const char* port : {"99999", "65536", "abc", "-1", "0", "8080x", ""})
        QTest::newRow(port) << QByteArray(port);
}

void TestE2eCore::portThatIsNoPortStopsTheStart() {
    QFETCH(QByteArray, port);
    DaemonProcess agent;
    agent.writeFile(QLatin1String(ClientSettings::kFileName),
                    "[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" + port + "\n");
    QVERIFY(agent.start({}));
    QCOMPARE(agent.waitForExit(), 2);
    // The value is quoted in the message, so that the empty one still shows, as PORT="".
    const QByteArray expected = "wharfkeepd: " + QFile::encodeName(agent.directory()) +
                                "/SkerlinClient.ini: PORT=\"" + port +
                                "\": not a port number (1-65535)\n";
    QVERIFY2(agent.errorOutput().contains(expected), agent.errorOutput().constData());
}

// A file the Windows agent wrote may hold keys this agent does not know: they are read past,
// with one warning line naming them (a misspelled NODENAME is otherwise silently the host name).
void TestE2eCore::unknownKeysAreToleratedWithOneWarning() {
    ScriptedCenter center;
    DaemonProcess agent;
    // Only stray keys in a known section are reported. X in [OTHER] is missing from the expected
    // line, as is Y in [SERVICEX] for the other file.
    agent.writeFile(QLatin1String(ClientSettings::kFileName),
                    "[SYSTEM]\nNODNAME=typo\nHOSTNAME=127.0.0.1\nPORT=" +
                        QByteArray::number(center.port()) + "\nSKIN=blue\n[OTHER]\nX=1\n");
    agent.writeFile(QLatin1String(CPublicServiceManager::kFileName),
                    "[SYSTEM]\nCOUNT=1\nVERSION=2\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n"
                    "PROT=1\n[SERVICEX]\nY=1\n");
    QVERIFY(agent.start({}));
    // The connection shows that HOSTNAME and PORT were still taken from the file, although they
    // stand between unknown keys.
    QVERIFY(center.waitForAgent());
    QVERIFY(!center.nextFrame().isEmpty());
    QCOMPARE(agent.stop(), 0);
    const QByteArray err = agent.errorOutput();
    // One line for each of the two files, however many unknown keys it holds.
    QCOMPARE(err.count("unknown keys"), 2);
    // The keys are listed as section/key and not in file order: SERVICE0/PROT comes before
    // SYSTEM/VERSION, although VERSION stands first in the file.
    QVERIFY2(err.contains("/PublicService.ini: unknown keys ignored: SERVICE0/PROT, "
                          "SYSTEM/VERSION\n"),
             err.constData());
    QVERIFY2(
        err.contains("/SkerlinClient.ini: unknown keys ignored: SYSTEM/NODNAME, SYSTEM/SKIN\n"),
        err.constData());
}

// Creates a QCoreApplication, which is enough for the event loop behind the waits, so the tests
// run without a display.
QTEST_GUILESS_MAIN(TestE2eCore)
#include "tst_e2e_core.moc"
