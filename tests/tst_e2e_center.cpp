// A whole network on loopback: the real wharfcenter, two real wharfkeepd (one publishing a
// service the test plays, one offering it on a local port) and clients; scripted agents where
// a test needs to choose the source address or the request itself.
#include "center/CenterSettings.h"
#include "support/CenterNetwork.h"
#include "support/DaemonProcess.h"
#include "support/PeerCollector.h"
#include "support/ScriptedAgent.h"
#include "support/ScriptedSession.h"
#include "support/TestNet.h"

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr qint64 kPeerReadAhead = 64 * 1024;
} // namespace

class TestE2eCenter : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CenterNetwork> m_net;

    bool centerLogHas(const QByteArray& text, int timeoutMs = 10000) {
        return m_net->centerLogHas(text, timeoutMs);
    }

    // The whole network and one session through it, its two ends as blocking descriptors.
    bool blockingSession(int* client, int* service) {
        QTcpSocket* c = nullptr;
        QTcpSocket* s = nullptr;
        if (!m_net->startCenter() || !m_net->startAgents() || !m_net->openSession(&c, &s))
            return false;
        *client = TestNet::blockingEnd(c);
        *service = TestNet::blockingEnd(s);
        return true;
    }

    // A scripted agent registered as `name` at the real Center.
    bool scripted(ScriptedAgent* agent, const QString& name, const QStringList& services = {}) {
        return agent->connectTo(QStringLiteral("127.0.0.1"), m_net->centerPort) &&
               agent->registerAs(name, services) == 1;
    }

private Q_SLOTS:
    void init() { m_net = std::make_unique<CenterNetwork>(); }
    void cleanup() {
        for (auto* p : {&m_net->req, &m_net->pub}) {
            if (*p) {
                (*p)->sendSignal(SIGCONT);
                QCOMPARE((*p)->stop(), 0);
            }
            p->reset();
        }
        if (m_net->center)
            QCOMPARE(m_net->center->stop(), 0);
        m_net.reset();
    }

    void bytesBothWaysOnConcurrentSessions();
    void requestThenHalfCloseGetsTheWholeAnswer();
    void halfCloseWithBytesInFlightBothWays_data();
    void halfCloseWithBytesInFlightBothWays();
    void resetReachesTheOtherPeerAsReset_data();
    void resetReachesTheOtherPeerAsReset();
    void publishingAgentKilledMidSession();
    void agentsReconnectAfterCenterRestart();
    void duplicateNameRefusedThenTakenOverFromAFrozenHolder();
    void relayLegFromAnotherAddressIsRefused();
    void unknownServiceIsAnsweredZero();
    void accessRulesDenyAPair();
    void reloadTightensAccessAndKeepsRelaying();
    void missingSettingsDirectoryMeansTheDefaults();
    void badSettingsStopAtStart_data();
    void badSettingsStopAtStart();
};

void TestE2eCenter::bytesBothWaysOnConcurrentSessions() {
    QVERIFY(m_net->startCenter());
    QVERIFY(m_net->startAgents());
    constexpr int kSessions = 4;
    constexpr qsizetype kSize = 3 * 1024 * 1024;
    std::vector<std::unique_ptr<PeerCollector>> clients, services;
    for (int i = 0; i < kSessions; ++i) {
        QTcpSocket* c = nullptr;
        QTcpSocket* s = nullptr;
        QVERIFY(m_net->openSession(&c, &s));
        clients.push_back(std::make_unique<PeerCollector>(c, kPeerReadAhead));
        services.push_back(std::make_unique<PeerCollector>(s, kPeerReadAhead));
    }
    for (int i = 0; i < kSessions; ++i) {
        clients[i]->socket->write(TestNet::randomBytes(kSize + i, 10 + i));
        services[i]->socket->write(TestNet::randomBytes(kSize - i, 20 + i));
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < kSessions; ++i)
                if (services[i]->data.size() < kSize + i || clients[i]->data.size() < kSize - i)
                    return false;
            return true;
        },
        60000));
    for (int i = 0; i < kSessions; ++i) {
        QCOMPARE(qHash(services[i]->data), qHash(TestNet::randomBytes(kSize + i, 10 + i)));
        QCOMPARE(qHash(clients[i]->data), qHash(TestNet::randomBytes(kSize - i, 20 + i)));
    }
    // A client that ends its session: the service sees the end, the Center logs the bytes.
    clients[0]->socket->disconnectFromHost();
    QVERIFY(TestNet::closedByPeer(*services[0]->socket, 10000));
    QVERIFY(centerLogHas("bytes_to_publisher=" + QByteArray::number(kSize) +
                         " bytes_to_requester=" + QByteArray::number(kSize)));
    QVERIFY(clients[1]->socket->state() == QAbstractSocket::ConnectedState);
}

