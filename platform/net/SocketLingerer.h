// Keeps the descriptors of finished connections open for a while after their owners are gone,
// so that the bytes already written still reach the peer. Owns the descriptors it adopts.
//
// Closing a TCP socket while input sits unread in it makes the kernel send a reset, and a
// reset makes the peer discard what it had not read yet: the end of a relayed stream would be
// lost although the agent wrote every byte. A lingering socket has already sent its FIN; it
// reads and discards whatever the peer still sends until the peer closes too, an error ends
// it, or kTimeoutMs pass.
//
// A socket may come with bytes its owner had queued but the kernel had not taken yet (a TLS
// connection's last records and its close_notify): they are written first, as the socket
// takes them, and the FIN follows them.
#pragma once

#include <QByteArray>

class SocketLingerer {
public:
    static constexpr int kTimeoutMs = 10000;

    // Takes over `fd` (a connected TCP socket whose owner has finished with it), with the
    // bytes still to be written to it.
    static void adopt(int fd, const QByteArray& pending = QByteArray());
};
