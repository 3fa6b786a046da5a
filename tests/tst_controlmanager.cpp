// The control connection against a scripted Center: registration, probes and echoes,
// sequence numbers, reassembly, malformed and oversized frames, floods, refusals and losses,
// and the settings file.
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/AppLifetime.h"
#include "platform/net/AsyncSocket.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"
#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "support/AgentFixture.h"
#include "support/SilentListener.h"

#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// The agent's manager, or one made on the program directory as it is now.
CControlConManager* manager() {
    // Tests call this anew for each check instead of holding the pointer. They rely on repeated
    // calls giving the same instance until destroyInstance(), because a setPort() through one call
    // has to be seen by the connect that follows.
    return CControlConManager::create();
}
quint32 typeOf(const QByteArray& f) {
    return ControlFrameView(f).type();
}
quint32 sequenceOf(const QByteArray& f) {
    return ControlFrameView(f).sequence();
}

// Writes a header whose declared lengths need not match the bytes that follow, which the codec's
// builders would not produce. The fields are little-endian: mark at 0, header length at 4, body
// length at 8, type at 16. Bytes 12 to 15, the sequence number, stay zero, as does the body of
// actualBody bytes.
QByteArray rawFrame(quint32 headerLength, quint32 bodyLength, quint32 type, int actualBody) {
    QByteArray f(20 + actualBody, '\0');
    qToLittleEndian<quint32>(0x10000002, f.data());
    qToLittleEndian<quint32>(headerLength, f.data() + 4);
    qToLittleEndian<quint32>(bodyLength, f.data() + 8);
    qToLittleEndian<quint32>(type, f.data() + 16);
    return f;
}

// The short host name as the system reports it (hostname -s), at most 15 characters.
QString expectedNodeName() {
    char name[256] = {};
    // One byte less than the array is offered, so the last byte stays zero from the initialiser
    // and ends the string even if the system cuts a long name without terminating it.
    if (gethostname(name, sizeof name - 1) != 0)
        return QString();
    // Cuts at the first dot before limiting the length, so "build-7.example.org" gives "build-7".
    // The limit of 15 counts bytes of the local encoding, not characters.
    QByteArray host(name);
    const qsizetype dot = host.indexOf('.');
    if (dot >= 0)
        host.truncate(dot);
    return QString::fromLocal8Bit(host.left(15));
}

// The body runs 1, 8, 15 and so on, modulo 256. As 7 and 256 share no factor, the pattern repeats
// only after 256 bytes, so a body that lost or shifted a few bytes no longer compares equal.
QByteArray echoFrame(int bodyLength) {
    EchoMsg echo;
    for (int i = 0; i < bodyLength; ++i)
        echo.body.append(char(i * 7 + 1));
    return ControlMessageCodec::build(echo);
}
} // namespace

// Tests with a live connection build an AgentFixture, whose center member plays the Center in the
// same process, and look at the agent from three sides: the frames it sends, the manager's state,
// and the collected messages and traces. The settings tests at the end do without the fixture and
// drive the manager directly on a temporary directory. Qt Test runs the private slots in the order
// declared here, and runs a slot that has a _data partner once per row.
class TestControlManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void registersOnConnect();
    void answersProbeAndEcho();
    void idleConnectionRunsNoPump();
    void framesInOneSegmentKeepOrder();
    void frameInPiecesWaitsForLastByte();
    void refusedNameEndsConnectionBeforeLaterFrames();
    void refusalJustBeforeCloseIsShown();
    void malformedHeaderEndsConnection_data();
    void malformedHeaderEndsConnection();
    void oversizedFrameIsDroppedAndNextHandled();
    void floodOfFramesLosesNothing();
    void largeFramesLeaveWholeThroughAFullSocket();
    void lostConnectionWaitsFullRetryPeriod();
    void refusedConnectReportsAndStaysDown();
    void sequenceRestartsOnNewConnection();
    void heldBackDispatchResumesWhenTheSendQueueHasRoom();
    void localhostGoesThroughTheHostLookup();
    void connectWatchdogEndsAnAttemptThatHangs();
    void attemptOrderTriesTheLastFailedAddressLast_data();
    void attemptOrderTriesTheLastFailedAddressLast();
    void addressTimeoutSharesTheLimit_data();
    void addressTimeoutSharesTheLimit();
    void centerThatNeverAnswersKeepsTheConnection();
    void portSettingReadStrictly_data();
    void portSettingReadStrictly();
    void missingSettingsUseDefaultsAndAreWritten();
};

