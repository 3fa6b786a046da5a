// Tests of the local port probe: a free port, ports other programs listen on (loopback or
// every address), and numbers that are no ports.
#include "platform/net/LocalPortProbe.h"
#include "support/TestNet.h"

#include <QTcpServer>
#include <QTest>

class TestLocalPortProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freePortCanBeListenedOn() {
        const quint16 port = TestNet::freePort();
        QVERIFY(LocalPortProbe::canListen(port));
        // The probe leaves nothing behind: the port is still free for the next one.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, port));
    }

    void portInUseIsRefused_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("loopback") << "127.0.0.1";
        QTest::newRow("every IPv4 address") << "0.0.0.0";
    }
    void portInUseIsRefused() {
        QFETCH(QString, address);
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress(address), 0));
        QVERIFY(!LocalPortProbe::canListen(other.serverPort()));
    }

    void numbersThatAreNoPorts_data() {
        QTest::addColumn<int>("port");
        QTest::newRow("0") << 0;
        QTest::newRow("-1") << -1;
        QTest::newRow("65536") << 65536;
        QTest::newRow("70000") << 70000;
    }
    void numbersThatAreNoPorts() {
        QFETCH(int, port);
        QVERIFY(!LocalPortProbe::canListen(port));
    }
};

QTEST_GUILESS_MAIN(TestLocalPortProbe)
#include "tst_localportprobe.moc"
