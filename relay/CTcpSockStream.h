// One relay leg: bytes it receives go into the send buffer of the opposite leg (pairSocket)
// and are written out from there.
// Owns its send buffer (a lent kernel pipe, or a ring); does not own its parent or its
// opposite leg.
//
// The send buffer holds nothing until the legs relay: a pipe is borrowed when bytes first
// move and given back whenever it is empty, so set-up and idle sessions cost no buffer. Bytes
// move with splice(2) through the pipe; where no pipe can be had (no descriptor left, or
// WK_RELAY_COPY=ring) the leg falls back to a ring in user space, allocated then.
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

#include "platform/net/AsyncSocket.h"
#include "relay/CTcpSockStreamParent.h"

#include <memory>

class QObject;
class QTimer;
class RelayPipe;

class CTcpSockStream : public AsyncSocket {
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

    quint32 freeSpace() const { return capacity() - m_sendRemain; }

    // How long a half-closed session may stay without a byte either way (tests shorten it).
    static int idleTimeoutMs();
    static void setIdleTimeoutMs(int ms);

    enum class StreamMode : int { Idle = 0, Connecting = 1, Relaying = 2 };
    enum class ClosePending : int { No = 0, Yes = 1 };

    StreamMode streamMode() const { return m_streamMode; }
    // The forward pair's Center leg while its connect is pending; link() sets Relaying.
    void markConnecting() { m_streamMode = StreamMode::Connecting; }
    CTcpSockStream* pairSocket() const { return m_pairSocket; }
    quint32 sendBufferSize() const { return m_sendBufferSize; }
    // Bytes queued in this leg's send buffer, not yet taken by the socket.
    quint32 sendRemain() const { return m_sendRemain; }
    // Bytes this leg has written to its own peer: what the relay delivered in that direction,
    // counted as the socket takes them, whichever carrier moved them, and kept after the
    // descriptor is closed, reset or handed to the lingerer.
    quint64 bytesWritten() const { return m_bytesWritten; }
    ClosePending closePending() const { return m_closePending; }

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

private:
    friend class TcpSockStreamSeam; // tests only: sets the mode without linking

    // PipeSlots: the pipe has bytes of room but no slot left for another piece; like Full it
    // waits for the writer to move bytes, but is not worth a trace.
    enum class Stall { None, NotLinked, Full, PipeSlots };

    quint32 capacity() const;
    // Moves up to `room` bytes waiting in `from`'s socket into this leg's send buffer.
    qint64 takeFrom(CTcpSockStream& from, quint32 room);
    void chooseCarrier();
    qint64 writeOut(quint32 length);
    void stall(Stall why);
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
    quint32 m_sendBufferSize = 0;
    quint32 m_sendRemain = 0;
    quint64 m_bytesWritten = 0;
    ClosePending m_closePending = ClosePending::No;
    // The ring (fallback): queued bytes start at m_head and may wrap, so a partial write never
    // moves the rest. An empty ring starts again at 0 to keep writes in one piece.
    std::unique_ptr<char[]> m_sendBuffer;
    std::unique_ptr<RelayPipe> m_pipe;
    bool m_ringOnly = false;
    quint32 m_head = 0;
    Stall m_stall = Stall::None;
    // The peer ended before the legs were linked; reported once they are.
    bool m_endedBeforeLink = false;
    // This leg's peer ended and everything it sent reached the other peer, whose socket got
    // the end (SHUT_WR).
    bool m_endPassedOn = false;
    bool m_endedFirst = false; // ... before the other leg's peer ended
    std::unique_ptr<QObject> m_deferContext;
    std::unique_ptr<QTimer> m_idleTimer;
    qint64 m_lastMoveMs = 0;
};
