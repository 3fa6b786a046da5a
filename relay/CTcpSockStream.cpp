// Relay leg: reads into the opposite leg's send ring, writes its own ring out, and holds a
// peer's close back until the bytes that peer sent have been written to the other side.
#include "relay/CTcpSockStream.h"

#include "platform/Trace.h"

#include <QObject>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int kReadsPerWake = 4;
}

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

void CTcpSockStream::allocateBuffers(quint32 size) {
    if (m_sendBuffer || size == 0)
        return;
    m_sendBuffer = std::make_unique<char[]>(size);
    m_sendBufferSize = size;
    m_sendRemain = 0;
    m_head = 0;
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

char* CTcpSockStream::receiveRoom(quint32* room) {
    const quint32 free = freeSpace();
    if (free == 0 || !m_sendBuffer) {
        *room = 0;
        return nullptr;
    }
    if (m_sendRemain == 0)
        m_head = 0;
    const quint32 tail = (m_head + m_sendRemain) % m_sendBufferSize;
    const quint32 contiguous = tail >= m_head ? m_sendBufferSize - tail : m_head - tail;
    *room = std::min(free, contiguous);
    return m_sendBuffer.get() + tail;
}

void CTcpSockStream::commitReceived(quint32 n) {
    m_sendRemain += n;
}

void CTcpSockStream::stall(Stall why) {
    if (m_stall != why) {
        m_stall = why;
        if (why == Stall::NotLinked)
            Trace::write("Error:CTcpSockStream::OnReceive() NOT PairSocket\n");
        else
            Trace::write("Error:CTcpSockStream::OnReceive() SendBuffer FULL PairSocket\n");
    }
    pauseRead();
}

// Room appeared in this leg's ring: the opposite leg may read again if it was waiting for it.
void CTcpSockStream::resumeStalledPair() {
    if (m_pairSocket && m_pairSocket->m_stall == Stall::Full && freeSpace() > 0) {
        m_pairSocket->m_stall = Stall::None;
        m_pairSocket->resumeRead();
    }
}

void CTcpSockStream::OnReceive(int errorCode) {
    if (errorCode != 0) {
        Trace::write("Error:CTcpSockStream::OnReceive() nErrorCode=%d, err=%d\n", errorCode,
                     lastError());
        if (parent)
            parent->notifyOnError(index, kind, errorCode); // may delete this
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
        quint32 room = 0;
        char* into = pair->receiveRoom(&room);
        if (room == 0) {
            stall(Stall::Full);
            return;
        }
        m_stall = Stall::None;
        n = Receive(into, room);
        if (n <= 0)
            break;
        pair->commitReceived(quint32(n));
        if (pair->m_streamMode == StreamMode::Relaying && pair->writeSendBuffer())
            return; // a notification was delivered: this leg may be gone
        if (quint64(n) < room)
            return; // nothing more waiting for now; Receive() re-armed the announcement
    }
    if (n > 0)
        return;
    if (n < 0) {
        const int err = lastError();
        if (isWouldBlock(err))
            return;
        Trace::write("Error:CTcpSockStream::OnReceive() err=%d\n", err);
        if (parent)
            parent->notifyOnError(index, kind, err); // may delete this
        return;
    }
    // The peer finished sending: an orderly close, which waits for the bytes already relayed.
    Trace::write("SIZE ZERO Error:CTcpSockStream::OnReceive() err=%d\n", lastError());
    OnClose(0); // may delete this
}

bool CTcpSockStream::writeSendBuffer() {
    bool tookSome = false;
    while (m_sendRemain > 0) {
        const quint32 chunk = std::min(m_sendRemain, m_sendBufferSize - m_head);
        const qint64 n = Send(m_sendBuffer.get() + m_head, chunk);
        if (n > 0) {
            tookSome = true;
            m_sendRemain -= quint32(n);
            m_head = m_sendRemain == 0 ? 0 : (m_head + quint32(n)) % m_sendBufferSize;
            continue;
        }
        const int err = lastError();
        if (n == 0 || isWouldBlock(err))
            break; // the rest goes from OnSend
        Trace::write("★●▲Error:CTcpSockStream::writeSendBuffer() err=%d, WSAError=%d\n", err, err);
        if (!parent)
            return false;
        parent->notifyOnError(index, kind, err); // may delete this
        return true;
    }
    if (tookSome)
        resumeStalledPair();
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

// The close-pending rule. A peer's close is reported only once the bytes it sent have left the
// opposite leg. When both peers have closed, the report also waits for this leg's own queued
// bytes, so neither direction is cut off; a peer that cannot take them any more ends the
// session through the write error instead.
void CTcpSockStream::OnClose(int errorCode) {
    if (errorCode != 0) {
        if (parent)
            parent->notifyOnError(index, kind, errorCode); // may delete this
        return;
    }
    peerClosed(); // may delete this
}

bool CTcpSockStream::peerClosed() {
    if (!parent || !m_pairSocket) {
        m_endedBeforeLink = !m_pairSocket;
        return false;
    }
    const bool bothClosed = m_pairSocket->m_closePending == ClosePending::Yes;
    if (m_pairSocket->m_sendRemain != 0 || (bothClosed && m_sendRemain != 0)) {
        if (m_closePending == ClosePending::No) {
            m_closePending = ClosePending::Yes;
            Trace::write("■■■■■CTcpSockStream::OnClose() SendRemain=%ld\n",
                         long(m_pairSocket->m_sendRemain));
        }
        return false;
    }
    parent->notifyOnClose(index, kind); // may delete this
    return true;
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
