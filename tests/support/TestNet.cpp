// Loopback helpers for the network tests.
#include "support/TestNet.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// Below the system's ephemeral range: a port from inside it could be taken, before the program
// under test listens on it, by an outgoing connection or by a Center's relay port (both pick
// from that range).
quint16 TestNet::freePort() {
    // Used when the range cannot be read or parsed.
    int low = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The file holds two numbers separated by white space; simplified() makes that a single
        // space, so a range of 32768 to 60999 yields 32768.
        const int first = range.read(64).simplified().split(' ').value(0).toInt(&ok);
        if (ok)
            low = first;
    }
    // bounded() excludes its upper end, so a port picked here stays below `low`. The check against
    // 10000 keeps that interval from being empty; after 100 taken ports the system chooses
    // instead.
    for (int tries = 0; low > 10000 && tries < 100; ++tries) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost,
                         quint16(QRandomGenerator::global()->bounded(10000, low))))
            return probe.serverPort();
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray TestNet::readExactly(QTcpSocket& socket, qsizetype n, int timeoutMs) {
    QByteArray got;
    (void)QTest::qWaitFor(
        [&] {
            // Takes all that is there, so the result can be longer than `n`, or shorter after a
            // timeout.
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
    // Rounds up to whole words: 5 bytes need (5 + 3) / 4 = 2 words, of which the return copies the
    // first 5 bytes.
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

int TestNet::blockingEnd(QTcpSocket* socket) {
    const int fd = ::dup(int(socket->socketDescriptor()));
    socket->abort(); // the dup keeps the connection
    // A duplicate shares its status flags with the original, so the non-blocking mode Qt set is
    // still on and has to be cleared.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // When the limit passes, the call fails with EAGAIN, which receiveAll() reports as its error.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

void TestNet::sendAll(int fd, const QByteArray& data) {
    for (qsizetype at = 0; at < data.size();) {
        const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += n;
    }
}

QByteArray TestNet::receiveAll(int fd, int* error) {
    QByteArray out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, n);
    if (error)
        *error = n < 0 ? errno : 0;
    return out;
}

QByteArray TestNet::receiveExactly(int fd, qsizetype n) {
    QByteArray out;
    char buf[65536];
    while (out.size() < n) {
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // read.
        const ssize_t got =
            ::recv(fd, buf, size_t(std::min<qsizetype>(n - out.size(), sizeof buf)), 0);
        if (got <= 0)
            break;
        out.append(buf, got);
    }
    return out;
}

void TestNet::resetClose(int fd) {
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
}

int TestNet::resetAndReadOther(int resetting, int other) {
    resetClose(resetting);
    int error = -1;
    // The reset comes first, because this read blocks until the connection ends. `error` is stored
    // before the close below, which could change errno.
    const bool empty = receiveAll(other, &error).isEmpty();
    ::close(other);
    return empty ? error : -1;
}
