// A test peer speaking through the raw, non-blocking descriptor of a connection taken away
// from Qt, which closes a socket as soon as it reads the end of stream: half-closed sockets
// and resets can then be played and seen from inside the event loop. Owns the descriptor.
#pragma once

#include <QByteArray>

class QTcpSocket;

class RawPeer {
public:
    // Takes `peer`'s connection (Qt's own descriptor is closed, `peer` set to null).
    explicit RawPeer(QTcpSocket*& peer);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // Reads what is there; true once the end of stream (or an error) was seen.
    bool drain();
    // Writes what the socket takes of `out` from `sent` on; true once all is written.
    bool push(const QByteArray& out);
    // Ends the sending side (the peer reads an end of stream).
    void shutdownSends();
    // Closes with a reset instead of an orderly end.
    void resetConnection();

    int fd;
    QByteArray data;
    qsizetype sent = 0;
    bool ended = false;
    int endError = -1; // 0: orderly end; otherwise the errno that ended it
};
