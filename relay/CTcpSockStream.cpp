// Relay leg: moves what its socket receives into the direction the opposite leg writes out,
// writes its own direction out, carries each peer's end of stream through once the bytes that
// peer sent have been written, and resets both sides when one breaks.
#include "relay/CTcpSockStream.h"

#include "platform/base/Trace.h"
#include "relay/SessionClock.h"

#include <QObject>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int kReadsPerWake = 4;
int g_idleTimeoutMs = 60000;
using SessionClock::nowMs;
} // namespace

CTcpSockStream::CTcpSockStream() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CTcpSockStream::CTcpSockStream() STREAM を生成\n");
    // The control connection's keepalive and time-out, so that a session whose Center (or
    // whose path to it) vanished ends within about 90 s instead of holding its descriptors
    // while the kernel retransmits for a quarter of an hour.
    SetStandardKeepAlive();
}

CTcpSockStream::~CTcpSockStream() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CTcpSockStream::~CTcpSockStream() STREAM を破棄\n");
    // An opposite leg that outlives this one must not read into the direction freed with it.
    if (m_pairSocket)
        m_pairSocket->detach(this);
}

int CTcpSockStream::idleTimeoutMs() {
    return g_idleTimeoutMs;
}

void CTcpSockStream::setIdleTimeoutMs(int ms) {
    g_idleTimeoutMs = ms;
}

void CTcpSockStream::allocateBuffers(quint32 size) {
    m_outbound.setSize(size);
}

void CTcpSockStream::link(CTcpSockStream* a, CTcpSockStream* b) {
    // Splicing needs the TCP stream itself on both ends; a TLS leg on either makes both
    // directions copy through the ring.
    if (!a->canSplice() || !b->canSplice()) {
        a->m_outbound.useRingOnly();
        b->m_outbound.useRingOnly();
    }
    a->attach(b);
    b->attach(a);
    for (CTcpSockStream* leg : {a, b}) {
        if (leg->m_endedBeforeLink)
            leg->deferPeerClose();
        else
            leg->resumeRead();
    }
}

void CTcpSockStream::attach(CTcpSockStream* other) {
    m_pairSocket = other;
    m_inbound = &other->m_outbound;
    m_streamMode = StreamMode::Relaying;
    m_waitingForPair = false;
    m_inbound->clearStall();
}

void CTcpSockStream::detach(const CTcpSockStream* other) {
    if (m_pairSocket != other)
        return;
    m_pairSocket = nullptr;
    m_inbound = nullptr;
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

void CTcpSockStream::waitForPair() {
    if (!m_waitingForPair) {
        m_waitingForPair = true;
        // Fixed wording: tools that read the traces match this text.
        Trace::write("Error:CTcpSockStream::OnReceive() NOT PairSocket\n");
    }
    pauseRead();
}

void CTcpSockStream::stall(RelayDirection::Stall why) {
    if (m_inbound->stallReader(why) && why == RelayDirection::Stall::Full)
        // Fixed wording: tools that read the traces match this text.
        Trace::write("Error:CTcpSockStream::OnReceive() SendBuffer FULL PairSocket\n");
    pauseRead();
}

// Room appeared in this leg's buffer: the opposite leg may read again if it was waiting for it.
void CTcpSockStream::resumeStalledPair() {
    if (m_pairSocket && m_outbound.resumeReader())
        m_pairSocket->resumeRead();
}

void CTcpSockStream::OnReceive(int errorCode) {
    if (errorCode != 0) {
        // Fixed wording: tools that read the traces match this text.
        Trace::write("Error:CTcpSockStream::OnReceive() nErrorCode=%d, err=%d\n", errorCode,
                     lastError());
        brokeOff(errorCode); // may delete this
        return;
    }
    if (!m_pairSocket) {
        waitForPair();
        return;
    }
    // A few reads per wake-up save a trip through the event loop while a peer sends in bulk;
    // the bound keeps one busy session from starving the others.
    CTcpSockStream* pair = m_pairSocket;
    RelayDirection& in = *m_inbound;
    qint64 n = 0;
    for (int round = 0; round < kReadsPerWake; ++round) {
        const quint32 room = in.freeSpace();
        if (room == 0) {
            stall(RelayDirection::Stall::Full);
            return;
        }
        in.clearStall();
        n = in.readFrom(*this, room);
        if (n <= 0)
            break;
        if (in.endPassedOn() || m_outbound.endPassedOn())
            m_lastMoveMs = nowMs();
        if (pair->streamMode() == StreamMode::Relaying && pair->writeSendBuffer())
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
            if (in.queuedInPipe())
                stall(RelayDirection::Stall::PipeSlots);
            return;
        }
        // Fixed wording: tools that read the traces match this text.
        Trace::write("Error:CTcpSockStream::OnReceive() err=%d\n", err);
        brokeOff(err); // may delete this
        return;
    }
    // The peer finished sending: an orderly close, which waits for the bytes already relayed.
    // Fixed wording: tools that read the traces match this text.
    Trace::write("SIZE ZERO Error:CTcpSockStream::OnReceive() err=%d\n", lastError());
    OnClose(0); // may delete this
}

