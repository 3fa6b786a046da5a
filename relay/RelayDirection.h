// One direction of a relay: the bytes one leg reads from its peer, queued until the opposite
// leg has written them to its own peer, and where that direction stands: whether its reader is
// stalled for room, and whether its reader's peer has ended (the end held back while bytes are
// queued, or passed on). Owned by the writing leg, which keeps the byte count after its
// connection is gone; the reading leg borrows it while the two are linked. Both legs change it
// only through these functions. Owns its buffer (a lent kernel pipe, or a ring); does not own
// the sockets it is given.
//
// The buffer holds nothing until bytes move: a pipe is borrowed when bytes first come in and
// given back whenever it is empty, so set-up and idle sessions cost no buffer. Bytes move with
// splice(2) through the pipe; where no pipe can be had (no descriptor left, or
// WK_RELAY_COPY=ring) the direction falls back to a ring in user space, allocated then.
#pragma once

#include <QtGlobal>

#include <memory>

class AsyncSocket;
class RelayPipe;

class RelayDirection {
public:
    enum class ClosePending : int { No = 0, Yes = 1 };
    // Why the reader stopped reading: Full waits for the writer to make room; PipeSlots (the
    // pipe has bytes of room but no slot left for another piece) likewise.
    enum class Stall { None, Full, PipeSlots };

    RelayDirection();
    ~RelayDirection();
    RelayDirection(const RelayDirection&) = delete;
    RelayDirection& operator=(const RelayDirection&) = delete;

    // Sets the buffer's size; nothing is allocated here. A later call keeps the size it has.
    void setSize(quint32 size);
    // Bytes go through the ring only: a socket whose bytes are not the TCP stream's (a TLS
    // leg) cannot splice. Called before any byte moves.
    void useRingOnly() { m_ringOnly = true; }
    quint32 size() const { return m_size; }
    quint32 freeSpace() const { return capacity() - m_remain; }
    // Bytes queued, not yet taken by the writer's socket.
    quint32 remain() const { return m_remain; }
    // Bytes the writer's socket has taken, whichever carrier moved them.
    quint64 bytesWritten() const { return m_bytesWritten; }
    bool queuedInPipe() const { return m_pipe && m_remain > 0; }

    // Moves up to `room` bytes (room > 0) waiting in `from` into the buffer, never more than
    // the free space. Returns what the socket's read returned.
    qint64 readFrom(AsyncSocket& from, quint32 room);
    // Writes as much of the buffer as `to` takes; `tookSome` tells whether it took any. False
    // when the write broke (to.lastError() says why); the bytes not taken stay queued.
    bool writeTo(AsyncSocket& to, bool* tookSome);

    Stall stall() const { return m_stall; }
    // Records why the reader stopped; true when that is a new reason.
    bool stallReader(Stall why);
    void clearStall() { m_stall = Stall::None; }
    // True, clearing the stall, when the reader waits for room and there is some now.
    bool resumeReader();

    ClosePending closePending() const { return m_closePending; }
    bool endPassedOn() const { return m_endPassedOn; }
    // The reader's peer ended before the opposite direction's peer did.
    bool endedFirst() const { return m_endedFirst; }
    // The reader's peer ended while bytes are still queued; true the first time.
    bool holdEnd();
    // The queue is empty and the reader's peer has ended: nothing is held back any more. True
    // when the end is passed on now (not before); `first` when the opposite direction had not
    // passed its end on yet.
    bool passEnd(bool first);

private:
    quint32 capacity() const;
    void chooseCarrier();

    quint32 m_size = 0;
    quint32 m_remain = 0;
    quint64 m_bytesWritten = 0;
    // The ring (fallback): queued bytes start at m_head and may wrap, so a partial write never
    // moves the rest. An empty ring starts again at 0 to keep writes in one piece.
    std::unique_ptr<char[]> m_ring;
    std::unique_ptr<RelayPipe> m_pipe;
    bool m_ringOnly = false;
    quint32 m_head = 0;
    Stall m_stall = Stall::None;
    ClosePending m_closePending = ClosePending::No;
    // The reader's peer ended and everything it sent reached the writer's peer, whose socket
    // got the end (SHUT_WR).
    bool m_endPassedOn = false;
    bool m_endedFirst = false;
};