// Takes the registration frame out through connect() to examine it. Its size is fixed at 762
// bytes, a 20-byte header and a 742-byte body, however few services are registered. It carries
// sequence number 0, which is why the first answer in the other tests is expected to carry 1.
void TestControlManager::registersOnConnect() {
    AgentFixture agent;
    QByteArray reg;
    QVERIFY(agent.connect(&reg));
    QCOMPARE(reg.size(), 762);
    const ControlFrameView view(reg);
    QCOMPARE(view.sequence(), 0u);
    const NodeRegisterMsg msg = ControlMessageCodec::parseNodeRegister(view);
    QCOMPARE(msg.nodeName, QStringLiteral("node-A"));
    QCOMPARE(msg.agentKind, 2);
    QCOMPARE(msg.updateFlag, 0);
    QVERIFY(agent.messages.contains(QStringLiteral("Centerに接続しました")));
}

// connect() has already taken the registration frame, so the next frame read is the answer to the
// probe. The two answers carry 1 and 2: the number counts frames sent on the connection, whatever
// their type.
void TestControlManager::answersProbeAndEcho() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    agent.center.send(ControlMessageCodec::build(ProbeMsg{}));
    const QByteArray answer = agent.center.nextFrame();
    QCOMPARE(answer.size(), 20);
    QCOMPARE(ControlFrameView(answer).type(), quint32(ProbeAnswer));
    QCOMPARE(ControlFrameView(answer).sequence(), 1u);

    const QByteArray echo = echoFrame(100);
    agent.center.send(echo);
    const QByteArray reply = agent.center.nextFrame();
    QCOMPARE(reply.size(), 120);
    QCOMPARE(ControlFrameView(reply).type(), quint32(EchoReply));
    QCOMPARE(ControlFrameView(reply).sequence(), 2u);
    QCOMPARE(reply.mid(20), echo.mid(20));
    // Only the first 12 bytes, the mark and the two lengths, can be compared with the request. The
    // reply has its own sequence number at 12 and its own type at 16.
    QCOMPARE(reply.left(12), echo.left(12));
}

// A connected agent with nothing to send must not tick: the pump stops once the queue is empty
// and stays stopped after an answer has left.
void TestControlManager::idleConnectionRunsNoPump() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    // The registration went through the send queue, so the pump may still be running when
    // connect() returns. The test waits for it to stop before the probe, otherwise the second wait
    // would not show that an answer starts and stops it again.
    QTRY_VERIFY_WITH_TIMEOUT(!manager()->pumpRunning(), 5000);
    agent.center.send(ControlMessageCodec::build(ProbeMsg{}));
    QCOMPARE(typeOf(agent.center.nextFrame()), quint32(ProbeAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(!manager()->pumpRunning(), 5000);
}

void TestControlManager::framesInOneSegmentKeepOrder() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    // The three frames go out in one write, so the agent has to cut them apart by their declared
    // lengths. The echo in the middle has a different type and a 3-byte body, which makes a
    // swapped order or a wrong cut visible in the answers.
    agent.center.send(ControlMessageCodec::build(ProbeMsg{}) + echoFrame(3) +
                      ControlMessageCodec::build(ProbeMsg{}));
    const quint32 expected[] = {ProbeAnswer, EchoReply, ProbeAnswer};
    for (quint32 i = 0; i < 3; ++i) {
        const QByteArray f = agent.center.nextFrame();
        QCOMPARE(ControlFrameView(f).type(), expected[i]);
        QCOMPARE(ControlFrameView(f).sequence(), i + 1);
    }
}

