// The etcd client against a real etcd on loopback (leases, transactions, ranges, watches, and
// what happens when etcd is gone, frozen or restarted), and against a stand-in that answers
// rubbish.
#include "center/EtcdClient.h"
#include "center/EtcdLeaseKeeper.h"
#include "center/EtcdWatch.h"
#include "support/EtcdServer.h"
#include "support/TestNet.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <optional>

namespace {

// Long enough for etcd on a busy machine, short enough that a hang fails the test.
constexpr int kWaitMs = 15000;

// Runs one client operation and waits (bounded) for its callback; counts the calls so that a
// second one is caught.
template <typename R, typename Start>
R await(Start start, int* calls = nullptr) {
    // The state lives in shared pointers that the callback copies. If the wait times out and await
    // returns, a reply that comes later still writes to valid memory and not to a dead stack
    // frame.
    auto got = std::make_shared<std::optional<R>>();
    auto count = std::make_shared<int>(0);
    start([got, count](const R& r) {
        ++*count;
        *got = r;
    });
    // On a time-out the result is a default R whose error starts with "(test)". Tests that expect
    // a failure check for that prefix to tell the client's own error from a hang. *calls is not
    // written here, so a caller that started it at 0 and expects 1 fails too.
    if (!QTest::qWaitFor([&] { return got->has_value(); }, kWaitMs)) {
        R r;
        r.error = QStringLiteral("(test) no callback within %1 ms").arg(kWaitMs);
        return r;
    }
    if (calls)
        *calls = *count;
    return **got;
}

// What a watch reported.
struct WatchLog {
    // The handlers capture this, so a log must stay where it is, and stay alive, for as long as a
    // watch can still call them.
    bool started = false;
    QList<EtcdClient::Event> events;
    QList<qint64> messageRevisions;
    std::optional<EtcdClient::WatchEnd> end;
    // Counted apart from `end`, which a second report would simply overwrite; comparing it with 1
    // shows that the end came once.
    int ends = 0;

    EtcdClient::WatchHandlers handlers() {
        EtcdClient::WatchHandlers h;
        h.started = [this] { started = true; };
        h.events = [this](const QList<EtcdClient::Event>& e, qint64 revision) {
            events += e;
            messageRevisions.append(revision);
        };
        h.ended = [this](const EtcdClient::WatchEnd& e) {
            ++ends;
            end = e;
        };
        return h;
    }
};

// A stand-in for etcd that answers every request (once its header is in) with `answer`, then
// closes when `close`; an empty answer is never sent (a server that accepts and stays silent).
class CannedServer {
public:
    CannedServer(const QByteArray& answer, bool close) {
        // Port 0 lets the system pick a free port. Listening starts in the constructor, so
        // endpoint() can be given to a client at once and connections queue until the event loop
        // runs.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this, answer, close] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // takes them until none is left. The sockets are children of the server and go away
            // with it.
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                auto request = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, request, answer, close] {
                    // This is noted before the new bytes are added, so the answer goes out only in
                    // the read that completes the header. If a header ends in the second read and
                    // a body comes in the third, the second read answers and the third finds the
                    // flag true and returns: one answer for a connection, however the request is
                    // split.
                    const bool headerWasIn = request->contains("\r\n\r\n");
                    *request += s->readAll();
                    if (headerWasIn || !request->contains("\r\n\r\n") || answer.isEmpty())
                        return;
                    s->write(answer);
                    // disconnectFromHost() sends what is still queued before it closes, so the
                    // client gets the whole answer and then the end of the stream.
                    if (close)
                        s->disconnectFromHost();
                });
            }
        });
    }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

// Drops white space inside JSON strings as well, which does no harm as long as both sides of a
// comparison go through it. The cast to uchar keeps bytes above 0x7f from turning negative and
// becoming huge code points.
QByteArray withoutSpace(const QByteArray& text) {
    QByteArray out;
    for (const char c : text) {
        if (!QChar::isSpace(uchar(c)))
            out += c;
    }
    return out;
}

// One piece of an HTTP chunked body: the size in hex, then the data, each followed by a line end.
// Thirty bytes start with "1e". Empty data would give "0" and an empty line, which is the mark
// that ends the body, so it must not be used for a piece in the middle.
QByteArray chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

