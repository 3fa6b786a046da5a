// Raw test peer: non-blocking reads and writes on a descriptor taken from Qt.
#include "support/RawPeer.h"

#include <QTcpSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Keeps a connection usable after its Qt socket is gone, by duplicating the descriptor before the
// abort. drain() and push() then move bytes without waiting and leave their progress in `data` and
// `sent`, so a test repeats them until they return true. resetConnection() ends that use for good.
RawPeer::RawPeer(QTcpSocket*& peer) : fd(::dup(int(peer->socketDescriptor()))) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    peer->abort(); // closes Qt's descriptor only; the connection lives on in ours
    peer = nullptr;
}

RawPeer::~RawPeer() {
    if (fd >= 0)
        ::close(fd);
}

bool RawPeer::drain() {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            data.append(buf, n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        ended = true;
        endError = n < 0 ? errno : 0;
        return true;
    }
}

bool RawPeer::push(const QByteArray& out) {
    // `sent` outlives the call, so a retry must pass the same buffer: with 100 of 300 bytes sent,
    // it offers the last 200.
    while (sent < out.size()) {
        const ssize_t n =
            ::send(fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

void RawPeer::shutdownSends() {
    ::shutdown(fd, SHUT_WR);
}

void RawPeer::resetConnection() {
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd);
    // Keeps the destructor from closing a number that may by then belong to another descriptor.
    fd = -1;
}
