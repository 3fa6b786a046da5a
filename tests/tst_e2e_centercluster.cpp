// Several real wharfcenter joined through a real etcd on loopback, with real wharfkeepd and
// scripted agents: sessions whose two nodes are on different Centers carry every byte both
// ways (several at once, and a half-close); a name held on one Center is refused on another
// while its holder answers and taken over once the holder is frozen; a killed Center ends the
// sessions through it, frees its names within its lease's TTL and leaves the other Centers'
// sessions alone; etcd stopping and coming back leaves relaying sessions alone and lets new
// ones work afterwards; and a link that is not a Center of the cluster is refused.
#include "center/PeerLink.h"
#include "center/PeerLinkListener.h"
#include "platform/net/SocketAddress.h"
#include "platform/net/TlsContext.h"
#include "support/DaemonProcess.h"
#include "support/EtcdServer.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedAgent.h"
#include "support/SilentListener.h"
#include "support/TestNet.h"
#include "support/WharfcenterCert.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kWaitMs = 20000;
// Short, so that a dead Center's names free quickly; etcd's own minimum.
constexpr int kTtl = 2;

class LinkWatcher : public PeerLinkListener {
public:
    bool ready = false;
    QString lostReason;
    void notifyOnPeerReady(PeerLink*) override { ready = true; }
    void notifyOnPeerMessage(PeerLink*, const QJsonObject&) override {}
    void notifyOnPeerLost(PeerLink*, const QString& reason) override { lostReason = reason; }
};
} // namespace

