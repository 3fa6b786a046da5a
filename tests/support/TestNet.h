// Small loopback helpers shared by the network tests: a port nobody listens on, bounded reads
// and waits on a Qt socket, reproducible payloads, and blocking ends that plain threads (or a
// test whose peers are other processes) drive like independent peers. Owns nothing.
#pragma once

#include <QByteArray>

class QTcpSocket;

class TestNet {
public:
    // A loopback port that was free a moment ago (bound to port 0, then released).
    static quint16 freePort();
    // Everything `socket` receives until `n` bytes are there or `timeoutMs` passed.
    static QByteArray readExactly(QTcpSocket& socket, qsizetype n, int timeoutMs = 5000);
    // True once the peer has closed `socket` (within `timeoutMs`).
    static bool closedByPeer(QTcpSocket& socket, int timeoutMs = 5000);
    // `size` pseudo-random bytes, the same for the same seed.
    static QByteArray randomBytes(qsizetype size, quint32 seed);

    // Takes a connected end out of Qt's hands (Qt closes a socket as soon as it reads the end
    // of stream, so it cannot hold a half-closed one): a blocking descriptor the caller owns,
    // whose reads and writes give up after 20 s.
    static int blockingEnd(QTcpSocket* socket);
    // Writes all of `data` (stops early on an error).
    static void sendAll(int fd, const QByteArray& data);
    // Reads until the end of stream or an error; `error` gets 0 for an orderly end, or errno.
    static QByteArray receiveAll(int fd, int* error = nullptr);
    // Reads exactly `n` bytes (fewer on an end or error).
    static QByteArray receiveExactly(int fd, qsizetype n);
    // Closes `fd` with a reset (SO_LINGER 0) instead of an orderly end.
    static void resetClose(int fd);
    // Resets `resetting`, then reads `other` to its end and closes it: the errno that ended it
    // (0 for an orderly end), or -1 when bytes came before the end.
    static int resetAndReadOther(int resetting, int other);
};
