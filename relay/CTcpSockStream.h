// One relay leg: bytes it receives go into the direction the opposite leg (pairSocket) writes
// out, and it writes out the direction it owns itself. Owns its outbound direction
// (RelayDirection: the bytes queued for its own peer) and borrows the opposite leg's while the
// two are linked; does not own its parent or its opposite leg. Both legs run the same code,
// each direction's state lives in that direction, and neither leg changes the other's fields.
//
// A direction holds nothing until the legs relay: a pipe is borrowed when bytes first move and
// given back whenever it is empty, so set-up and idle sessions cost no buffer. Bytes move with
// splice(2) through the pipe; where no pipe can be had (no descriptor left, or
// WK_RELAY_COPY=ring) the direction falls back to a ring in user space, allocated then. A
// link with a TLS leg (TlsSocket, once its handshake is done) copies through the ring both
// ways; plain legs keep splicing.
//
// Back-pressure never sleeps: a leg that may not read (no opposite leg yet, or the opposite
// leg's buffer is full) pauses its read announcements and is resumed when room appears; a
// leg whose write would block waits for OnSend. A leg never reads more than the opposite
// leg's free space, so unread data stays in the kernel and the TCP window slows the sender.
//
// Ends of stream are carried through: once a peer's bytes have all been written to the other
// peer, the other socket's sending side is shut down and the opposite direction keeps flowing
// until its peer ends too (or nothing moves either way for idleTimeoutMs). A reset or error on
// either side resets both at once.
//
// Every notification to the parent is the last thing a handler does: the parent may delete
// this leg, its opposite leg and itself inside it.
#pragma once

#include "platform/net/TlsSocket.h"
#include "relay/CTcpSockStreamParent.h"
#include "relay/RelayDirection.h"

#include <memory>

class QObject;
class QTimer;

class CTcpSockStream : public TlsSocket {
public:
    CTcpSockStream();
    ~CTcpSockStream() override;

    // Sets the send buffer's size (both owners pass 128 KiB); nothing is allocated here. A
    // later call keeps the size it already has.
    void allocateBuffers(quint32 size);
    // Links this leg and `other` as each other's pairSocket with both streamMode 2, and
    // resumes reading on both: bytes that waited in either socket flow first.
    static void link(CTcpSockStream* a, CTcpSockStream* b);
    // Writes as much of the send buffer as the socket takes. Returns true when it delivered
    // a notification (the caller then touches nothing of either leg): an error, or the close of
    // the opposite leg that was waiting for this buffer to drain.
    bool writeSendBuffer();

    quint32 freeSpace() const { return m_outbound.freeSpace(); }

    // How long a half-closed session may stay without a byte either way (tests shorten it).
    static int idleTimeoutMs();
    static void setIdleTimeoutMs(int ms);

    enum class StreamMode : int { Idle = 0, Connecting = 1, Relaying = 2 };
    using ClosePending = RelayDirection::ClosePending;

    StreamMode streamMode() const { return m_streamMode; }
    // The forward pair's Center leg while its connect is pending; link() sets Relaying.
    void markConnecting() { m_streamMode = StreamMode::Connecting; }
    CTcpSockStream* pairSocket() const { return m_pairSocket; }
    quint32 sendBufferSize() const { return m_outbound.size(); }
    // Bytes queued in this leg's send buffer, not yet taken by the socket.
    quint32 sendRemain() const { return m_outbound.remain(); }
    // Bytes this leg has written to its own peer: what the relay delivered in that direction,
    // counted as the socket takes them, whichever carrier moved them, and kept after the
    // descriptor is closed, reset or handed to the lingerer.
    quint64 bytesWritten() const { return m_outbound.bytesWritten(); }
    // Whether this leg's peer has ended while the opposite leg still holds bytes it sent.
    ClosePending closePending() const {
        return m_inbound ? m_inbound->closePending() : ClosePending::No;
    }

    QString kind;
    int index = 0;
    CTcpSockStreamParent* parent = nullptr;

    // OnClose(0) is also called by the opposite leg to finish a pending close.
    void OnClose(int errorCode) override;

protected:
    void OnReceive(int errorCode) override;
    void OnSend(int errorCode) override;
    void OnAccept(int errorCode) override;
    void OnConnect(int errorCode) override;
    void OnOutOfBandData(int errorCode) override;
    void OnPeerHangup() override;

private:
    friend class TcpSockStreamSeam; // tests only: sets the mode without linking

    // Sets this leg's half of a link: `other` becomes its pairSocket, whose outbound direction
    // it reads into.
    void attach(CTcpSockStream* other);
    // `other` is going away: forgets it if it is this leg's pairSocket.
    void detach(const CTcpSockStream* other);
    void waitForPair();
    void stall(RelayDirection::Stall why);
    void resumeStalledPair();
    void deferPeerClose();
    // The close-pending rule for an orderly end of this leg's peer; true when it notified.
    bool peerClosed();
    // A reset or error on either side: both connections are reset and the parent is told.
    bool brokeOff(int error);
    void watchIdle();
    void idleCheck();

    StreamMode m_streamMode = StreamMode::Idle;
    CTcpSockStream* m_pairSocket = nullptr;
    // What this leg writes to its own peer; the opposite leg reads into it.
    RelayDirection m_outbound;
    // The opposite leg's outbound direction, which this leg reads into; set while linked.
    RelayDirection* m_inbound = nullptr;
    // Paused because there is no opposite leg to read into (said once per wait).
    bool m_waitingForPair = false;
    // The peer ended before the legs were linked; reported once they are.
    bool m_endedBeforeLink = false;
    std::unique_ptr<QObject> m_deferContext;
    std::unique_ptr<QTimer> m_idleTimer;
    qint64 m_lastMoveMs = 0;
};