class TestE2eCenterCluster : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_pki;
    std::unique_ptr<EtcdServer> m_etcd;
    struct Center {
        std::unique_ptr<DaemonProcess> process;
        quint16 port = 0;
        quint16 peerPort = 0;
    };
    std::map<QString, Center> m_centers;
    std::vector<std::unique_ptr<DaemonProcess>> m_agents;
    std::vector<std::unique_ptr<ScriptedAgent>> m_scripted;

    QString pki(const QString& name) const { return m_pki.filePath(name); }

    static bool cert(const QStringList& arguments, QByteArray* output = nullptr) {
        return WharfcenterCert::run(arguments, output);
    }

    // Center `name` ("a", "b", ...) of the cluster, its certificate issued for 127.0.0.1. True
    // once it listens and has joined the registry.
    bool startCenter(const QString& name, const QString& bind = QStringLiteral("127.0.0.1"),
                     quint16 port = 0) {
        Center& c = m_centers[name];
        c.process = std::make_unique<DaemonProcess>(QStringLiteral("wharfcenter"));
        const QByteArray dir = pki(name).toUtf8();
        c.process->writeFile(
            QStringLiteral("wharfcenter.ini"),
            "[CLUSTER]\nETCD=" + m_etcd->endpoint().toUtf8() + "\nNAME=center-" + name.toUtf8() +
                "\nADDRESS=" + bind.toUtf8() + "\nPEERPORT=0\nTTL=" + QByteArray::number(kTtl) +
                "\nCERTIFICATE=" + dir + "/peer.crt\nKEY=" + dir +
                "/peer.key\nCA=" + pki(QStringLiteral("centers/ca.crt")).toUtf8() + "\n");
        if (!c.process->start(
                {QStringLiteral("--bind"), bind, QStringLiteral("--port"), QString::number(port)}))
            return false;
        static const QRegularExpression listening(QStringLiteral("event=listening .* port=(\\d+)"));
        static const QRegularExpression peer(
            QStringLiteral("event=cluster-listening .*peer_port=(\\d+)"));
        QRegularExpressionMatch m, p;
        const bool up = QTest::qWaitFor(
            [&] {
                const QString out = QString::fromUtf8(c.process->output());
                m = listening.match(out);
                p = peer.match(out);
                return m.hasMatch() && p.hasMatch() && out.contains(u"event=cluster-joined");
            },
            kWaitMs);
        if (!up) {
            qWarning("Center %s did not join: %s %s", qPrintable(name),
                     c.process->output().right(2000).constData(),
                     c.process->errorOutput().constData());
            return false;
        }
        c.port = quint16(m.captured(1).toUInt());
        c.peerPort = quint16(p.captured(1).toUInt());
        return true;
    }

    DaemonProcess& center(const QString& name) { return *m_centers[name].process; }

    // A wharfkeepd registering as `node` on Center `at`, publishing `publish` (service "svc")
    // or offering `offerOf`'s "svc" on `offerPort`.
    // `hostname` is the agent's HOSTNAME; with `hosts`, resolved through that hosts file.
    DaemonProcess* startAgent(const QString& node, const QString& at, quint16 publish,
                              const QString& offerOf = {}, quint16 offerPort = 0,
                              const QByteArray& hostname = "127.0.0.1", const QString& hosts = {}) {
        auto a = std::make_unique<DaemonProcess>();
        a->writeFile(QStringLiteral("SkerlinClient.ini"),
                     "[SYSTEM]\nNODENAME=" + node.toUtf8() + "\nHOSTNAME=" + hostname +
                         "\nPORT=" + QByteArray::number(m_centers[at].port) + "\n");
        if (!hosts.isEmpty())
            a->setHostsFile(hosts);
        if (publish)
            a->writeFile(QStringLiteral("PublicService.ini"),
                         "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=svc\nPORT=" +
                             QByteArray::number(publish) + "\n");
        if (!offerOf.isEmpty())
            a->writeFile(QStringLiteral("ConnectService.ini"),
                         "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=" + offerOf.toUtf8() +
                             "\nSERVICENAME=svc\nPORT=" + QByteArray::number(offerPort) + "\n");
        if (!a->start())
            return nullptr;
        if (!center(at).waitForOutput("event=registered node=" + node.toUtf8(), kWaitMs)) {
            qWarning("%s did not register on %s", qPrintable(node), qPrintable(at));
            return nullptr;
        }
        if (offerPort &&
            !a->waitForOutput("Listen() OK! Port=" + QByteArray::number(offerPort), kWaitMs)) {
            qWarning("%s does not offer %s's service: %s", qPrintable(node), qPrintable(offerOf),
                     center(at).output().right(2000).constData());
            return nullptr;
        }
        m_agents.push_back(std::move(a));
        return m_agents.back().get();
    }

    ScriptedAgent* scripted(const QString& at) {
        m_scripted.push_back(std::make_unique<ScriptedAgent>());
        if (!m_scripted.back()->connectTo(QStringLiteral("127.0.0.1"), m_centers[at].port))
            return nullptr;
        return m_scripted.back().get();
    }

    // A client through an offer on `offerPort` and the service's end of the same session.
    static bool openSession(quint16 offerPort, LoopbackListener& service, QTcpSocket* client,
                            QTcpSocket** serviceEnd) {
        client->connectToHost(QHostAddress::LocalHost, offerPort);
        if (!client->waitForConnected(5000))
            return false;
        *serviceEnd = service.next(kWaitMs);
        return *serviceEnd != nullptr;
    }

    // `size` bytes each way at once; true when both ends got exactly the other's bytes.
    static bool exchange(QTcpSocket& a, QTcpSocket& b, qsizetype size, quint32 seed) {
        const QByteArray toB = TestNet::randomBytes(size, seed);
        const QByteArray toA = TestNet::randomBytes(size, seed + 1);
        a.write(toB);
        b.write(toA);
        const QByteArray gotB = TestNet::readExactly(b, size, kWaitMs);
        const QByteArray gotA = TestNet::readExactly(a, size, kWaitMs);
        const auto hash = [](const QByteArray& d) {
            return QCryptographicHash::hash(d, QCryptographicHash::Sha256);
        };
        return hash(gotB) == hash(toB) && hash(gotA) == hash(toA);
    }

private Q_SLOTS:
    void initTestCase() {
        if (!EtcdServer::skipReason().isEmpty())
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QVERIFY(m_pki.isValid());
        QVERIFY(cert({"ca", "--ca", pki("centers"), "--name", "Test Centers CA"}));
        for (const char* name : {"a", "b", "c"})
            QVERIFY(cert({"peer", QStringLiteral("center-") + name, "127.0.0.1", "127.0.0.2",
                          "127.0.0.3", "--ca", pki("centers"), "--out", pki(name)}));
        // A CA nobody trusts, issuing a certificate for a name the cluster knows.
        QVERIFY(cert({"ca", "--ca", pki("rogue"), "--name", "Rogue CA"}));
        QVERIFY(
            cert({"peer", "center-b", "127.0.0.1", "--ca", pki("rogue"), "--out", pki("rogue-b")}));
    }
    void init() {
        m_etcd = std::make_unique<EtcdServer>();
        QVERIFY2(m_etcd->start(), qPrintable(m_etcd->error()));
    }
    void cleanup() {
        m_scripted.clear();
        m_agents.clear();
        m_centers.clear();
        m_etcd.reset();
    }

    void sessionsAcrossCenters();
    void nameHeldOnAnotherCenter();
    void killedCenter();
    void etcdStopsAndComesBack();
    void strangersAtThePeerPort();
    void agentSkipsASilentCenterAddress();
    void agentMovesOnFromAKilledCenter();