void TestControlManager::frameInPiecesWaitsForLastByte() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    const QByteArray probe = ControlMessageCodec::build(ProbeMsg{});
    // The 20-byte probe is cut at awkward places. The first 7 bytes end inside the header length
    // field, and the next 12 bring the total to 19, one short of a header. Neither piece may cause
    // an answer or an error; byte 19 alone completes the frame.
    agent.center.send(probe.left(7));
    QVERIFY(agent.center.noFrameWithin(200));
    agent.center.send(probe.mid(7, 12));
    QVERIFY(agent.center.noFrameWithin(200));
    agent.center.send(probe.mid(19));
    QCOMPARE(typeOf(agent.center.nextFrame()), quint32(ProbeAnswer));
}

void TestControlManager::refusedNameEndsConnectionBeforeLaterFrames() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    PublicSessionRequestMsg request;
    request.sessionID = 9;
    request.serviceName = QStringLiteral("web");
    request.relayPort = 1;
    // The refusal comes first in one write with a session request and a probe behind it. Handling
    // the refusal has to end the connection and drop the two frames that may already be buffered.
    agent.center.send(ControlMessageCodec::build(NodeRegisterResultMsg{0}) +
                      ControlMessageCodec::build(request) + ControlMessageCodec::build(ProbeMsg{}));
    QVERIFY(agent.center.waitForAgentClosed());
    QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
    QVERIFY(agent.messages.contains(
        QStringLiteral("ノード名称が重複していますノード名称を確認してください.")));
    // An answer to the probe or to the session request would be waiting here. The count is taken
    // after the close was seen, so nothing more can arrive on that connection.
    QCOMPARE(agent.center.pendingFrames(), 0);
}

void TestControlManager::refusalJustBeforeCloseIsShown() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    // The refusal and the end of the connection reach the agent nearly together. The agent has to
    // handle what it received before it acts on the loss, or the user would see a plain disconnect
    // without the reason. The result 5 leads to the same message as the 0 in the test before.
    agent.center.send(ControlMessageCodec::build(NodeRegisterResultMsg{5}));
    agent.center.closeAgent();
    QVERIFY(QTest::qWaitFor(
        [] { return manager()->state() == ControlConnectionState::Disconnected; }, 5000));
    QVERIFY(agent.messages.contains(
        QStringLiteral("ノード名称が重複していますノード名称を確認してください.")));
}

void TestControlManager::malformedHeaderEndsConnection_data() {
    QTest::addColumn<quint32>("headerLength");
    QTest::addColumn<quint32>("bodyLength");
    QTest::newRow("zero") << 0u << 0u;
    // 10 + 9 gives 19, one byte less than the smallest possible frame.
    QTest::newRow("below a header") << 10u << 9u;
    // The minus binds tighter than the stream operator, so the body length is 0x200ED and the
    // total 20 + 0x200ED = 0x20101, one byte above 0x20100.
    QTest::newRow("beyond the window") << 20u << 0x20100u - 19u;
    // In 32 bits 0xFFFFFFFF + 0x30 comes to 47, a plausible length unless the sum is guarded.
    QTest::newRow("sum would wrap") << 0xFFFFFFFFu << 0x30u;
}

void TestControlManager::malformedHeaderEndsConnection() {
    QFETCH(quint32, headerLength);
    QFETCH(quint32, bodyLength);
    AgentFixture agent;
    QVERIFY(agent.connect());
    // 60 bytes are really sent, more than the 47 of the wrapping row, so a wrapped sum would look
    // like a complete frame and the connection would stay up instead of closing.
    agent.center.send(rawFrame(headerLength, bodyLength, Probe, 40));
    QVERIFY(agent.center.waitForAgentClosed());
    QVERIFY(QTest::qWaitFor(
        [] { return manager()->state() == ControlConnectionState::Disconnected; }, 5000));
    QVERIFY(agent.traces.contains("Error:CTcpControlStream::OnReceive() malformed frame"));
    QVERIFY(agent.messages.contains(QStringLiteral("Centerと切断しました")));
    QVERIFY(agent.driver->timerActive()); // it will try again on its timer
}

