// Loopback listener for tests.
#include "support/LoopbackListener.h"

#include <QTcpSocket>
#include <QTest>

LoopbackListener::LoopbackListener() {
    m_server.listen(QHostAddress::LocalHost, 0);
}

// Takes one connection at a time from the server, so that any later one stays pending there.
QTcpSocket* LoopbackListener::next(int timeoutMs) {
    if (m_handedOut == accepted.size()) {
        QTcpSocket* s = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                s = m_server.nextPendingConnection();
                return s != nullptr;
            },
            timeoutMs);
        if (!s)
            return nullptr;
        accepted.append(s);
    }
    return accepted.at(m_handedOut++);
}

bool LoopbackListener::waitForConnections(qsizetype n, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                accepted.append(s);
            return accepted.size() >= n;
        },
        timeoutMs);
}
