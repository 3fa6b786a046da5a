// Test peer that collects what it receives, with a pause.
#include "support/PeerCollector.h"

#include <QTcpSocket>

// Gathers a socket's incoming bytes through its signals, which call drain(); while `paused`,
// drain() leaves them in the socket.
PeerCollector::PeerCollector(QTcpSocket* s, qint64 readBufferSize) : socket(s) {
    socket->setReadBufferSize(readBufferSize);
    m_links = {QObject::connect(socket, &QTcpSocket::readyRead, [this] { drain(); }),
               QObject::connect(socket, &QTcpSocket::disconnected, [this] {
                   drain();
                   closed = true;
               })};
}

PeerCollector::~PeerCollector() {
    // The lambdas hold `this`, and the socket may outlive this object.
    for (const QMetaObject::Connection& c : m_links)
        QObject::disconnect(c);
}

void PeerCollector::drain() {
    if (!paused && socket->isOpen())
        data += socket->readAll();
}

void PeerCollector::resume() {
    paused = false;
    // Bytes that arrived during the pause may bring no further readyRead, so they are read now.
    drain();
}