void TestControlManager::oversizedFrameIsDroppedAndNextHandled() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    // The echo is 0x8100 + 8 = 33032 bytes long, 8 more than the 0x8100 that other tests here send
    // and get answered. It is still well below 0x20100, so its header counts as well formed: the
    // frame is dropped alone, and its length is still used to find the probe behind it.
    agent.center.send(echoFrame(0x8100 - 20 + 8) + ControlMessageCodec::build(ProbeMsg{}));
    // The first frame to come back belongs to the probe, which shows that the dropped echo got no
    // reply.
    const QByteArray f = agent.center.nextFrame();
    QCOMPARE(ControlFrameView(f).type(), quint32(ProbeAnswer));
    QVERIFY(agent.traces.contains("ENQENTRY DATA_SIZE_OVER:size=33032"));
    QCOMPARE(manager()->state(), ControlConnectionState::Connected);
}

// More frames than the receive queue holds arrive before any dispatch: none may be lost.
void TestControlManager::floodOfFramesLosesNothing() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    QByteArray flood;
    // 700 probes of 20 bytes make 14000 bytes, sent in a single write.
    const int count = 700;
    for (int i = 0; i < count; ++i)
        flood += ControlMessageCodec::build(ProbeMsg{});
    agent.center.send(flood);
    for (quint32 i = 1; i <= quint32(count); ++i) {
        const QByteArray f = agent.center.nextFrame(10000);
        QVERIFY2(!f.isEmpty(), qPrintable(QStringLiteral("answer %1 missing").arg(i)));
        // Comparing with a running number catches a lost answer as well as a doubled or reordered
        // one, since each would shift the sequence.
        QCOMPARE(ControlFrameView(f).sequence(), i);
    }
    QCOMPARE(manager()->state(), ControlConnectionState::Connected);
}

// Several MiB queued and pumped in one call, while the Center cannot read: the socket refuses
// frames again and again, the rest leaves from OnSend, and every frame arrives whole, in order
// and stamped once.
void TestControlManager::largeFramesLeaveWholeThroughAFullSocket() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    CTcpControlStream* stream = manager()->stream();
    const int sendBuffer = 4096; // a small kernel buffer: the socket is full after each frame
    QVERIFY(::setsockopt(stream->descriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                         sizeof sendBuffer) == 0);
    // 150 frames of 33024 bytes are 4,953,600 bytes, far more than the shrunken send buffer takes
    // at once.
    const int count = 150;
    const QByteArray echo = echoFrame(0x8100 - 20);
    for (int i = 0; i < count; ++i)
        stream->postFrame(echo);
    // Called once by hand after everything is queued. What the socket does not take now has to
    // leave later as the socket becomes writable, without another call from the test.
    stream->pumpSend();
    for (quint32 i = 1; i <= quint32(count); ++i) {
        const QByteArray frame = agent.center.nextFrame(10000);
        QCOMPARE(frame.size(), echo.size());
        QCOMPARE(ControlFrameView(frame).sequence(), i);
        // Bytes 12 to 15 are left out because the stream stamps the sequence number there. A frame
        // stamped again when its sending is retried would show up as a wrong number in the line
        // above.
        QVERIFY(frame.left(12) == echo.left(12) && frame.mid(16) == echo.mid(16));
    }
    QCOMPARE(manager()->state(), ControlConnectionState::Connected);
}

