// Relay leg: moves what its socket receives into the opposite leg's send buffer (a lent pipe,
// or a ring), writes its own buffer out, carries each peer's end of stream through once the
// bytes that peer sent have been written, and resets both sides when one breaks.
#include "relay/CTcpSockStream.h"

#include "platform/base/Trace.h"
#include "platform/net/RelayPipe.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {
constexpr int kReadsPerWake = 4;
int g_idleTimeoutMs = 60000;

qint64 nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

CTcpSockStream::CTcpSockStream() {
    Trace::write("CTcpSockStream::CTcpSockStream() STREAM を生成\n");
    // The control connection's keepalive and time-out, so that a session whose Center (or
    // whose path to it) vanished ends within about 90 s instead of holding its descriptors
    // while the kernel retransmits for a quarter of an hour.
    SetKeepAlive(60, 10, 3);
}

CTcpSockStream::~CTcpSockStream() {
    Trace::write("CTcpSockStream::~CTcpSockStream() STREAM を破棄\n");
    // An opposite leg that outlives this one must not write into freed memory.
    if (m_pairSocket && m_pairSocket->m_pairSocket == this)
        m_pairSocket->m_pairSocket = nullptr;
}

int CTcpSockStream::idleTimeoutMs() {
    return g_idleTimeoutMs;
}

void CTcpSockStream::setIdleTimeoutMs(int ms) {
    g_idleTimeoutMs = ms;
}

void CTcpSockStream::allocateBuffers(quint32 size) {
    if (m_sendBufferSize == 0)
        m_sendBufferSize = size;
}

void CTcpSockStream::link(CTcpSockStream* a, CTcpSockStream* b) {
    a->m_pairSocket = b;
    b->m_pairSocket = a;
    a->m_streamMode = StreamMode::Relaying;
    b->m_streamMode = StreamMode::Relaying;
    for (CTcpSockStream* leg : {a, b}) {
        leg->m_stall = Stall::None;
        if (leg->m_endedBeforeLink)
            leg->deferPeerClose();
        else
            leg->resumeRead();
    }
}

// A peer that ended before the link has had its only close announcement swallowed; without
// this the session would wait for the other peer forever. Reported from the event loop, not
// from inside link(), because link() is called by an owner that is still in its own handler.
void CTcpSockStream::deferPeerClose() {
    m_endedBeforeLink = false;
    if (!m_deferContext)
        m_deferContext = std::make_unique<QObject>();
    QTimer::singleShot(0, m_deferContext.get(), [this] {
        // The context must not die inside its own event if OnClose deletes this leg.
        m_deferContext.release()->deleteLater();
        OnClose(0); // may delete this
    });
}

quint32 CTcpSockStream::capacity() const {
    if (m_pipe)
        return std::min(m_sendBufferSize, quint32(m_pipe->capacity()));
    return m_sendBufferSize;
}

// Called only while the buffer is empty, so switching from a pipe to the ring keeps order.
void CTcpSockStream::chooseCarrier() {
    if (!m_ringOnly) {
        int error = 0;
        m_pipe = RelayPipe::acquire(&error);
        if (m_pipe)
            return;
        if (error != 0)
            Trace::write("Error:CTcpSockStream no pipe for the relay (err=%d): copying instead\n",
                         error);
        m_ringOnly = true;
    }
    if (!m_sendBuffer && m_sendBufferSize > 0) {
        // Never zero-filled: only bytes received into it are ever read back.
        m_sendBuffer = std::make_unique_for_overwrite<char[]>(m_sendBufferSize);
        m_head = 0;
    }
}

qint64 CTcpSockStream::takeFrom(CTcpSockStream& from, quint32 room) {
    // Callers ask only with room > 0, which needs a size, so a carrier is always there.
    if (!m_pipe && !m_sendBuffer)
        chooseCarrier();
    room = std::min(room, freeSpace());
    if (m_pipe)
        return from.ReceiveInto(*m_pipe, room);
    if (m_sendRemain == 0)
        m_head = 0;
    const quint32 tail = (m_head + m_sendRemain) % m_sendBufferSize;
    const quint32 contiguous = tail >= m_head ? m_sendBufferSize - tail : m_head - tail;
    return from.Receive(m_sendBuffer.get() + tail, std::min(room, contiguous));
}

qint64 CTcpSockStream::writeOut(quint32 length) {
    if (m_pipe)
        return SendFrom(*m_pipe, length);
    return Send(m_sendBuffer.get() + m_head, std::min(length, m_sendBufferSize - m_head));
}

