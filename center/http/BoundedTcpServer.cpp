// Status-port listener: a size bound, a time bound and a connection limit in front of Qt's
// HTTP server.
#include "center/http/BoundedTcpServer.h"

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
// Per connection, on the socket itself, so that nothing outlives it: the bytes received since
// the last answer, whether it was ever answered, and the request's deadline (a child timer).
const char kReceived[] = "wkRequestBytes";
const char kAnswered[] = "wkAnswered";
const char kDeadline[] = "wkDeadline";
} // namespace

BoundedTcpServer::BoundedTcpServer(QObject* parent) : QTcpServer(parent) {}

int BoundedTcpServer::openConnections() {
    m_open.removeIf([](const QPointer<QTcpSocket>& s) {
        return !s || s->state() == QAbstractSocket::UnconnectedState;
    });
    return int(m_open.size());
}

static bool isIdle(const QTcpSocket& s) {
    return s.state() == QAbstractSocket::ConnectedState &&
           s.property(kReceived).toLongLong() == 0 && s.bytesToWrite() == 0;
}

int BoundedTcpServer::connectedCount() const {
    return int(std::count_if(m_open.begin(), m_open.end(), [](const QPointer<QTcpSocket>& s) {
        return s && s->state() == QAbstractSocket::ConnectedState;
    }));
}

int BoundedTcpServer::idleConnections() const {
    return int(std::count_if(m_open.begin(), m_open.end(),
                             [](const QPointer<QTcpSocket>& s) { return s && isIdle(*s); }));
}

// m_open is in arrival order, so the first silent one is the oldest.
QTcpSocket* BoundedTcpServer::oldestIdle() const {
    for (const QPointer<QTcpSocket>& s : m_open) {
        if (s && isIdle(*s))
            return s;
    }
    return nullptr;
}

// The HTTP server's handler, which would run after this class's in the same emission, is
// disconnected first, so the parser never sees the excess nor a closed socket. The socket is
// freed on the next loop turn even if the HTTP server has stopped watching it (Qt 6.4
// disconnects every signal of a socket whose request it cannot parse, and leaves it open).
void BoundedTcpServer::closeConnection(QTcpSocket* socket) {
    QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

void BoundedTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (openConnections() >= kMaxConnections) {
        ++m_closedOverLimit;
        QTcpSocket* idle = oldestIdle();
        if (!idle) {
            closeConnection(socket);
            return;
        }
        m_open.removeOne(idle);
        closeConnection(idle);
    }
    m_open.append(socket);
    // Qt never buffers more than one byte past the bound, whoever reads the socket.
    socket->setReadBufferSize(kMaxRequestBytes + 1);
    socket->setProperty(kReceived, qint64(0));
    // Connected before the HTTP server connects its own handler (that happens when
    // newConnection() is emitted, after this returns), so this one sees each new chunk first.
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        const qint64 received = socket->property(kReceived).toLongLong() + socket->bytesAvailable();
        socket->setProperty(kReceived, received);
        if (received <= kMaxRequestBytes)
            return;
        ++m_closedOversized;
        closeConnection(socket);
    });
    auto* deadline = new QTimer(socket);
    deadline->setObjectName(QLatin1String(kDeadline));
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] {
        // An answered connection that sent nothing since is merely idle (keep-alive).
        const bool idle =
            socket->property(kAnswered).toBool() && socket->property(kReceived).toLongLong() == 0;
        if (!idle)
            ++m_closedSlow;
        closeConnection(socket);
    });
    deadline->start(m_maxRequestMs);
    addPendingConnection(socket);
}

void BoundedTcpServer::requestAnswered(QTcpSocket* socket) {
    auto* deadline = socket->findChild<QTimer*>(QLatin1String(kDeadline));
    if (!deadline)
        return; // not one of ours
    socket->setProperty(kReceived, qint64(0));
    socket->setProperty(kAnswered, true);
    deadline->start(m_maxRequestMs);
}