// The Center sends a burst of large echoes and reads nothing: the answers fill the sockets and
// then the send queue, and the dispatch is held back. Once the Center reads again the queue
// drains from OnSend, and the dispatch resumes from there; the pump, whose period is made
// endless here, cannot be what resumes it.
void TestControlManager::heldBackDispatchResumesWhenTheSendQueueHasRoom() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    // 86,400,000 ms, which still fits an int. It is set after the connection stands and before the
    // burst, so no pump tick falls within the test.
    manager()->setPumpInterval(24 * 3600 * 1000);
    const int sendBuffer = 4096;
    QVERIFY(::setsockopt(manager()->stream()->descriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                         sizeof sendBuffer) == 0);
    agent.center.setReading(false);
    const int count = 260; // more than the send queue holds
    const QByteArray echo = echoFrame(0x8100 - 20);
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += echo;
    agent.center.send(burst);
    // Nothing may arrive while reading is off. The wait also gives the agent half a second to
    // answer until the sockets and the send queue are full, which is the state the rest of the
    // test starts from.
    QVERIFY(agent.center.noFrameWithin(500));
    agent.center.setReading(true);
    for (quint32 i = 1; i <= quint32(count); ++i) {
        const QByteArray frame = agent.center.nextFrame(10000);
        QVERIFY2(frame.size() == echo.size(), qPrintable(QStringLiteral("answer %1").arg(i)));
        // Sequence numbers without a gap show that no echo was lost or answered twice while the
        // dispatch was held back.
        QCOMPARE(ControlFrameView(frame).sequence(), i);
    }
    QCOMPARE(manager()->state(), ControlConnectionState::Connected);
}

// A host name goes through the lookup on its worker thread: the attempt counts as connecting
// until the answer comes, and the relay legs later use the address the connection reached.
void TestControlManager::localhostGoesThroughTheHostLookup() {
    AgentFixture agent;
    manager()->setHostname(QStringLiteral("localhost"));
    agent.driver->setOnline(true);
    // Checked at once, before events are processed again: the state has to change within
    // setOnline(), not when the lookup answers.
    QCOMPARE(manager()->state(), ControlConnectionState::Connecting);
    QVERIFY(agent.center.waitForAgent());
    QTRY_COMPARE(manager()->state(), ControlConnectionState::Connected);
    QVERIFY(!agent.center.nextFrameOfType(NodeRegister).isEmpty());
    // The name stays as configured while the address holds the numeric result, so both can be read
    // after the connect.
    QCOMPARE(manager()->centerHost().name, QStringLiteral("localhost"));
    QCOMPARE(manager()->centerHost().address.toString(),
             QStringLiteral("127.0.0.1:%1").arg(agent.center.port()));
}

// A connect that neither completes nor fails (the listener's accept queue is full, so its SYNs
// go unanswered) is ended by the watchdog as a timeout.
void TestControlManager::connectWatchdogEndsAnAttemptThatHangs() {
    AgentFixture agent;
    SilentListener crowded;
    QVERIFY(crowded.isSilent());

    // Port and limit have to be set before setOnline(), which starts the attempt.
    manager()->setPort(crowded.port());
    manager()->setConnectTimeout(300);
    agent.driver->setOnline(true);
    QTRY_COMPARE(manager()->state(), ControlConnectionState::Connecting);
    // 110 is ETIMEDOUT on Linux. The newline is part of the text searched for, so a longer number
    // that begins with 110 would not match.
    QTRY_VERIFY_WITH_TIMEOUT(agent.traces.contains("Connect SocketError id=0, error=110\n"), 5000);
    QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
    QVERIFY(agent.messages.contains(QStringLiteral("Centerと切断しました")));
}

// Addresses are written as their last number, so "2 3 4" with "3" failed has to become "2 4 3":
// the failed one moves to the end and the others keep their order. An empty lastFailed stands for
// no failure so far.
void TestControlManager::attemptOrderTriesTheLastFailedAddressLast_data() {
    QTest::addColumn<QString>("addresses");
    QTest::addColumn<QString>("lastFailed");
    QTest::addColumn<QString>("order");
    QTest::newRow("first failed") << "2 3 4"
                                  << "2"
                                  << "3 4 2";
    QTest::newRow("middle failed") << "2 3 4"
                                   << "3"
                                   << "2 4 3";
    QTest::newRow("last failed") << "2 3 4"
                                 << "4"
                                 << "2 3 4";
    QTest::newRow("not among them") << "2 3 4"
                                    << "9"
                                    << "2 3 4";
    QTest::newRow("none failed yet") << "2 3 4"
                                     << ""
                                     << "2 3 4";
    QTest::newRow("only one") << "2"
                              << "2"
                              << "2";
}