// The length announced is the real one, so whatever is wrong with such a reply lies in its status
// or its body and not in its framing.
QByteArray httpReply(int status, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Most tests share the etcd started once in initTestCase() and keep apart by key prefix. A test
// that stops or freezes etcd starts one of its own, since that would break the tests after it. The
// tests on parsing and canned replies need no etcd and run without one.
class TestEtcdClient : public QObject {
    Q_OBJECT

private:
    // Keys of one test row, apart from every other row's (the shared etcd keeps them all).
    QByteArray prefix() const {
        // For example "/t/leasedKeyVanishes/revoked/", or "/t/createIfAbsentOnce/" for a test
        // without rows. The slash at the end keeps a name from matching a longer one that begins
        // the same way when the prefix is used for a range or a watch.
        QByteArray p = "/t/" + QByteArray(QTest::currentTestFunction()) + '/';
        if (QTest::currentDataTag())
            p += QByteArray(QTest::currentDataTag()) + '/';
        return p;
    }

    // Null when etcd cannot be run here; the tests that use it check for that first and skip.
    std::unique_ptr<EtcdServer> m_etcd;

private Q_SLOTS:
    void initTestCase() {
        if (!EtcdServer::skipReason().isEmpty())
            return; // the tests that need etcd skip one by one
        m_etcd = std::make_unique<EtcdServer>();
        // A failure here makes Qt Test leave out the test functions, so a broken etcd shows as one
        // failure and not as many.
        QVERIFY2(m_etcd->start(), qPrintable(m_etcd->error()));
    }

    void streamSplitsIntoObjects_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("objects");
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("one") << QByteArray("{\"a\":1}") << 1 << true;
        QTest::newRow("several in one read, newlines between")
            << QByteArray("{\"a\":1}\n{\"b\":[1,{\"c\":2}]}\r\n {}") << 3 << true;
        // The first object holds braces, a bracket and an escaped quote inside a string, then a
        // string made of one escaped backslash. The quote after that backslash does end the
        // string, so a scanner that looks only one character back would miss the object's end.
        QTest::newRow("braces and escaped quotes inside strings")
            << QByteArray("{\"a\":\"}{\\\"]\",\"b\":\"\\\\\"}{\"c\":\"{\"}") << 2 << true;
        // An unfinished object is no error, because the rest may come with the next read: one
        // object is taken and the result stays true.
        QTest::newRow("incomplete at the end stays") << QByteArray("{\"a\":1}{\"b\":") << 1 << true;
        // Only white space may stand between objects. The object before the "x" is still handed
        // out, although the call reports failure.
        QTest::newRow("rubbish between objects") << QByteArray("{\"a\":1}x{}") << 1 << false;
        QTest::newRow("not an object") << QByteArray("<html>") << 0 << false;
    }

    // Whatever the reads' sizes, the same objects come out, each whole and in order.
    void streamSplitsIntoObjects() {
        QFETCH(QByteArray, stream);
        QFETCH(int, objects);
        QFETCH(bool, wellFormed);
        // Feeds the stream in pieces of 1 byte, then 2, up to the whole stream at once, so that
        // cuts fall inside strings, escapes and nested objects. The buffer and the scan state
        // start fresh for each step size but are carried from read to read within it.
        for (qsizetype step = 1; step <= stream.size(); ++step) {
            QByteArray buffer;
            EtcdWatch::Scan scan;
            QList<QByteArray> got;
            bool ok = true;
            for (qsizetype at = 0; at < stream.size() && ok; at += step) {
                buffer += stream.mid(at, step);
                ok = EtcdWatch::takeObjects(buffer, got, scan);
            }
            QCOMPARE(ok, wellFormed);
            QCOMPARE(got.size(), objects);
            // Joined together, the objects must be the beginning of the stream. That catches a
            // lost, repeated or reordered object, and leaves room for the rows where an unfinished
            // or bad rest follows.
            QByteArray whole;
            for (const QByteArray& o : got) {
                QVERIFY(o.startsWith('{') && o.endsWith('}'));
                whole += o;
            }
            QVERIFY(withoutSpace(stream).startsWith(withoutSpace(whole)));
        }
    }

    void endpointsAndPrefixes() {
        QCOMPARE(EtcdClient::normalizeEndpoint(QStringLiteral("127.0.0.1:2379")),
                 QStringLiteral("http://127.0.0.1:2379"));
        QCOMPARE(EtcdClient::normalizeEndpoint(QStringLiteral(" http://etcd.example:2379/ ")),
                 QStringLiteral("http://etcd.example:2379"));
        QCOMPARE(EtcdClient::normalizeEndpoint(QStringLiteral("[::1]:2379")),
                 QStringLiteral("http://[::1]:2379"));
        // Refused with an empty result: nothing at all, no port, https, a path after the port, and
        // a port that is not a number.
        for (const char* bad : {"", "etcd", "https://h:2379", "http://h:2379/v3", "h:x"})
            QVERIFY2(EtcdClient::normalizeEndpoint(QLatin1String(bad)).isEmpty(), bad);
        // The end of a prefix range is the first key after all keys with that prefix: the last
        // byte goes up by one, here '/' (0x2f) to '0' (0x30). A 0xff cannot go up, so it is
        // dropped and the byte before it is raised, which turns "a", 0xff, 0xff into "b".
        QCOMPARE(EtcdClient::prefixEnd("a/"), QByteArray("a0"));
        QCOMPARE(EtcdClient::prefixEnd(QByteArray("a\xff\xff", 3)), QByteArray("b"));
        // With no byte left to raise there is no upper bound. etcd takes a range end of one zero
        // byte as "to the end of the key space", which is not the same as an empty range end.
        QCOMPARE(EtcdClient::prefixEnd(QByteArray("\xff", 1)), QByteArray(1, '\0'));
        QCOMPARE(EtcdClient::prefixEnd(QByteArray()), QByteArray(1, '\0'));
    }

    // The first write takes the key; the second is refused and shows who holds it.
    void createIfAbsentOnce() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        EtcdClient client({m_etcd->endpoint()});
        // The length is given because the literal contains a zero byte, where a plain C string
        // would stop. The key must come back from etcd byte for byte further down.
        const QByteArray key = prefix() + QByteArray("name\0\xff", 6);
        const auto lease =
            await<EtcdClient::LeaseResult>([&](auto done) { client.grantLease(10, done); });
        QVERIFY2(lease.ok, qPrintable(lease.error));
        QVERIFY(lease.lease != 0);

        const auto first = await<EtcdClient::TxnResult>(
            [&](auto done) { client.createIfAbsent(key, "center-a", lease.lease, done); });
        QVERIFY2(first.ok, qPrintable(first.error));
        QVERIFY(first.succeeded);
        QVERIFY(first.revision > 0);

        int calls = 0;
        // The refused write carries lease 0, that is none, so the lease shown in `current` can
        // only be the first writer's.
        const auto second = await<EtcdClient::TxnResult>(
            [&](auto done) { client.createIfAbsent(key, "center-b", 0, done); }, &calls);
        QVERIFY2(second.ok, qPrintable(second.error));
        QVERIFY(!second.succeeded);
        QVERIFY(second.current.has_value());
        QCOMPARE(second.current->key, key);
        QCOMPARE(second.current->value, QByteArray("center-a"));
        QCOMPARE(second.current->lease, lease.lease);
        // Equal create and modification revisions, both those of the first write, show that the
        // key was written exactly once.
        QCOMPARE(second.current->modRevision, first.revision);
        QCOMPARE(second.current->createRevision, first.revision);
        QCOMPARE(second.revision, first.revision); // nothing was written
        QCOMPARE(calls, 1);
    }

    void compareAndWrite_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("currentRevision");
        // Whether the write is to go through; false means that etcd answered but the comparison
        // did not hold, which is not an error.
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QByteArray>("valueAfter"); // empty: the key is gone
        QTest::newRow("putIf, revision current") << "putIf" << true << true << QByteArray("new");
        QTest::newRow("putIf, revision stale") << "putIf" << false << false << QByteArray("old");
        QTest::newRow("removeIf, revision current") << "removeIf" << true << true << QByteArray();
        QTest::newRow("removeIf, revision stale")
            << "removeIf" << false << false << QByteArray("old");
        // remove takes no revision, so the value in the second column plays no part in this row.
        QTest::newRow("remove") << "remove" << true << true << QByteArray();
    }

    void compareAndWrite() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QFETCH(QString, operation);
        QFETCH(bool, currentRevision);
        QFETCH(bool, succeeded);
        QFETCH(QByteArray, valueAfter);
        EtcdClient client({m_etcd->endpoint()});
        const QByteArray key = prefix() + "k";
        const auto put =
            await<EtcdClient::Result>([&](auto done) { client.put(key, "old", 0, done); });
        QVERIFY2(put.ok, qPrintable(put.error));
        // The put set the key's modification revision to put.revision. With 12, say, the stale
        // rows compare against 11, which the key no longer has, and the write must be refused.
        const qint64 expected = currentRevision ? put.revision : put.revision - 1;

        EtcdClient::TxnResult r;
        if (operation == QLatin1String("putIf"))
            r = await<EtcdClient::TxnResult>(
                [&](auto done) { client.putIf(key, "new", 0, expected, done); });
        else if (operation == QLatin1String("removeIf"))
            r = await<EtcdClient::TxnResult>(
                [&](auto done) { client.removeIf(key, expected, done); });
        else
            r = await<EtcdClient::TxnResult>([&](auto done) { client.remove(key, done); });
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.succeeded, succeeded);
        // A refusal brings the key as it stands, still at the revision of the first put, so a
        // caller can see what it lost to without another request.
        if (!succeeded) {
            QVERIFY(r.current.has_value());
            QCOMPARE(r.current->modRevision, put.revision);
        }
        if (operation == QLatin1String("remove")) {
            QVERIFY(r.current.has_value()); // what was deleted
            QCOMPARE(r.current->value, QByteArray("old"));
        }

        const auto after =
            await<EtcdClient::RangeResult>([&](auto done) { client.get(key, done); });
        QVERIFY2(after.ok, qPrintable(after.error));
        // Reading a key that is not there succeeds with an empty list, so the missing key shows in
        // the list and not in `ok`.
        if (valueAfter.isEmpty()) {
            QVERIFY(after.keyValues.isEmpty());
        } else {
            QCOMPARE(after.keyValues.size(), 1);
            QCOMPARE(after.keyValues.first().value, valueAfter);
        }
    }

    // A prefix range holds exactly the keys under the prefix (bytes of any value), in key order,
    // and removePrefix clears exactly those.
    void rangeAndRemovePrefix() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        EtcdClient client({m_etcd->endpoint()});
        // The prefix ends in 0x01 0xff, so its range end has to drop the 0xff and raise the 0x01
        // to 0x02. Raising the last byte alone would wrap around and give a wrong range.
        const QByteArray p = prefix() + QByteArray("\x01\xff", 2);
        // Listed in byte order, the order etcd returns them in, since the loop below compares by
        // position.
        const QList<QByteArray> inside{p, p + QByteArray(1, '\0'), p + "a", p + "\xff\xff"};
        // The two nearest neighbours: the prefix without its last byte, which sorts just before
        // the range, and the key equal to the range's end, which is no longer part of it.
        const QList<QByteArray> outside{p.chopped(1), prefix() + QByteArray("\x02", 1)};
        for (const QByteArray& key : inside + outside) {
            const auto r =
                await<EtcdClient::Result>([&](auto done) { client.put(key, "v:" + key, 0, done); });
            QVERIFY2(r.ok, qPrintable(r.error));
        }
        const auto range =
            await<EtcdClient::RangeResult>([&](auto done) { client.rangePrefix(p, done); });
        QVERIFY2(range.ok, qPrintable(range.error));
        QCOMPARE(range.keyValues.size(), inside.size());
        for (int i = 0; i < inside.size(); ++i) {
            QCOMPARE(range.keyValues.at(i).key, inside.at(i));
            QCOMPARE(range.keyValues.at(i).value, "v:" + inside.at(i));
        }
        const auto removed =
            await<EtcdClient::Result>([&](auto done) { client.removePrefix(p, done); });
        QVERIFY2(removed.ok, qPrintable(removed.error));
        // The wider prefix covers the inside and the outside keys, so exactly the two outside ones
        // must remain.
        const auto rest =
            await<EtcdClient::RangeResult>([&](auto done) { client.rangePrefix(prefix(), done); });
        QCOMPARE(rest.keyValues.size(), outside.size());
        QVERIFY(rest.revision >= removed.revision);
    }

    void leasedKeyVanishes_data() {
        QTest::addColumn<bool>("revoke");
        QTest::newRow("revoked") << true;
        QTest::newRow("expired without keep-alive") << false;
    }

    void leasedKeyVanishes() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QFETCH(bool, revoke);
        EtcdClient client({m_etcd->endpoint()});
        const QByteArray key = prefix() + "k";
        const auto lease =
            await<EtcdClient::LeaseResult>([&](auto done) { client.grantLease(2, done); });
        QVERIFY2(lease.ok, qPrintable(lease.error));
        QVERIFY(lease.ttl >= 2); // etcd raises a TTL below its minimum, never lowers one
        const auto put =
            await<EtcdClient::Result>([&](auto done) { client.put(key, "v", lease.lease, done); });
        QVERIFY2(put.ok, qPrintable(put.error));

        WatchLog log;
        // Starting one past the put leaves the put itself out, so the first event can only be the
        // deletion. The fixed start also means that a lease that runs out before the watch is up
        // is still reported.
        const auto watch = client.watchPrefix(key, put.revision + 1, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.started, kWaitMs);
        if (revoke) {
            const auto r = await<EtcdClient::Result>(
                [&](auto done) { client.revokeLease(lease.lease, done); });
            QVERIFY2(r.ok, qPrintable(r.error));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), kWaitMs);
        QCOMPARE(log.events.size(), 1);
        QCOMPARE(log.events.first().type, EtcdClient::Event::Delete);
        QCOMPARE(log.events.first().keyValue.key, key);

        // etcd answers a keep-alive for an unknown lease without an error and with a TTL of 0. The
        // TTL, not `ok`, tells whether the lease still exists.
        const auto alive = await<EtcdClient::LeaseResult>(
            [&](auto done) { client.keepAliveLease(lease.lease, done); });
        QVERIFY2(alive.ok, qPrintable(alive.error));
        QCOMPARE(alive.ttl, 0); // the lease is gone
    }

    // Renewed every third of its TTL, a leased key outlives the TTL several times over.
    void keeperKeepsLeaseAlive() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        EtcdClient client({m_etcd->endpoint()});
        const QByteArray key = prefix() + "k";
        const auto lease =
            await<EtcdClient::LeaseResult>([&](auto done) { client.grantLease(2, done); });
        QVERIFY2(lease.ok, qPrintable(lease.error));
        EtcdLeaseKeeper keeper(client, lease.lease, lease.ttl);
        QString lost;
        keeper.setLostHandler([&](const QString& reason) { lost = reason; });
        keeper.start();
        const auto put =
            await<EtcdClient::Result>([&](auto done) { client.put(key, "v", lease.lease, done); });
        QVERIFY2(put.ok, qPrintable(put.error));
        WatchLog log;
        const auto watch = client.watchPrefix(key, put.revision + 1, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.started, kWaitMs);

        // Nothing is awaited here: what is tested is that no expiry comes in three TTLs.
        QTest::qWait(int(3 * lease.ttl * 1000));
        // With a TTL of 2 the wait was 6 seconds, so a lease that was not renewed would have run
        // out during it. The keeper's own view and the watch's are both checked, since a keeper
        // could believe in a lease that etcd has dropped.
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
        QVERIFY(keeper.alive());
        QVERIFY(log.events.isEmpty());
        const auto still =
            await<EtcdClient::RangeResult>([&](auto done) { client.get(key, done); });
        QCOMPARE(still.keyValues.size(), 1);

        // Stopped, the keeper leaves the lease to expire, without a report.
        keeper.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), kWaitMs);
        QCOMPARE(log.events.first().type, EtcdClient::Event::Delete);
        QVERIFY(lost.isEmpty());
    }

    void keeperReportsLoss_data() {
        QTest::addColumn<QString>("cause");
        QTest::newRow("revoked elsewhere") << "revoke";
        QTest::newRow("etcd frozen") << "freeze";
        QTest::newRow("etcd stopped") << "stop";
    }

    // However the lease goes, the keeper says so once, within about its TTL.
    void keeperReportsLoss() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QFETCH(QString, cause);
        // Freezing or stopping hits the whole server, so those rows get their own etcd; revoking
        // touches one lease and can use the shared one.
        std::unique_ptr<EtcdServer> own;
        EtcdServer* etcd = m_etcd.get();
        if (cause != QLatin1String("revoke")) {
            own = std::make_unique<EtcdServer>();
            QVERIFY2(own->start(), qPrintable(own->error()));
            etcd = own.get();
        }
        EtcdClient client({etcd->endpoint()});
        // Well below the TTL of 2 seconds, so that a renewal an unresponsive etcd leaves hanging
        // is given up while the lease may still be alive.
        client.setTimeoutMs(500);
        const auto lease =
            await<EtcdClient::LeaseResult>([&](auto done) { client.grantLease(2, done); });
        QVERIFY2(lease.ok, qPrintable(lease.error));
        auto keeper = std::make_unique<EtcdLeaseKeeper>(client, lease.lease, lease.ttl);
        QStringList lost;
        // The handler destroys the keeper that is calling it, so the keeper must not touch its own
        // members after the call. The reason is stored first, while the keeper and what it lends
        // to the handler still exist.
        keeper->setLostHandler([&](const QString& reason) {
            lost.append(reason);
            keeper.reset(); // the owner drops it from its handler
        });
        keeper->start();

        if (cause == QLatin1String("revoke")) {
            const auto r = await<EtcdClient::Result>(
                [&](auto done) { client.revokeLease(lease.lease, done); });
            QVERIFY2(r.ok, qPrintable(r.error));
        } else if (cause == QLatin1String("freeze")) {
            etcd->freeze();
        } else {
            QVERIFY(etcd->stop());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!lost.isEmpty(), kWaitMs);
        QVERIFY(!keeper);
        QVERIFY2(lost.first().contains(QString::number(lease.lease)), qPrintable(lost.first()));
        // Nothing more comes: the keeper is gone; pending replies must not reach it.
        if (cause == QLatin1String("freeze"))
            etcd->thaw();
        QCOMPARE(lost.size(), 1);
    }

    // Many changes, one of them a value far larger than one read, come in order and complete.
    void watchDeliversInOrder() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        EtcdClient client({m_etcd->endpoint()});
        const QByteArray p = prefix();
        WatchLog log;
        // No earlier revision is asked for, so the watch has to be confirmed before the first
        // change is sent, or that change could be missed.
        const auto watch = client.watchPrefix(p, 0, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.started, kWaitMs);

        struct Change {
            bool put;
            QByteArray key;
            QByteArray value;
        };
        QList<Change> changes;
        // 150 changes over 7 keys, every fifth a removal. Change 4 is the first to touch key 4 and
        // removes it, so it finds nothing, while change 9 removes key 2, which change 2 had put.
        // Change 60 is a put and carries the large value.
        for (int i = 0; i < 150; ++i) {
            const QByteArray key = p + QByteArray::number(i % 7);
            if (i % 5 == 4)
                changes.append({false, key, {}});
            else
                changes.append({true, key,
                                i == 60 ? TestNet::randomBytes(100 * 1024, 7)
                                        : "value " + QByteArray::number(i)});
        }
        // One after the other, each sent when the last one is done, so that etcd applies them
        // in this order.
        QList<qint64> revisions;
        QString failed;
        // A std::function, so that the callbacks can call it again for the next change. They hold
        // the locals by reference, which must therefore live until the last reply, but copy i,
        // since the parameter is gone by then.
        std::function<void(int)> next = [&](int i) {
            if (i == changes.size())
                return;
            const Change& c = changes.at(i);
            if (c.put) {
                client.put(c.key, c.value, 0, [&, i](const EtcdClient::Result& r) {
                    // The chain goes on after an error, so the number of revisions still reaches
                    // the number of changes and the test fails with the reason and not with a
                    // time-out.
                    if (!r.ok)
                        failed = r.error;
                    revisions.append(r.revision);
                    next(i + 1);
                });
            } else {
                client.remove(c.key, [&, i](const EtcdClient::TxnResult& r) {
                    if (!r.ok)
                        failed = r.error;
                    // 0 marks a removal that found no key; no real change has that revision, so
                    // the loop below can sort these out.
                    revisions.append(r.succeeded ? r.revision : 0);
                    next(i + 1);
                });
            }
        };
        next(0);
        QTRY_COMPARE_WITH_TIMEOUT(revisions.size(), changes.size(), kWaitMs);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));

        // A delete of a key that was not there changes nothing and is not an event.
        QList<Change> expected;
        QList<qint64> expectedRevisions;
        for (int i = 0; i < changes.size(); ++i) {
            if (revisions.at(i) != 0) {
                expected.append(changes.at(i));
                expectedRevisions.append(revisions.at(i));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), expected.size(), kWaitMs);
        for (int i = 0; i < expected.size(); ++i) {
            const EtcdClient::Event& e = log.events.at(i);
            QCOMPARE(e.type,
                     expected.at(i).put ? EtcdClient::Event::Put : EtcdClient::Event::Delete);
            QCOMPARE(e.keyValue.key, expected.at(i).key);
            QCOMPARE(e.keyValue.value, expected.at(i).value);
            // For a deletion the modification revision is that of the deletion itself, so puts and
            // deletions are checked in the same way.
            QCOMPARE(e.keyValue.modRevision, expectedRevisions.at(i));
        }
        // The point to resume from is one past the last change delivered; removals that found
        // nothing do not move it.
        QCOMPARE(watch->nextRevision(), expectedRevisions.last() + 1);
        QVERIFY(!log.end.has_value());
    }

    // A watch broken by etcd's restart resumes from where it stopped: nothing missed, nothing
    // twice.
    void watchResumesAfterRestart() {
        if (EtcdServer::skipReason().size())
            QSKIP(qPrintable(EtcdServer::skipReason()));
        // A server of its own, because it is stopped. It has to come back at the same endpoint
        // with its data, since the client is kept and the old revisions must still mean something.
        EtcdServer etcd;
        QVERIFY2(etcd.start(), qPrintable(etcd.error()));
        EtcdClient client({etcd.endpoint()});
        const QByteArray p = prefix();
        WatchLog log;
        auto watch = client.watchPrefix(p, 0, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.started, kWaitMs);
        for (const char* key : {"a", "b"}) {
            const auto r =
                await<EtcdClient::Result>([&](auto done) { client.put(p + key, "1", 0, done); });
            QVERIFY2(r.ok, qPrintable(r.error));
        }
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 2, kWaitMs);

        QVERIFY(etcd.stop());
        // The watch does not reconnect by itself: it ends with a reason and the next revision, and
        // its owner starts a new one.
        QTRY_VERIFY_WITH_TIMEOUT(log.end.has_value(), kWaitMs);
        QCOMPARE(log.end->reason, EtcdClient::WatchEnd::Broken);
        QVERIFY(!log.end->error.isEmpty());
        const qint64 from = log.end->nextRevision;
        // If "a" was written at revision 2 and "b" at 3, this is 4, and the two changes made after
        // the restart are 4 and 5.
        QCOMPARE(from, log.events.last().keyValue.modRevision + 1);

        QVERIFY2(etcd.start(), qPrintable(etcd.error()));
        // Changes made while nobody watched.
        for (const char* key : {"c", "a"}) {
            const auto r =
                await<EtcdClient::Result>([&](auto done) { client.put(p + key, "2", 0, done); });
            QVERIFY2(r.ok, qPrintable(r.error));
        }
        WatchLog resumed;
        // The new watch starts at the saved revision and not at the present, which is why changes
        // made before it existed still arrive, in their order.
        watch = client.watchPrefix(p, from, resumed.handlers());
        QTRY_COMPARE_WITH_TIMEOUT(resumed.events.size(), 2, kWaitMs);
        QCOMPARE(resumed.events.at(0).keyValue.key, p + "c");
        QCOMPARE(resumed.events.at(1).keyValue.key, p + "a");
        QCOMPARE(resumed.events.at(1).keyValue.value, QByteArray("2"));
        QCOMPARE(log.ends, 1);
    }

    // A watch from a revision etcd no longer keeps says so, with the oldest it has.
    void watchReportsCompaction() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        EtcdClient client({m_etcd->endpoint()});
        const QByteArray key = prefix() + "k";
        const auto first =
            await<EtcdClient::Result>([&](auto done) { client.put(key, "1", 0, done); });
        const auto second =
            await<EtcdClient::Result>([&](auto done) { client.put(key, "2", 0, done); });
        QVERIFY2(second.ok, qPrintable(second.error));
        // Compaction drops the history of the whole store before this revision, not just this
        // key's. The later test on the shared etcd is unaffected because it watches from its own
        // newer writes.
        const auto compacted =
            await<EtcdClient::Result>([&](auto done) { client.compact(second.revision, done); });
        QVERIFY2(compacted.ok, qPrintable(compacted.error));

        WatchLog log;
        EtcdClient::WatchHandlers handlers = log.handlers();
        std::unique_ptr<EtcdWatch> watch;
        const auto ended = handlers.ended;
        // Wraps the log's handler so that the watch is destroyed from inside its own callback. The
        // log goes first, because `e` may belong to the watch. The end must come from the event
        // loop, after watchPrefix() has returned and `watch` has been set.
        handlers.ended = [&](const EtcdClient::WatchEnd& e) {
            ended(e);
            watch.reset(); // the owner drops it from its handler
        };
        watch = client.watchPrefix(key, first.revision, std::move(handlers));
        QTRY_VERIFY_WITH_TIMEOUT(log.end.has_value(), kWaitMs);
        QCOMPARE(log.end->reason, EtcdClient::WatchEnd::Compacted);
        // The revision reported is the oldest one a new watch can start from.
        QCOMPARE(log.end->compactRevision, second.revision);
        QVERIFY(log.events.isEmpty());
        QVERIFY(!watch);
    }

    void unreachableFailsClearly_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("stopped") << "stop";
        QTest::newRow("frozen") << "freeze";
    }

    // Requests and watches fail with a reason, within the time-out, and do not hang.
    void unreachableFailsClearly() {
        if (EtcdServer::skipReason().size())
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QFETCH(QString, state);
        EtcdServer etcd;
        QVERIFY2(etcd.start(), qPrintable(etcd.error()));
        EtcdClient client({etcd.endpoint()});
        client.setTimeoutMs(500);
        if (state == QLatin1String("stop"))
            QVERIFY(etcd.stop());
        else
            etcd.freeze();

        int calls = 0;
        const auto put = await<EtcdClient::Result>(
            [&](auto done) { client.put(prefix() + "k", "v", 0, done); }, &calls);
        QVERIFY(!put.ok);
        // The error names the endpoint, so that with several configured one can tell which of them
        // failed; the next check rules out await's own time-out text.
        QVERIFY2(put.error.contains(etcd.endpoint()), qPrintable(put.error));
        QVERIFY2(!put.error.startsWith(QLatin1String("(test)")), qPrintable(put.error));
        QCOMPARE(calls, 1);
        const auto grant =
            await<EtcdClient::LeaseResult>([&](auto done) { client.grantLease(5, done); });
        QVERIFY(!grant.ok);
        QVERIFY(!grant.error.isEmpty());

        WatchLog log;
        const auto watch = client.watchPrefix(prefix(), 0, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.end.has_value(), kWaitMs);
        QCOMPARE(log.end->reason, EtcdClient::WatchEnd::Broken);
        QVERIFY2(log.end->error.contains(etcd.endpoint()), qPrintable(log.end->error));
        // A watch that etcd did not confirm must not claim to have started, even if a connection
        // was made.
        QVERIFY(!log.started);

        // Back again, the same client carries on.
        if (state == QLatin1String("stop"))
            QVERIFY2(etcd.start(), qPrintable(etcd.error()));
        else
            etcd.thaw();
        // The same client is used on purpose: earlier failures must not leave it stuck in a failed
        // state.
        const auto again =
            await<EtcdClient::Result>([&](auto done) { client.put(prefix() + "k", "v", 0, done); });
        QVERIFY2(again.ok, qPrintable(again.error));
    }

    void nextEndpointTakesOver_data() {
        QTest::addColumn<QString>("first");
        QTest::newRow("nobody listens") << "refused";
        QTest::newRow("accepts, never answers") << "silent";
        QTest::newRow("answers rubbish") << "rubbish";
        QTest::newRow("unavailable") << "unavailable";
    }

    // A dead first endpoint costs at most one time-out; the client then stays on the live one.
    void nextEndpointTakesOver() {
        if (!m_etcd)
            QSKIP(qPrintable(EtcdServer::skipReason()));
        QFETCH(QString, first);
        std::unique_ptr<CannedServer> canned;
        QString dead;
        if (first == QLatin1String("refused")) {
            dead = QStringLiteral("127.0.0.1:%1").arg(TestNet::freePort());
        } else {
            const QByteArray answer =
                first == QLatin1String("silent") ? QByteArray()
                : first == QLatin1String("rubbish")
                    ? QByteArray("\x16\x03\x01 not http at all\r\n\r\n")
                    : httpReply(503, R"({"error":"down","message":"down","code":14})");
            canned = std::make_unique<CannedServer>(answer, true);
            dead = canned->endpoint();
        }
        EtcdClient client({dead, m_etcd->endpoint()});
        client.setTimeoutMs(1000);
        const auto put =
            await<EtcdClient::Result>([&](auto done) { client.put(prefix() + "k", "v", 0, done); });
        QVERIFY2(put.ok, qPrintable(put.error));
        QCOMPARE(client.currentEndpoint(), m_etcd->endpoint());

        WatchLog log;
        // Starting at the put's own revision, not one past it, brings back the write already made:
        // one event without writing again.
        const auto watch = client.watchPrefix(prefix(), put.revision, log.handlers());
        QTRY_COMPARE_WITH_TIMEOUT(log.events.size(), 1, kWaitMs);
        QCOMPARE(watch->endpoint(), m_etcd->endpoint());

        // Starting on the dead one, a watch moves on too.
        EtcdClient fresh({dead, m_etcd->endpoint()});
        fresh.setTimeoutMs(1000);
        WatchLog log2;
        const auto watch2 = fresh.watchPrefix(prefix(), put.revision, log2.handlers());
        QTRY_COMPARE_WITH_TIMEOUT(log2.events.size(), 1, kWaitMs);
        QVERIFY(!log2.end.has_value());
    }

    void malformedReplyIsAnError_data() {
        QTest::addColumn<QByteArray>("answer");
        // The length counts 7 letters, the zero byte, 0xff and the 4 bytes of the empty line. That
        // empty line matters, as it makes the bytes look like a finished header.
        QTest::newRow("not HTTP") << QByteArray("garbage\x00\xff\r\n\r\n", 13);
        QTest::newRow("not JSON") << httpReply(200, "<html>etcd?</html>");
        QTest::newRow("a JSON array") << httpReply(200, "[1,2]");
        QTest::newRow("JSON cut short") << httpReply(200, R"({"header":{"revision":)");
        // 13 bytes of valid JSON where 100 were announced, then the connection closes. The body
        // parses, so only the missing length gives the fault away; in the row before, the length
        // is right and the JSON is not.
        QTest::newRow("body shorter than announced")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"header\":{}}");
        QTest::newRow("refused, not JSON") << httpReply(400, "\xff\xfe");
        QTest::newRow("empty") << httpReply(200, "");
    }

    // Rubbish from the other end is a failed request with a reason, never a crash or a hang.
    void malformedReplyIsAnError() {
        QFETCH(QByteArray, answer);
        CannedServer canned(answer, true);
        EtcdClient client({canned.endpoint()});
        client.setTimeoutMs(1000);
        int calls = 0;
        const auto range = await<EtcdClient::RangeResult>(
            [&](auto done) { client.rangePrefix("k", done); }, &calls);
        QVERIFY(!range.ok);
        QVERIFY(!range.error.isEmpty());
        QVERIFY2(!range.error.startsWith(QLatin1String("(test)")), qPrintable(range.error));
        QCOMPARE(calls, 1);
        // A second kind of request, since range and transaction replies have different contents to
        // read and each must fail cleanly.
        const auto txn = await<EtcdClient::TxnResult>(
            [&](auto done) { client.createIfAbsent("k", "v", 0, done); });
        QVERIFY(!txn.ok);
        QVERIFY(!txn.error.isEmpty());
    }

    void malformedWatchStreamEnds_data() {
        QTest::addColumn<QByteArray>("afterCreated");
        QTest::newRow("rubbish") << QByteArray("<html>");
        QTest::newRow("an object that is not JSON") << QByteArray("{\"result\":{,,}}");
        QTest::newRow("an error message") << QByteArray(R"({"error":{"message":"boom"}})");
        QTest::newRow("the stream ends") << QByteArray();
    }

    // A stream that goes wrong after the watch was confirmed ends it Broken, once; the events
    // before it (one of them split over two chunks) were delivered.
    void malformedWatchStreamEnds() {
        QFETCH(QByteArray, afterCreated);
        const QByteArray created = R"({"result":{"header":{"revision":"7"},"created":true}})";
        // etcd's JSON interface carries keys and values in base64 and 64-bit numbers as strings;
        // the checks below expect them decoded to "k_" and "v".
        const QByteArray event =
            R"({"result":{"header":{"revision":"8"},"events":[{"kv":{"key":"a18=","value":"dg==","mod_revision":"8"}}]}})";
        // The first chunk holds the confirmation and the first 30 bytes of the event, which end
        // inside the word "revision" just before its closing quote. The watch must keep that piece
        // until the second chunk completes it.
        QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" +
                            chunk(created + "\n" + event.left(30)) + chunk(event.mid(30) + "\n");
        if (!afterCreated.isEmpty())
            answer += chunk(afterCreated);
        else
            answer += "0\r\n\r\n";
        // The connection is closed only in the row where the stream ends. In the others it stays
        // open, so the watch has to end because of what it read.
        CannedServer canned(answer, afterCreated.isEmpty());
        EtcdClient client({canned.endpoint()});
        client.setTimeoutMs(1000);
        WatchLog log;
        const auto watch = client.watchPrefix("k", 0, log.handlers());
        QTRY_VERIFY_WITH_TIMEOUT(log.end.has_value(), kWaitMs);
        QVERIFY(log.started);
        QCOMPARE(log.events.size(), 1);
        QCOMPARE(log.events.first().keyValue.key, QByteArray("k_"));
        QCOMPARE(log.events.first().keyValue.value, QByteArray("v"));
        QCOMPARE(log.end->reason, EtcdClient::WatchEnd::Broken);
        QVERIFY(!log.end->error.isEmpty());
        // One past the event at revision 8, so a watch that ends on rubbish can still be resumed
        // without a gap.
        QCOMPARE(log.end->nextRevision, 9);
        QVERIFY(!watch->active());
        QCOMPARE(log.ends, 1);
    }
};

// Runs the tests with an event loop but without a display, which is all that the sockets and
// timers need.
QTEST_GUILESS_MAIN(TestEtcdClient)
#include "tst_etcdclient.moc"