private:
    // Port P free on both 127.0.0.2 and 127.0.0.3, and a hosts file naming both
    // "centers.test", in that order; empty when a private /etc/hosts cannot be had.
    QString twoAddressName(quint16* port) {
        if (!DaemonProcess::ownHostsSkipReason().isEmpty())
            return {};
        for (int tries = 0; tries < 20; ++tries) {
            QTcpServer a, b;
            if (a.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0) &&
                b.listen(QHostAddress(QStringLiteral("127.0.0.3")), a.serverPort())) {
                *port = a.serverPort();
                break;
            }
        }
        QFile f(m_pki.filePath(QStringLiteral("hosts")));
        if (!*port || !f.open(QIODevice::WriteOnly))
            return {};
        f.write("127.0.0.1 localhost\n127.0.0.2 centers.test\n127.0.0.3 centers.test\n");
        return f.fileName();
    }
};

// Four sessions at once, req on Center b and pub on Center a: 512 KiB each way on each, hashes
// compared; then a half-close carries the service's answer after the client stopped sending.
void TestE2eCenterCluster::sessionsAcrossCenters() {
    QVERIFY(startCenter("a"));
    QVERIFY(startCenter("b"));
    LoopbackListener service;
    const quint16 offer = TestNet::freePort();
    QVERIFY(startAgent("pub", "a", service.port()));
    QVERIFY(startAgent("req", "b", 0, "pub", offer));

    constexpr int kSessions = 4;
    QTcpSocket clients[kSessions];
    QTcpSocket* ends[kSessions] = {};
    for (int i = 0; i < kSessions; ++i)
        QVERIFY(openSession(offer, service, &clients[i], &ends[i]));
    for (int i = 0; i < kSessions; ++i)
        QVERIFY2(exchange(clients[i], *ends[i], 512 * 1024, quint32(10 * i)),
                 qPrintable(QStringLiteral("session %1").arg(i)));
    QVERIFY(center("b").waitForOutput("event=session-relaying"));
    QVERIFY(center("a").waitForOutput("event=session-relaying"));

    // Half-close: the client is done sending; the service still answers, then ends too.
    const int client = TestNet::blockingEnd(&clients[0]);
    const int end = TestNet::blockingEnd(ends[0]);
    ::shutdown(client, SHUT_WR);
    int error = -1;
    QCOMPARE(TestNet::receiveAll(end, &error), QByteArray());
    QCOMPARE(error, 0);
    TestNet::sendAll(end, "the answer after the client's end");
    ::shutdown(end, SHUT_WR);
    QCOMPARE(TestNet::receiveAll(client, &error), QByteArray("the answer after the client's end"));
    QCOMPARE(error, 0);
    ::close(client);
    ::close(end);
    QVERIFY(center("b").waitForOutput("event=session-end", kWaitMs));
}

// While its holder answers probes a name stays with its Center; once the holder is frozen,
// the Center it is claimed on takes it over after the holder's Center has probed in vain.
void TestE2eCenterCluster::nameHeldOnAnotherCenter() {
    QVERIFY(startCenter("a"));
    QVERIFY(startCenter("b"));
    DaemonProcess* holder = startAgent("dup", "a", 0);
    QVERIFY(holder);
    ScriptedAgent* claimant = scripted("b");
    QVERIFY(claimant);
    QCOMPARE(claimant->registerAs(QStringLiteral("dup"), {}, 0, kWaitMs), 0);
    QVERIFY(center("b").waitForOutput("event=refused node=dup addr=127.0.0.1:" +
                                      QByteArray::number(claimant->socket().localPort()) +
                                      " reason=\"name in use by a live node on Center center-a\""));

    holder->sendSignal(SIGSTOP);
    ScriptedAgent* second = scripted("b");
    QVERIFY(second);
    QCOMPARE(second->registerAs(QStringLiteral("dup"), {QStringLiteral("web")}, 0, kWaitMs), 1);
    QVERIFY(center("a").waitForOutput("event=dropped node=dup addr=127.0.0.1:"));
    QVERIFY(center("b").waitForOutput("event=registered node=dup"));
    // Center a's other nodes see dup's service, now from b.
    ScriptedAgent* viewer = scripted("a");
    QVERIFY(viewer);
    QCOMPARE(viewer->registerAs(QStringLiteral("viewer")), 1);
    QList<QPair<QString, QString>> list;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return viewer->nextList(&list, 200) &&
                   list == QList<QPair<QString, QString>>{{"dup", "web"}};
        },
        kWaitMs));
    holder->sendSignal(SIGCONT);
}

