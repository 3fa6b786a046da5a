// Loopback helpers for the network tests.
#include "support/TestNet.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

quint16 TestNet::freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray TestNet::readExactly(QTcpSocket& socket, qsizetype n, int timeoutMs) {
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            got += socket.readAll();
            return got.size() >= n;
        },
        timeoutMs);
    return got;
}

bool TestNet::closedByPeer(QTcpSocket& socket, int timeoutMs) {
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

QByteArray TestNet::randomBytes(qsizetype size, quint32 seed) {
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}
