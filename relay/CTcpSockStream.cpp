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
}

CTcpSockStream::~CTcpSockStream() {
    Trace::write("CTcpSockStream::~CTcpSockStream() STREAM を破棄\n");
    // An opposite leg that outlives this one must not write into freed memory.
    if (pairSocket && pairSocket->pairSocket == this)
        pairSocket->pairSocket = nullptr;
}

void CTcpSockStream::allocateBuffers(quint32 size) {
    if (m_sendBuffer || size == 0)
        return;
    m_sendBuffer = std::make_unique<char[]>(size);
    sendBufferSize = size;
    sendRemain = 0;
    m_head = 0;
}

void CTcpSockStream::link(CTcpSockStream* a, CTcpSockStream* b) {
    a->pairSocket = b;
    b->pairSocket = a;
    a->streamMode = 2;
    b->streamMode = 2;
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
    if (sendRemain == 0)
        m_head = 0;
    const quint32 tail = (m_head + sendRemain) % sendBufferSize;
    const quint32 contiguous = tail >= m_head ? sendBufferSize - tail : m_head - tail;
    *room = std::min(free, contiguous);
    return m_sendBuffer.get() + tail;
}

void CTcpSockStream::commitReceived(quint32 n) {
    sendRemain += n;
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
    if (pairSocket && pairSocket->m_stall == Stall::Full && freeSpace() > 0) {
        pairSocket->m_stall = Stall::None;
        pairSocket->resumeRead();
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
    if (!pairSocket) {
        stall(Stall::NotLinked);
        return;
    }
    // A few reads per wake-up save a trip through the event loop while a peer sends in bulk;
    // the bound keeps one busy session from starving the others.
    CTcpSockStream* pair = pairSocket;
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
        if (pair->streamMode == 2 && pair->writeSendBuffer())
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
    while (sendRemain > 0) {
        const quint32 chunk = std::min(sendRemain, sendBufferSize - m_head);
        const qint64 n = Send(m_sendBuffer.get() + m_head, chunk);
        if (n > 0) {
            tookSome = true;
            sendRemain -= quint32(n);
            m_head = sendRemain == 0 ? 0 : (m_head + quint32(n)) % sendBufferSize;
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
    if (sendRemain == 0 && pairSocket && pairSocket->closePending == 1) {
        Trace::write("☆☆☆☆CTcpSockStream::OnSend() Close Pendig End \n");
        return pairSocket->peerClosed(); // may delete this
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
    if (!parent || !pairSocket) {
        m_endedBeforeLink = !pairSocket;
        return false;
    }
    const bool bothClosed = pairSocket->closePending == 1;
    if (pairSocket->sendRemain != 0 || (bothClosed && sendRemain != 0)) {
        if (closePending == 0) {
            closePending = 1;
            Trace::write("■■■■■CTcpSockStream::OnClose() SendRemain=%ld\n",
                         long(pairSocket->sendRemain));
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
