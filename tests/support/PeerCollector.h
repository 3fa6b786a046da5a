// One test peer of a relayed connection: keeps everything its socket receives; while `paused`
// it reads nothing, so the kernel buffers fill up behind it and the TCP window pushes back.
// Does not own the socket.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

class QTcpSocket;

class PeerCollector {
public:
    // `readBufferSize` bounds what Qt reads ahead while paused (small: the kernel holds the rest).
    PeerCollector(QTcpSocket* socket, qint64 readBufferSize);
    ~PeerCollector();
    PeerCollector(const PeerCollector&) = delete;
    PeerCollector& operator=(const PeerCollector&) = delete;

    void drain();
    void resume();

    QTcpSocket* socket;
    QByteArray data;
    bool paused = false;
    bool closed = false; // the peer's end has gone

private:
    QList<QMetaObject::Connection> m_links;
};
