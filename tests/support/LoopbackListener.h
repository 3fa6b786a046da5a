// A test's listening end on 127.0.0.1 (the Center's relay port, or a local service) that
// accepts connections and keeps them. Owns its server and, through it, the accepted sockets.
#pragma once

#include <QList>
#include <QTcpServer>

class QTcpSocket;

class LoopbackListener {
public:
    LoopbackListener();

    quint16 port() const { return m_server.serverPort(); }
    // The next connection not handed out yet, in arrival order; null after `timeoutMs`.
    QTcpSocket* next(int timeoutMs = 5000);
    // True once `n` connections have arrived in all (within `timeoutMs`); they are in accepted.
    bool waitForConnections(qsizetype n, int timeoutMs = 5000);
    // A connection has arrived that neither next() nor waitForConnections() has taken.
    bool hasPendingConnections() const { return m_server.hasPendingConnections(); }

    QList<QTcpSocket*> accepted;

private:
    QTcpServer m_server;
    qsizetype m_handedOut = 0;
};