// Center a dies: the session through it ends at both of its other ends, its names are free
// within the TTL (another Center takes pub), and the session between b and c goes on.
void TestE2eCenterCluster::killedCenter() {
    QVERIFY(startCenter("a"));
    QVERIFY(startCenter("b"));
    QVERIFY(startCenter("c"));
    LoopbackListener serviceA, serviceB;
    const quint16 offerA = TestNet::freePort();
    const quint16 offerB = TestNet::freePort();
    QVERIFY(startAgent("pub", "a", serviceA.port()));
    QVERIFY(startAgent("pub2", "b", serviceB.port()));
    QVERIFY(startAgent("req", "b", 0, "pub", offerA));
    QVERIFY(startAgent("req2", "c", 0, "pub2", offerB));
    QTcpSocket throughA, betweenBandC;
    QTcpSocket *endA = nullptr, *endB = nullptr;
    QVERIFY(openSession(offerA, serviceA, &throughA, &endA));
    QVERIFY(openSession(offerB, serviceB, &betweenBandC, &endB));
    QVERIFY(exchange(throughA, *endA, 64 * 1024, 1));
    QVERIFY(exchange(betweenBandC, *endB, 64 * 1024, 2));

    center("a").sendSignal(SIGKILL);
    QVERIFY(TestNet::closedByPeer(throughA, kWaitMs));
    QVERIFY(TestNet::closedByPeer(*endA, kWaitMs));

    ScriptedAgent* newcomer = scripted("c");
    QVERIFY(newcomer);
    // Refused while a's lease lives on (a cannot answer for its node), taken once it expired.
    QVERIFY(QTest::qWaitFor(
        [&] {
            ScriptedAgent* again = scripted("c");
            return again && again->registerAs(QStringLiteral("pub"), {}, 0, kWaitMs) == 1;
        },
        (kTtl + 15) * 1000));
    QVERIFY(center("c").waitForOutput("event=registered node=pub"));
    QVERIFY(exchange(betweenBandC, *endB, 256 * 1024, 3));
}

// etcd goes away: relaying sessions go on, registrations are refused with a reason; etcd comes
// back: both Centers join again, and new sessions and registrations work.
void TestE2eCenterCluster::etcdStopsAndComesBack() {
    QVERIFY(startCenter("a"));
    QVERIFY(startCenter("b"));
    LoopbackListener service;
    const quint16 offer = TestNet::freePort();
    QVERIFY(startAgent("pub", "a", service.port()));
    QVERIFY(startAgent("req", "b", 0, "pub", offer));
    QTcpSocket client;
    QTcpSocket* end = nullptr;
    QVERIFY(openSession(offer, service, &client, &end));
    QVERIFY(exchange(client, *end, 64 * 1024, 1));

    QVERIFY(m_etcd->stop());
    QVERIFY(center("a").waitForOutput("event=cluster-registry-lost", kWaitMs));
    QVERIFY(exchange(client, *end, 256 * 1024, 2));
    ScriptedAgent* refused = scripted("a");
    QVERIFY(refused);
    QCOMPARE(refused->registerAs(QStringLiteral("late"), {}, 0, kWaitMs), 0);
    QVERIFY(center("a").waitForOutput("event=cluster-refused node=late"));

    const qsizetype joinedA = center("a").output().count("event=cluster-joined");
    const qsizetype joinedB = center("b").output().count("event=cluster-joined");
    QVERIFY2(m_etcd->start(), qPrintable(m_etcd->error()));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return center("a").output().count("event=cluster-joined") > joinedA &&
                   center("b").output().count("event=cluster-joined") > joinedB;
        },
        kWaitMs));
    QVERIFY(exchange(client, *end, 64 * 1024, 3));
    QTcpSocket second;
    QTcpSocket* secondEnd = nullptr;
    QVERIFY(openSession(offer, service, &second, &secondEnd));
    QVERIFY(exchange(second, *secondEnd, 64 * 1024, 4));
    ScriptedAgent* later = scripted("b");
    QVERIFY(later);
    QCOMPARE(later->registerAs(QStringLiteral("late"), {}, 0, kWaitMs), 1);
}