bool CTcpSockStream::writeSendBuffer() {
    bool tookSome = false;
    // What the socket does not take now goes from OnSend.
    if (!m_outbound.writeTo(*this, &tookSome)) {
        const int err = lastError();
        // Fixed wording: tools that read the traces match this text.
        Trace::write("★●▲Error:CTcpSockStream::writeSendBuffer() err=%d, WSAError=%d\n", err, err);
        return brokeOff(err); // may delete this
    }
    if (tookSome) {
        if (m_outbound.endPassedOn() || (m_inbound && m_inbound->endPassedOn()))
            m_lastMoveMs = nowMs();
        resumeStalledPair();
    }
    // Whoever emptied the buffer (OnSend or a direct call) finishes the opposite leg's close.
    if (m_outbound.remain() == 0 && m_pairSocket &&
        m_outbound.closePending() == ClosePending::Yes) {
        // Fixed wording: tools that read the traces match this text.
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
        if (!parent || m_pairSocket)
            return false;
        // Kept for the link, and told to an owner that may not link at all now.
        parent->notifyOnPeerHangup(index, kind); // may delete this
        return true;
    }
    RelayDirection& in = *m_inbound;
    if (in.remain() != 0) {
        if (in.holdEnd())
            // Fixed wording: tools that read the traces match this text.
            Trace::write("■■■■■CTcpSockStream::OnClose() SendRemain=%ld\n", long(in.remain()));
        return false;
    }
    if (in.passEnd(!m_outbound.endPassedOn())) {
        m_pairSocket->ShutDown(AsyncSocket::Sends);
        Trace::write("CTcpSockStream::OnClose() end of stream passed on to %s\n",
                     qPrintable(m_pairSocket->kind));
    }
    if (!m_outbound.endPassedOn()) {
        watchIdle();
        return false;
    }
    const CTcpSockStream* first = m_outbound.endedFirst() ? m_pairSocket : this;
    parent->notifyOnClose(first->index, first->kind); // may delete this
    return true;
}

// Both connections end at once, and a peer that is still there learns it through a reset, not
// an orderly end that would make a cut-off transfer look complete.
bool CTcpSockStream::brokeOff(int error) {
    if (m_streamMode == StreamMode::Relaying && m_pairSocket &&
        m_pairSocket->streamMode() == StreamMode::Relaying && m_pairSocket->isOpen()) {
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
        // Fixed wording: tools that read the traces match this text.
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
    // Fixed wording: tools that read the traces match this text.
    Trace::write("Error:CTcpSockStream::OnConnect() err=%d\n", errorCode);
    if (parent)
        parent->notifyOnError(index, kind, errorCode); // may delete this
}

void CTcpSockStream::OnPeerHangup() {
    if (parent)
        parent->notifyOnPeerHangup(index, kind); // may delete this
}

void CTcpSockStream::OnOutOfBandData(int) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("-----------OnOutOfBandData()\n");
}