void TestControlManager::attemptOrderTriesTheLastFailedAddressLast() {
    QFETCH(QString, addresses);
    QFETCH(QString, lastFailed);
    QFETCH(QString, order);
    // "N" is 127.0.0.N:7000.
    const auto at = [](const QString& n) {
        return SocketAddress::fromNumeric(QStringLiteral("127.0.0.") + n, 7000);
    };
    QList<SocketAddress> list;
    for (const QString& n : addresses.split(u' '))
        list.append(at(n));
    QStringList got;
    for (const SocketAddress& a : CControlConManager::attemptOrder(
             list, lastFailed.isEmpty() ? SocketAddress() : at(lastFailed)))
        got.append(a.host().section(u'.', 3));
    QCOMPARE(got.join(u' '), order);
}

// The limit is divided by the number of addresses, but not below 5000 ms and not above the limit
// itself. 20000 over 8 would be 2500 and is raised to 5000; 300 over 3 would be 100, yet stays 300
// because the limit is already below 5000.
void TestControlManager::addressTimeoutSharesTheLimit_data() {
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("each");
    QTest::newRow("one address keeps the whole limit") << 20000 << 1 << 20000;
    QTest::newRow("two share it") << 20000 << 2 << 10000;
    QTest::newRow("many get at least 5 s") << 20000 << 8 << 5000;
    QTest::newRow("a short limit is not stretched") << 300 << 3 << 300;
}

void TestControlManager::addressTimeoutSharesTheLimit() {
    QFETCH(int, limit);
    QFETCH(int, count);
    QFETCH(int, each);
    QCOMPARE(CControlConManager::addressTimeout(limit, count), each);
}

// A Center that takes the connection and then says nothing: the agent registers once, keeps
// the connection (there is no answer deadline), and ends it cleanly when switched off.
void TestControlManager::centerThatNeverAnswersKeepsTheConnection() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    QVERIFY(agent.center.noFrameWithin(1000));
    QCOMPARE(manager()->state(), ControlConnectionState::Connected);
    // A count of 1 rules out that the agent dropped the connection and came back during the wait,
    // which the state alone would not reveal.
    QCOMPARE(agent.center.connectionCount(), 1);
    agent.driver->setOnline(false);
    QVERIFY(agent.center.waitForAgentClosed());
    QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
}

void TestControlManager::lostConnectionWaitsFullRetryPeriod() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    agent.center.closeAgent();
    QVERIFY(QTest::qWaitFor(
        [] { return manager()->state() == ControlConnectionState::Disconnected; }, 5000));
    QVERIFY(agent.messages.contains(QStringLiteral("Centerと切断しました")));
    QVERIFY(agent.driver->timerActive());
    // The timer has to run with the full retry period after a loss, so a Center that went away is
    // not called again at once.
    QCOMPARE(agent.driver->timerInterval(), CControlConDriver::kRetryMs);
}

void TestControlManager::refusedConnectReportsAndStaysDown() {
    AgentFixture agent;
    manager()->setPort(1); // nothing listens on port 1 of loopback
    agent.driver->setOnline(true);
    // The refusal is reported through the event loop, so the test waits for the message; the trace
    // and the state are then checked without further waiting.
    QVERIFY(QTest::qWaitFor(
        [&] { return agent.messages.contains(QStringLiteral("Centerと切断しました")); }, 5000));
    // Only the beginning of the line is compared, which leaves the error number open.
    QVERIFY(agent.traces.contains("Connect SocketError id=0, error="));
    QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
}

