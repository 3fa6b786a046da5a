// Small loopback helpers shared by the network tests: a port nobody listens on, bounded reads
// and waits on a Qt socket, and reproducible payloads. Owns nothing.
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
};