// A client in the style of `nc -N` or an HTTP/1.0 tool, through both agents and the Center:
// request, end of its sending side, then the 1 MiB answer until the service closes. The end
// travels ahead of nothing, the answer comes back whole, and the Center counts both ways.
void TestE2eCenter::requestThenHalfCloseGetsTheWholeAnswer() {
    int client = -1, service = -1;
    QVERIFY(blockingSession(&client, &service));
    const QByteArray request = TestNet::randomBytes(300, 80);
    const QByteArray answer = TestNet::randomBytes(1024 * 1024, 81);
    TestNet::sendAll(client, request);
    ::shutdown(client, SHUT_WR);
    int serviceEnd = -1, clientEnd = -1;
    QCOMPARE(TestNet::receiveAll(service, &serviceEnd), request);
    QCOMPARE(serviceEnd, 0); // an orderly end, after the whole request
    QByteArray got;
    std::thread clientReads([&] { got = TestNet::receiveAll(client, &clientEnd); });
    TestNet::sendAll(service, answer);
    ::close(service);
    clientReads.join();
    ::close(client);
    QCOMPARE(clientEnd, 0);
    QCOMPARE(got.size(), answer.size());
    QCOMPARE(qHash(got), qHash(answer));
    QVERIFY(centerLogHas("bytes_to_publisher=300 bytes_to_requester=1048576"));
}

void TestE2eCenter::halfCloseWithBytesInFlightBothWays_data() {
    QTest::addColumn<bool>("clientEndsFirst");
    QTest::newRow("client ends first") << true;
    QTest::newRow("service ends first") << false;
}

// Both peers send 2 MiB at once; one ends its side while its bytes and the other's are still
// on their way, the other goes on sending after it has seen that end, then ends too. Every
// byte arrives each way, each end arrives after the bytes before it, and the Center's counts
// are the bytes each way.
void TestE2eCenter::halfCloseWithBytesInFlightBothWays() {
    QFETCH(bool, clientEndsFirst);
    int client = -1, service = -1;
    QVERIFY(blockingSession(&client, &service));
    const int first = clientEndsFirst ? client : service;
    const int second = clientEndsFirst ? service : client;
    const QByteArray fromFirst = TestNet::randomBytes(2 * 1024 * 1024 + 1, 84);
    const QByteArray fromSecond = TestNet::randomBytes(2 * 1024 * 1024 + 2, 85);
    const QByteArray tail = TestNet::randomBytes(256 * 1024, 86);
    QByteArray atFirst, atSecond;
    int firstEnd = -1, secondEnd = -1;
    std::thread firstSends([&] {
        TestNet::sendAll(first, fromFirst);
        ::shutdown(first, SHUT_WR);
    });
    std::thread firstReads([&] { atFirst = TestNet::receiveAll(first, &firstEnd); });
    std::thread secondReads([&] { atSecond = TestNet::receiveAll(second, &secondEnd); });
    TestNet::sendAll(second, fromSecond);
    // The rest only once the first peer's end has reached the second: bytes that follow a
    // half-close the other way.
    secondReads.join();
    TestNet::sendAll(second, tail);
    ::shutdown(second, SHUT_WR);
    firstSends.join();
    firstReads.join();
    ::close(first);
    ::close(second);
    QCOMPARE(secondEnd, 0);
    QCOMPARE(firstEnd, 0);
    QCOMPARE(atSecond.size(), fromFirst.size());
    QCOMPARE(qHash(atSecond), qHash(fromFirst));
    QCOMPARE(atFirst.size(), fromSecond.size() + tail.size());
    QCOMPARE(qHash(atFirst), qHash(fromSecond + tail));
    const qsizetype fromClient = clientEndsFirst ? fromFirst.size() : atFirst.size();
    const qsizetype fromService = clientEndsFirst ? atFirst.size() : fromFirst.size();
    QVERIFY(centerLogHas("bytes_to_publisher=" + QByteArray::number(fromClient) +
                         " bytes_to_requester=" + QByteArray::number(fromService)));
}