// The peer port takes only Centers of the cluster: not a plain connection, not a certificate
// from another CA (even for a Center's name), not a Center that greets with another name.
void TestE2eCenterCluster::strangersAtThePeerPort() {
    QVERIFY(startCenter("a"));
    const quint16 peerPort = m_centers["a"].peerPort;

    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, peerPort);
    QVERIFY(plain.waitForConnected(5000));
    plain.write(QByteArray(64, 'x'));
    QVERIFY(TestNet::closedByPeer(plain, kWaitMs));

    struct Case {
        const char* files;
        const char* ownName;
        const char* logged;
        bool handshakeDone; // the stranger's own side saw a good handshake before the end
    };
    for (const Case& c :
         {Case{"rogue-b", "center-b", "reason=\"tls-refused", false},
          Case{"b", "center-z", "reason=\"greeting names \\\"center-z\\\"", true}}) {
        TlsContext context;
        const QString dir = pki(QLatin1String(c.files));
        QCOMPARE(context.load(TlsContext::Role::Client,
                              {dir + "/peer.crt", dir + "/peer.key",
                               pki(QStringLiteral("centers/ca.crt")), QString()}),
                 QString());
        LinkWatcher watcher;
        PeerLink link(1, QLatin1String(c.ownName), &watcher);
        link.connectTo(QStringLiteral("center-a"), QStringLiteral("127.0.0.1"),
                       {SocketAddress::loopbackV4(peerPort)}, context);
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.lostReason.isEmpty(), kWaitMs);
        QCOMPARE(watcher.ready, c.handshakeDone);
        QVERIFY2(center("a").waitForOutput(QByteArray("event=cluster-link-lost center=")),
                 center("a").output().constData());
        QVERIFY2(center("a").waitForOutput(c.logged), center("a").output().right(1500).constData());
    }
}

QTEST_GUILESS_MAIN(TestE2eCenterCluster)
#include "tst_e2e_centercluster.moc"

// "centers.test" is 127.0.0.2, where SYNs go unanswered (a listener whose accept queue is
// full, as a host that went away), then 127.0.0.3, a Center: the agent gives the silent
// address its share of the connect time and registers on the next.
void TestE2eCenterCluster::agentSkipsASilentCenterAddress() {
    quint16 port = 0;
    const QString hosts = twoAddressName(&port);
    if (hosts.isEmpty())
        QSKIP(qPrintable(DaemonProcess::ownHostsSkipReason() + QStringLiteral(" (or no port)")));
    SilentListener silent(SocketAddress::fromNumeric(QStringLiteral("127.0.0.2"), port));
    QVERIFY(silent.isSilent());
    QVERIFY(startCenter("b", QStringLiteral("127.0.0.3"), port));

    LoopbackListener service;
    DaemonProcess* pub = startAgent("pub", "b", service.port(), {}, 0, "centers.test", hosts);
    QVERIFY(pub);
    QVERIFY(pub->output().contains("no answer from 127.0.0.2:" + QByteArray::number(port) +
                                   ", trying the next address"));
}

// "centers.test" is Center a (127.0.0.2), then Center b (127.0.0.3). pub registers on a and
// serves req on b across the Centers; a is killed; pub's next attempt goes to b, which takes
// its name once a's lease has expired, and req reaches pub again, now within b.
void TestE2eCenterCluster::agentMovesOnFromAKilledCenter() {
    quint16 port = 0;
    const QString hosts = twoAddressName(&port);
    if (hosts.isEmpty())
        QSKIP(qPrintable(DaemonProcess::ownHostsSkipReason() + QStringLiteral(" (or no port)")));
    QVERIFY(startCenter("a", QStringLiteral("127.0.0.2"), port));
    QVERIFY(startCenter("b", QStringLiteral("127.0.0.3"), port));
    LoopbackListener service;
    const quint16 offer = TestNet::freePort();
    DaemonProcess* pub = startAgent("pub", "a", service.port(), {}, 0, "centers.test", hosts);
    QVERIFY(pub);
    DaemonProcess* req = startAgent("req", "b", 0, "pub", offer, "127.0.0.3");
    QVERIFY(req);
    QTcpSocket first;
    QTcpSocket* firstEnd = nullptr;
    QVERIFY(openSession(offer, service, &first, &firstEnd));
    QVERIFY(exchange(first, *firstEnd, 64 * 1024, 7));

    center("a").sendSignal(SIGKILL);
    QVERIFY(TestNet::closedByPeer(first, kWaitMs));
    // The agent tries again 30 s after losing its Center.
    QVERIFY(center("b").waitForOutput("event=registered node=pub", 30000 + kWaitMs));
    // req stopped offering pub's service while pub had no Center; it offers it again once b
    // lists pub.
    const QByteArray listening = "Listen() OK! Port=" + QByteArray::number(offer);
    QVERIFY(QTest::qWaitFor([&] { return req->output().count(listening) >= 2; }, kWaitMs));
    QTcpSocket second;
    QTcpSocket* secondEnd = nullptr;
    QVERIFY(openSession(offer, service, &second, &secondEnd));
    QVERIFY(exchange(second, *secondEnd, 64 * 1024, 8));
}