void TestControlManager::sequenceRestartsOnNewConnection() {
    AgentFixture agent;
    QVERIFY(agent.connect());
    agent.center.send(ControlMessageCodec::build(ProbeMsg{}));
    QCOMPARE(sequenceOf(agent.center.nextFrame()), 1u);
    agent.driver->setOnline(false);
    QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
    // Lets the Center see the end of the first connection before the second begins, so the frames
    // read below belong to the new one.
    QVERIFY(agent.center.waitForAgentClosed());
    QVERIFY(agent.connect());
    agent.center.send(ControlMessageCodec::build(ProbeMsg{}));
    // The number is 1 again, because the new registration took 0. A counter carried over from the
    // first connection would give a higher one.
    QCOMPARE(sequenceOf(agent.center.nextFrame()), 1u);
}

// Blanks around a number are accepted. The other rows have to end at the default 55000: wrapped to
// 16 bits, 70000 would become 4464 and -1 would become 65535, and reading only the leading digits
// of "8080x" would give 8080.
void TestControlManager::portSettingReadStrictly_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<int>("port");
    // A port that cannot be one is never wrapped or partly read: the value held stays.
    QTest::newRow("a port") << " 8080 " << 8080;
    QTest::newRow("above 65535") << "70000" << 55000;
    QTest::newRow("minus one") << "-1" << 55000;
    QTest::newRow("not a number") << "abc" << 55000;
    QTest::newRow("leading digits") << "8080x" << 55000;
    QTest::newRow("zero") << "0" << 55000;
}

void TestControlManager::portSettingReadStrictly() {
    QFETCH(QString, portText);
    QFETCH(int, port);
    QTemporaryDir dir;
    // The directory and the file have to be in place before the first manager() call, since that
    // call creates the manager which reads them.
    ProgramDirectory::set(dir.path());
    const QString ini = dir.filePath(QLatin1String(ClientSettings::kFileName));
    const QString sys = QStringLiteral("SYSTEM");
    ProfileFile::writeString(ini, sys, QStringLiteral("PORT"), portText);
    ProfileFile::writeString(ini, sys, QStringLiteral("NODENAME"), QString());
    AppLifetime::reset();
    QCOMPARE(int(manager()->port()), port);
    // NODENAME is present but empty and stays empty. The host name is used when the key is
    // missing, as the next test shows; HOSTNAME is missing here and falls back to localhost.
    QCOMPARE(manager()->nodeName(), QString());
    QCOMPARE(manager()->hostname(), QStringLiteral("localhost"));
    // Ends the instance before the temporary directory is removed, so the next manager() call
    // makes a new one from the settings valid then.
    CControlConManager::destroyInstance();
}

void TestControlManager::missingSettingsUseDefaultsAndAreWritten() {
    QTemporaryDir dir;
    ProgramDirectory::set(dir.path());
    AppLifetime::reset();
    QCOMPARE(manager()->port(), quint16(55000));
    QCOMPARE(manager()->hostname(), QStringLiteral("localhost"));
    QCOMPARE(manager()->nodeName(), expectedNodeName());
    QVERIFY(manager()->nodeName().size() <= 15);
    // The file is examined after the manager is gone, so the checks below see what it left on disk
    // and not values it still holds.
    CControlConManager::destroyInstance();
    const QString ini = dir.filePath(QLatin1String(ClientSettings::kFileName));
    const QString sys = QStringLiteral("SYSTEM");
    // The fallbacks passed here differ from the expected values: 0 for the port, empty for the
    // host and "?" for the node name. A key that was not written therefore fails the comparison
    // instead of passing by its default.
    QCOMPARE(ProfileFile::readInt(ini, sys, QStringLiteral("PORT"), 0), 55000);
    QCOMPARE(ProfileFile::readString(ini, sys, QStringLiteral("HOSTNAME"), {}),
             QStringLiteral("localhost"));
    QCOMPARE(ProfileFile::readString(ini, sys, QStringLiteral("NODENAME"), QStringLiteral("?")),
             expectedNodeName());
}

// Supplies a main() with a QCoreApplication, enough for sockets and timers without a display. The
// moc include below is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestControlManager)
#include "tst_controlmanager.moc"