void TestE2eCenter::resetReachesTheOtherPeerAsReset_data() {
    QTest::addColumn<bool>("serviceResets");
    QTest::newRow("service resets") << true;
    QTest::newRow("client resets") << false;
}

// One peer cuts the connection with a reset after bytes went both ways: through both agents
// and the Center the other peer sees a reset, never an orderly end that would make a cut-off
// transfer look complete; the Center counts what was relayed before the cut.
void TestE2eCenter::resetReachesTheOtherPeerAsReset() {
    QFETCH(bool, serviceResets);
    int client = -1, service = -1;
    QVERIFY(blockingSession(&client, &service));
    const QByteArray down = TestNet::randomBytes(4096, 82);
    const QByteArray up = TestNet::randomBytes(1000, 83);
    TestNet::sendAll(service, down);
    TestNet::sendAll(client, up);
    QCOMPARE(TestNet::receiveExactly(client, down.size()), down);
    QCOMPARE(TestNet::receiveExactly(service, up.size()), up);
    QCOMPARE(serviceResets ? TestNet::resetAndReadOther(service, client)
                           : TestNet::resetAndReadOther(client, service),
             ECONNRESET);
    QVERIFY(centerLogHas("bytes_to_publisher=1000 bytes_to_requester=4096"));
    QVERIFY(centerLogHas(serviceResets ? "reason=\"publisher-error" : "reason=\"requester-error"));
}

void TestE2eCenter::publishingAgentKilledMidSession() {
    QVERIFY(m_net->startCenter());
    QVERIFY(m_net->startAgents());
    QTcpSocket* client = nullptr;
    QTcpSocket* serviceEnd = nullptr;
    QVERIFY(m_net->openSession(&client, &serviceEnd));
    client->write("before");
    QCOMPARE(TestNet::readExactly(*serviceEnd, 6), QByteArray("before"));
    m_net->pub->sendSignal(SIGKILL);
    QCOMPARE(m_net->pub->waitForExit(), -1);
    m_net->pub.reset();
    QVERIFY(TestNet::closedByPeer(*client, 10000));
    QVERIFY(centerLogHas("event=session-end"));
    QVERIFY(centerLogHas("event=dropped node=pub"));
    QVERIFY(centerLogHas("event=list-sent node=req entries=0"));
}

// An agent retries its Center every 30 s: the restarted Center has them back within that.
void TestE2eCenter::agentsReconnectAfterCenterRestart() {
    QVERIFY(m_net->startCenter());
    QVERIFY(m_net->startAgents());
    const quint16 port = m_net->centerPort;
    QCOMPARE(m_net->center->stop(), 0);
    QVERIFY(m_net->center->output().contains("event=stopped"));
    QVERIFY(m_net->startCenter(port));
    QVERIFY(centerLogHas("event=registered node=pub", 45000));
    QVERIFY(centerLogHas("event=registered node=req", 45000));
    QVERIFY(centerLogHas("event=list-sent node=req entries=1"));
    QTcpSocket* client = nullptr;
    QTcpSocket* serviceEnd = nullptr;
    QVERIFY(m_net->openSession(&client, &serviceEnd));
    serviceEnd->write("again");
    QCOMPARE(TestNet::readExactly(*client, 5), QByteArray("again"));
}