void CTcpSockStream::stall(Stall why) {
    if (m_stall != why) {
        m_stall = why;
        if (why == Stall::NotLinked)
            Trace::write("Error:CTcpSockStream::OnReceive() NOT PairSocket\n");
        else if (why == Stall::Full)
            Trace::write("Error:CTcpSockStream::OnReceive() SendBuffer FULL PairSocket\n");
    }
    pauseRead();
}

// Room appeared in this leg's buffer: the opposite leg may read again if it was waiting for it.
void CTcpSockStream::resumeStalledPair() {
    if (m_pairSocket &&
        (m_pairSocket->m_stall == Stall::Full || m_pairSocket->m_stall == Stall::PipeSlots) &&
        freeSpace() > 0) {
        m_pairSocket->m_stall = Stall::None;
        m_pairSocket->resumeRead();
    }
}

void CTcpSockStream::OnReceive(int errorCode) {
    if (errorCode != 0) {
        Trace::write("Error:CTcpSockStream::OnReceive() nErrorCode=%d, err=%d\n", errorCode,
                     lastError());
        brokeOff(errorCode); // may delete this
        return;
    }
    if (!m_pairSocket) {
        stall(Stall::NotLinked);
        return;
    }
    // A few reads per wake-up save a trip through the event loop while a peer sends in bulk;
    // the bound keeps one busy session from starving the others.
    CTcpSockStream* pair = m_pairSocket;
    qint64 n = 0;
    for (int round = 0; round < kReadsPerWake; ++round) {
        const quint32 room = pair->freeSpace();
        if (room == 0) {
            stall(Stall::Full);
            return;
        }
        m_stall = Stall::None;
        n = pair->takeFrom(*this, room);
        if (n <= 0)
            break;
        pair->m_sendRemain += quint32(n);
        if (m_endPassedOn || pair->m_endPassedOn)
            m_lastMoveMs = nowMs();
        if (pair->m_streamMode == StreamMode::Relaying && pair->writeSendBuffer())
            return; // a notification was delivered: this leg may be gone
        if (quint64(n) < room)
            return; // nothing more waiting for now; the read re-armed the announcement
    }
    if (n > 0)
        return;
    if (n < 0) {
        const int err = lastError();
        if (isWouldBlock(err)) {
            // The socket is readable, so a pipe that still holds bytes has no slot left.
            if (pair->m_pipe && pair->m_sendRemain > 0)
                stall(Stall::PipeSlots);
            return;
        }
        Trace::write("Error:CTcpSockStream::OnReceive() err=%d\n", err);
        brokeOff(err); // may delete this
        return;
    }
    // The peer finished sending: an orderly close, which waits for the bytes already relayed.
    Trace::write("SIZE ZERO Error:CTcpSockStream::OnReceive() err=%d\n", lastError());
    OnClose(0); // may delete this
}

bool CTcpSockStream::writeSendBuffer() {
    bool tookSome = false;
    while (m_sendRemain > 0) {
        const qint64 n = writeOut(m_sendRemain);
        if (n > 0) {
            tookSome = true;
            m_sendRemain -= quint32(n);
            m_bytesWritten += quint64(n);
            if (!m_pipe)
                m_head = m_sendRemain == 0 ? 0 : (m_head + quint32(n)) % m_sendBufferSize;
            continue;
        }
        const int err = lastError();
        if (n == 0 || isWouldBlock(err))
            break; // the rest goes from OnSend
        Trace::write("★●▲Error:CTcpSockStream::writeSendBuffer() err=%d, WSAError=%d\n", err, err);
        return brokeOff(err); // may delete this
    }
    if (m_sendRemain == 0 && m_pipe)
        RelayPipe::release(std::move(m_pipe)); // an idle direction holds no pipe
    if (tookSome) {
        if (m_endPassedOn || (m_pairSocket && m_pairSocket->m_endPassedOn))
            m_lastMoveMs = nowMs();
        resumeStalledPair();
    }
    // Whoever emptied the buffer (OnSend or a direct call) finishes the opposite leg's close.
    if (m_sendRemain == 0 && m_pairSocket && m_pairSocket->m_closePending == ClosePending::Yes) {
        Trace::write("☆☆☆☆CTcpSockStream::OnSend() Close Pendig End \n");
        return m_pairSocket->peerClosed(); // may delete this
    }
    return false;
}

