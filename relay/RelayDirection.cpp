// Relay direction: the carrier (a lent pipe, or a ring) and its bookkeeping, the reader's stall
// and the hold-back of its peer's end.
#include "relay/RelayDirection.h"

#include "platform/base/Trace.h"
#include "platform/net/AsyncSocket.h"
#include "platform/net/RelayPipe.h"

#include <algorithm>

RelayDirection::RelayDirection() = default;

RelayDirection::~RelayDirection() = default;

void RelayDirection::setSize(quint32 size) {
    if (m_size == 0)
        m_size = size;
}

quint32 RelayDirection::capacity() const {
    if (m_pipe)
        return std::min(m_size, quint32(m_pipe->capacity()));
    return m_size;
}

// Called only while the buffer is empty, so switching from a pipe to the ring keeps order.
void RelayDirection::chooseCarrier() {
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
    if (!m_ring && m_size > 0) {
        // Never zero-filled: only bytes received into it are ever read back.
        m_ring = std::make_unique_for_overwrite<char[]>(m_size);
        m_head = 0;
    }
}

qint64 RelayDirection::readFrom(AsyncSocket& from, quint32 room) {
    // Callers ask only with room > 0, which needs a size, so a carrier is always there.
    if (!m_pipe && !m_ring)
        chooseCarrier();
    room = std::min(room, freeSpace());
    qint64 n = 0;
    if (m_pipe) {
        n = from.ReceiveInto(*m_pipe, room);
    } else {
        if (m_remain == 0)
            m_head = 0;
        const quint32 tail = (m_head + m_remain) % m_size;
        const quint32 contiguous = tail >= m_head ? m_size - tail : m_head - tail;
        n = from.Receive(m_ring.get() + tail, std::min(room, contiguous));
    }
    if (n > 0)
        m_remain += quint32(n);
    return n;
}

bool RelayDirection::writeTo(AsyncSocket& to, bool* tookSome) {
    *tookSome = false;
    while (m_remain > 0) {
        const qint64 n = m_pipe
                             ? to.SendFrom(*m_pipe, m_remain)
                             : to.Send(m_ring.get() + m_head, std::min(m_remain, m_size - m_head));
        if (n > 0) {
            *tookSome = true;
            m_remain -= quint32(n);
            m_bytesWritten += quint64(n);
            if (!m_pipe)
                m_head = m_remain == 0 ? 0 : (m_head + quint32(n)) % m_size;
            continue;
        }
        if (n == 0 || AsyncSocket::isWouldBlock(to.lastError()))
            break; // the rest goes when the socket can take more
        return false;
    }
    if (m_remain == 0 && m_pipe)
        RelayPipe::release(std::move(m_pipe)); // an idle direction holds no pipe
    return true;
}

bool RelayDirection::stallReader(Stall why) {
    if (m_stall == why)
        return false;
    m_stall = why;
    return true;
}

bool RelayDirection::resumeReader() {
    if ((m_stall != Stall::Full && m_stall != Stall::PipeSlots) || freeSpace() == 0)
        return false;
    m_stall = Stall::None;
    return true;
}

bool RelayDirection::holdEnd() {
    if (m_closePending == ClosePending::Yes)
        return false;
    m_closePending = ClosePending::Yes;
    return true;
}

bool RelayDirection::passEnd(bool first) {
    m_closePending = ClosePending::No;
    if (m_endPassedOn)
        return false;
    m_endPassedOn = true;
    m_endedFirst = first;
    return true;
}