void TestE2eCenter::duplicateNameRefusedThenTakenOverFromAFrozenHolder() {
    QVERIFY(m_net->startCenter());
    m_net->pub = m_net->agent(QStringLiteral("alpha"));
    QVERIFY(m_net->pub->start());
    QVERIFY(centerLogHas("event=registered node=alpha"));
    auto second = m_net->agent(QStringLiteral("alpha"));
    QVERIFY(second->start());
    QVERIFY(centerLogHas("event=refused node=alpha"));
    QVERIFY(second->waitForOutput("ノード名称が重複しています"));
    QCOMPARE(second->stop(), 0);

    // A holder that cannot answer (a frozen process, a half-open connection) loses its name.
    m_net->pub->sendSignal(SIGSTOP);
    auto third = m_net->agent(QStringLiteral("alpha"));
    QVERIFY(third->start());
    QVERIFY(centerLogHas("reason=\"no answer to the probe for a claimed name\"", 15000));
    QVERIFY(QTest::qWaitFor(
        [&] { return m_net->center->output().count("event=registered node=alpha") == 2; }, 10000));
    QVERIFY(!third->output().contains("ノード名称が重複しています"));
    QCOMPARE(third->stop(), 0);
}

void TestE2eCenter::relayLegFromAnotherAddressIsRefused() {
    QVERIFY(m_net->startCenter());
    ScriptedAgent p, r;
    QVERIFY(scripted(&p, QStringLiteral("pub"), {QStringLiteral("svc")}));
    QVERIFY(scripted(&r, QStringLiteral("req")));
    ScriptedSession session(&p, &r);
    QVERIFY(session.begin(QStringLiteral("pub"), QStringLiteral("svc"), 3));
    QVERIFY(session.request.relayPort > 0 && session.open.relayPort > 0);
    ScriptedAgent stranger(QStringLiteral("127.0.0.2"));
    QTcpSocket* intruder = stranger.openRelayLeg(quint16(session.request.relayPort));
    QVERIFY(intruder);
    QVERIFY(TestNet::closedByPeer(*intruder));
    QVERIFY(centerLogHas("event=relay-refused"));
    QVERIFY(centerLogHas("from=127.0.0.2 expected=127.0.0.1 node=pub"));
    QVERIFY(session.openLegs());
    QVERIFY(session.answerAll());
    session.publisherLeg->write("right one");
    QCOMPARE(TestNet::readExactly(*session.requesterLeg, 9), QByteArray("right one"));
}

void TestE2eCenter::unknownServiceIsAnsweredZero() {
    QVERIFY(m_net->startCenter());
    QVERIFY(m_net->startAgents());
    ScriptedAgent asker;
    QVERIFY(scripted(&asker, QStringLiteral("asker")));
    asker.requestSession(11, QStringLiteral("pub"), QStringLiteral("nosuch"));
    const ConnectSessionResultMsg result = asker.nextSessionResult();
    QCOMPARE(result.requestId, 11);
    QCOMPARE(result.result, 0);
    QVERIFY(centerLogHas("reason=\"unknown service\""));
}

void TestE2eCenter::accessRulesDenyAPair() {
    QVERIFY(m_net->startCenter(0, "[ACCESS]\nreq = pub\n"));
    QVERIFY(m_net->startAgents()); // req may reach pub: its offer works
    QTcpSocket* client = nullptr;
    QTcpSocket* serviceEnd = nullptr;
    QVERIFY(m_net->openSession(&client, &serviceEnd));
    ScriptedAgent other;
    QVERIFY(scripted(&other, QStringLiteral("other")));
    QList<QPair<QString, QString>> list;
    QVERIFY(other.nextList(&list));
    QVERIFY(list.isEmpty());
    other.requestSession(4, QStringLiteral("pub"), QStringLiteral("svc"));
    const ConnectSessionResultMsg result = other.nextSessionResult();
    QCOMPARE(result.result, 0);
    QVERIFY(centerLogHas("event=session-refused requester=other publisher=pub service=svc "
                         "request=4 reason=\"access denied\""));
}