void CTcpSockStream::OnSend(int errorCode) {
    if (errorCode != 0)
        return;
    writeSendBuffer(); // may delete this: nothing follows
}

// An orderly end from this leg's peer (code 0), or the connection broke.
void CTcpSockStream::OnClose(int errorCode) {
    if (errorCode != 0) {
        brokeOff(errorCode); // may delete this
        return;
    }
    peerClosed(); // may delete this
}

// A peer's end is passed on only once the bytes it sent have left the opposite leg; then the
// other peer gets the end (SHUT_WR) and the other direction keeps flowing. The session is
// over when both ends have been passed on, and is reported by the leg whose peer ended first.
bool CTcpSockStream::peerClosed() {
    if (!parent || !m_pairSocket) {
        m_endedBeforeLink = !m_pairSocket;
        return false;
    }
    if (m_pairSocket->m_sendRemain != 0) {
        if (m_closePending == ClosePending::No) {
            m_closePending = ClosePending::Yes;
            Trace::write("■■■■■CTcpSockStream::OnClose() SendRemain=%ld\n",
                         long(m_pairSocket->m_sendRemain));
        }
        return false;
    }
    m_closePending = ClosePending::No;
    if (!m_endPassedOn) {
        m_endPassedOn = true;
        m_endedFirst = !m_pairSocket->m_endPassedOn;
        m_pairSocket->ShutDown(AsyncSocket::Sends);
        Trace::write("CTcpSockStream::OnClose() end of stream passed on to %s\n",
                     qPrintable(m_pairSocket->kind));
    }
    if (!m_pairSocket->m_endPassedOn) {
        watchIdle();
        return false;
    }
    const CTcpSockStream* first = m_pairSocket->m_endedFirst ? m_pairSocket : this;
    parent->notifyOnClose(first->index, first->kind); // may delete this
    return true;
}

// Both connections end at once, and a peer that is still there learns it through a reset, not
// an orderly end that would make a cut-off transfer look complete.
bool CTcpSockStream::brokeOff(int error) {
    if (m_streamMode == StreamMode::Relaying && m_pairSocket &&
        m_pairSocket->m_streamMode == StreamMode::Relaying && m_pairSocket->isOpen()) {
        Trace::write("CTcpSockStream::brokeOff() err=%d: reset passed on to %s\n", error,
                     qPrintable(m_pairSocket->kind));
        m_pairSocket->Abort();
        Abort();
    }
    if (!parent)
        return false;
    parent->notifyOnError(index, kind, error); // may delete this
    return true;
}

// One direction has ended: the session may not wait for the other forever.
void CTcpSockStream::watchIdle() {
    m_lastMoveMs = nowMs();
    if (m_idleTimer)
        return;
    m_idleTimer = std::make_unique<QTimer>();
    m_idleTimer->setSingleShot(true);
    QObject::connect(m_idleTimer.get(), &QTimer::timeout, [this] { idleCheck(); });
    m_idleTimer->start(idleTimeoutMs());
}

void CTcpSockStream::idleCheck() {
    const qint64 last = std::max(m_lastMoveMs, m_pairSocket ? m_pairSocket->m_lastMoveMs : 0);
    const qint64 left = last + idleTimeoutMs() - nowMs();
    if (left > 0) {
        m_idleTimer->start(int(left));
        return;
    }
    Trace::write("Error:CTcpSockStream idle time-out after end of stream from %s\n",
                 qPrintable(kind));
    m_idleTimer.release()->deleteLater(); // not deleted inside its own signal
    if (parent)
        parent->notifyOnClose(index, kind); // may delete this
}

void CTcpSockStream::OnAccept(int errorCode) {
    if (errorCode != 0) {
        Trace::write("Error:CTcpSockStream::OnAccept() err=%d\n", errorCode);
        return;
    }
    if (parent)
        parent->notifyOnAccept(index, kind); // may delete this
}

void CTcpSockStream::OnConnect(int errorCode) {
    if (errorCode == 0) {
        if (parent)
            parent->notifyOnConnect(index, kind); // may delete this
        return;
    }
    Trace::write("Error:CTcpSockStream::OnConnect() err=%d\n", errorCode);
    if (parent)
        parent->notifyOnError(index, kind, errorCode); // may delete this
}

void CTcpSockStream::OnOutOfBandData(int) {
    Trace::write("-----------OnOutOfBandData()\n");
}