// SIGHUP reads the rules again: the agent that may no longer reach anything loses the services
// from its list and its next request is refused, while the sessions already relaying (its own
// and the real agents') carry on. A file broken afterwards keeps the rules in force.
void TestE2eCenter::reloadTightensAccessAndKeepsRelaying() {
    using Entries = QList<QPair<QString, QString>>;
    QVERIFY(m_net->startCenter(0, "[ACCESS]\nreq = pub\nasker = pub, spub\n"));
    QVERIFY(m_net->startAgents());
    QTcpSocket* client = nullptr;
    QTcpSocket* serviceEnd = nullptr;
    QVERIFY(m_net->openSession(&client, &serviceEnd));
    PeerCollector clientSide(client, kPeerReadAhead);
    PeerCollector serviceSide(serviceEnd, kPeerReadAhead);
    ScriptedAgent spub;
    QVERIFY(scripted(&spub, QStringLiteral("spub"), {QStringLiteral("echo")}));
    ScriptedAgent asker;
    QVERIFY(scripted(&asker, QStringLiteral("asker")));
    Entries list;
    QVERIFY(QTest::qWaitFor([&] { return asker.nextList(&list, 100) && list.size() == 2; }, 5000));
    QCOMPARE(list, (Entries{{"pub", "svc"}, {"spub", "echo"}}));
    ScriptedSession session(&spub, &asker);
    QVERIFY(session.begin(QStringLiteral("spub"), QStringLiteral("echo")));
    QVERIFY(session.openLegs());
    QVERIFY(session.answerAll());

    m_net->center->writeFile(QLatin1String(CenterSettings::kFileName), "[ACCESS]\nreq = pub\n");
    m_net->center->sendSignal(SIGHUP);
    QVERIFY(centerLogHas("event=reloaded changed=ACCESS restart_needed=none"));
    QVERIFY(asker.nextList(&list));
    QVERIFY(list.isEmpty());
    asker.requestSession(21, QStringLiteral("pub"), QStringLiteral("svc"));
    QCOMPARE(asker.nextSessionResult().result, 0);
    QVERIFY(centerLogHas("requester=asker publisher=pub service=svc request=21 "
                         "reason=\"access denied\""));

    // Both sessions still carry bytes both ways.
    const QByteArray up = TestNet::randomBytes(256 * 1024, 31);
    const QByteArray down = TestNet::randomBytes(256 * 1024, 32);
    client->write(up);
    serviceEnd->write(down);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return serviceSide.data.size() >= up.size() && clientSide.data.size() >= down.size();
        },
        20000));
    QCOMPARE(serviceSide.data, up);
    QCOMPARE(clientSide.data, down);
    session.requesterLeg->write("ping");
    QVERIFY(QTest::qWaitFor([&] { return session.publisherLeg->bytesAvailable() >= 4; }, 10000));
    QCOMPARE(session.publisherLeg->readAll(), QByteArray("ping"));
    session.publisherLeg->write("pong");
    QVERIFY(QTest::qWaitFor([&] { return session.requesterLeg->bytesAvailable() >= 4; }, 10000));
    QCOMPARE(session.requesterLeg->readAll(), QByteArray("pong"));

    // Broken: the rules in force stay, not the lines before the bad one.
    m_net->center->writeFile(QLatin1String(CenterSettings::kFileName),
                             "[ACCESS]\nasker = pub\nreq = pub,,asker\n");
    m_net->center->sendSignal(SIGHUP);
    QVERIFY(centerLogHas(":3: [ACCESS] req: empty item"));
    QVERIFY(centerLogHas("event=reload-failed"));
    asker.requestSession(22, QStringLiteral("pub"), QStringLiteral("svc"));
    QCOMPARE(asker.nextSessionResult().result, 0);
    QVERIFY(centerLogHas("request=22 reason=\"access denied\""));
    client->write("still here");
    QVERIFY(QTest::qWaitFor([&] { return serviceSide.data.endsWith("still here"); }, 10000));
}

// The settings file is optional, so its directory is too: a Center whose directory is missing
// (a home that cannot be written, a state directory not made yet) starts with the defaults
// and makes nothing.
void TestE2eCenter::missingSettingsDirectoryMeansTheDefaults() {
    DaemonProcess center(QStringLiteral("wharfcenter"));
    const QString missing = center.directory() + QStringLiteral("/not/made");
    center.setEnvironmentVariable(QStringLiteral("STATE_DIRECTORY"), missing);
    QVERIFY(center.start({QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QStringLiteral("0")}));
    QVERIFY(center.waitForOutput("event=started version=" WK_VERSION_TEXT " directory=" +
                                 QFile::encodeName(missing) + "\n"));
    QVERIFY(center.output().contains("probe_interval_s=30 probe_timeout_s=90"));
    QCOMPARE(center.stop(), 0);
    QVERIFY(!QFileInfo::exists(center.directory() + QStringLiteral("/not")));
}

void TestE2eCenter::badSettingsStopAtStart_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("bad value in the file")
        << QByteArray("[CENTER]\nPROBEINTERVAL=often\n") << QStringList() << 2
        << QByteArray("bad value \"often\" for PROBEINTERVAL");
    QTest::newRow("bad option") << QByteArray() << QStringList{"--relayports", "9-1"} << 2
                                << QByteArray("--relayports: bad value \"9-1\"");
    QTest::newRow("unknown option")
        << QByteArray() << QStringList{"--prot", "1"} << 2 << QByteArray("--prot: unknown option");
    QTest::newRow("unknown option without a value")
        << QByteArray() << QStringList{"--bogus"} << 2 << QByteArray("--bogus: unknown option");
    QTest::newRow("option without a value")
        << QByteArray() << QStringList{"--port"} << 2 << QByteArray("--port: needs a value");
    QTest::newRow("missing settings directory")
        << QByteArray() << QStringList{"--dir", "/nonexistent/wharfcenter"} << 2
        << QByteArray("--dir /nonexistent/wharfcenter: no such directory");
    QTest::newRow("misspelled section")
        << QByteArray("[CENTER]\nPORT=0\n[ACESS]\nreq = pub\n") << QStringList() << 2
        << QByteArray(":3: unknown section [ACESS]");
    QTest::newRow("empty list item") << QByteArray("[ACCESS]\nreq = pub,,other\n") << QStringList()
                                     << 2 << QByteArray(":2: [ACCESS] req: empty item");
    QTest::newRow("status port out of range")
        << QByteArray("[CENTER]\nSTATUSPORT=65536\n") << QStringList() << 2
        << QByteArray("bad value \"65536\" for STATUSPORT");
    QTest::newRow("status port not a number") << QByteArray() << QStringList{"--statusport", "80a"}
                                              << 2 << QByteArray("--statusport: bad value \"80a\"");
    // Help and version are answered on standard output before any setting is looked at.
    QTest::newRow("help") << QByteArray("[CENTER]\nPORT=bad\n") << QStringList{"--help"} << 0
                          << QByteArray("Usage: wharfcenter [-D119]");
    QTest::newRow("version after a bad option")
        << QByteArray() << QStringList{"--prot", "1", "--version"} << 0
        << QByteArray("wharfcenter " WK_VERSION_TEXT "\n");
}

// A bad setting is an error at start, never a silent default.
void TestE2eCenter::badSettingsStopAtStart() {
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    DaemonProcess center(QStringLiteral("wharfcenter"));
    if (!ini.isEmpty())
        center.writeFile(QLatin1String(CenterSettings::kFileName), ini);
    QVERIFY(center.start(arguments));
    QCOMPARE(center.waitForExit(), status);
    if (status == 0)
        QVERIFY2(center.output().startsWith(message), center.output().constData());
    else
        QVERIFY2(center.errorOutput().startsWith("wharfcenter: ") &&
                     center.errorOutput().contains(message),
                 center.errorOutput().constData());
}

QTEST_GUILESS_MAIN(TestE2eCenter)
#include "tst_e2e_center.moc"
