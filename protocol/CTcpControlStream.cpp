// Control stream: frame reassembly with room-aware pausing, and the one-frame-in-flight sender.
#include "protocol/CTcpControlStream.h"

#include "platform/base/Trace.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageHeader.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>

// The window is not zero-filled: only the m_receivedLength bytes received so far are ever read,
// and untouched pages cost no memory, which matters to a Center holding a stream per node.
CTcpControlStream::CTcpControlStream() : m_receiveBuffer(new char[kControlReassemblyWindow]) {}

void CTcpControlStream::setStrictFrameSize() {
    if (m_receivedLength > 0)
        return;
    m_strictFrameSize = true;
    m_receiveWindow = kStrictReceiveWindow;
    m_receiveBuffer.reset(new char[kStrictReceiveWindow]);
}

CTcpControlStream::~CTcpControlStream() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("socket release\n");
}

void CTcpControlStream::postFrame(const QByteArray& frame) {
    if (m_state != ControlConnectionState::Connected)
        return;
    const ControlFrameView view(frame);
    const qsizetype length = qMin<qsizetype>(view.frameLength(), frame.size());
    const bool queued = length >= kControlHeaderLength &&
                        (length == frame.size() ? m_sendQueue.enqueue(frame)
                                                : m_sendQueue.enqueue(length, frame.constData()));
    if (!queued)
        Trace::write("Error:CTcpControlStream::postFrame() frame refused type=%u size=%lld\n",
                     view.type(), static_cast<long long>(length));
}

void CTcpControlStream::OnReceive(int errorCode) {
    if (errorCode != 0) {
        if (parent)
            parent->notifyOnError(streamId, errorCode);
        return;
    }
    const qint64 space = m_receiveWindow - m_receivedLength;
    if (m_receiveStalled || space <= 0) {
        pauseRead();
        return;
    }
    const qint64 n = Receive(m_receiveBuffer.get() + m_receivedLength, space);
    if (n == 0) {
        OnClose(0); // the peer's orderly close, seen by this read
        return;
    }
    if (n < 0) {
        const int error = lastError();
        if (!isWouldBlock(error) && parent)
            parent->notifyOnError(streamId, error);
        return;
    }
    m_receivedLength += quint32(n);
    int queued = 0;
    const Extract result = extractFrames(&queued);
    if (result == Extract::Stalled)
        pauseRead();          // before the announcement: a dispatch inside it may resume reading
    announce(queued, result); // may close or delete this: last statement
}

// The new frames first, then the malformed one that stopped them: what a peer sent before it
// went wrong is still acted on.
void CTcpControlStream::announce(int queued, Extract result) {
    if (queued > 0 && parent) {
        parent->notifyOnFramesQueued(streamId, queued); // may close this, never deletes it
        if (!parent || !isOpen())
            return;
    }
    if (result == Extract::Malformed && parent)
        parent->notifyOnError(streamId, EPROTO); // may delete this: last statement
    else if (result == Extract::Oversize && parent)
        parent->notifyOnError(streamId, EMSGSIZE); // the same
}

// Moves every complete frame from the reassembly buffer into the receive queue, counting them
// in *queued for the caller to announce. Stops, keeping the bytes, when the queue has no room; a
// header that can never describe a frame (shorter than a header, or longer than the window) is
// fatal. The rest of the buffer moves to its start once per call, not once per frame, which for
// many small frames would copy the whole window each time.
CTcpControlStream::Extract CTcpControlStream::extractFrames(int* queued) {
    Extract result = Extract::Drained;
    quint32 consumed = 0;
    while (m_receivedLength - consumed >= quint32(kControlHeaderLength)) {
        const char* frame = m_receiveBuffer.get() + consumed;
        const ControlFrameView view(frame, m_receivedLength - consumed);
        const quint32 frameLength = view.frameLength();
        if (m_strictFrameSize && frameLength > quint32(ControlMessageQueue::kMaxEntryLength) &&
            frameLength <= quint32(kControlReassemblyWindow)) {
            Trace::write("Error:CTcpControlStream::OnReceive() frame too large length=%u\n",
                         frameLength);
            result = Extract::Oversize;
            break;
        }
        if (frameLength < quint32(kControlHeaderLength) || frameLength > quint32(m_receiveWindow)) {
            Trace::write("Error:CTcpControlStream::OnReceive() malformed frame headerLength=%u, "
                         "bodyLength=%u\n",
                         view.headerLength(), view.bodyLength());
            result = Extract::Malformed;
            break;
        }
        if (m_receivedLength - consumed < frameLength)
            break;
        if (m_receiveQueue.isFull()) {
            m_receiveStalled = true;
            result = Extract::Stalled;
            break;
        }
        m_receiveQueue.enqueue(frameLength, frame);
        ++*queued;
        consumed += frameLength;
    }
    m_receivedLength -= consumed;
    memmove(m_receiveBuffer.get(), m_receiveBuffer.get() + consumed, m_receivedLength);
    return result;
}

void CTcpControlStream::resumeAfterDispatch() {
    if (!m_receiveStalled)
        return;
    m_receiveStalled = false;
    int queued = 0;
    const Extract result = extractFrames(&queued);
    if (result == Extract::Drained)
        resumeRead();
    announce(queued, result); // may close or delete this: last statement
}

void CTcpControlStream::OnSend(int errorCode) {
    if (errorCode != 0) {
        if (parent)
            parent->notifyOnError(streamId, errorCode);
        return;
    }
    const int queued = m_sendQueue.count();
    if (!flushSendBuffer() || !sendNextFrames())
        return;
    if (!sendWaiting() && parent)
        parent->notifyOnSendDrained(streamId); // never closes nor deletes this
    // A dispatch held back for lack of room, or frames waiting outside the queue, may go on
    // now, not only at the next pump.
    if (m_sendQueue.count() < queued && parent)
        parent->notifyOnSendQueueRoom(streamId); // last statement: may delete this
}

void CTcpControlStream::pumpSend() {
    if (m_state != ControlConnectionState::Connected || !m_pendingFrame.isEmpty())
        return;
    sendNextFrames();
}

// One frame in flight: the next leaves the queue only once the previous one has been taken
// whole by the socket. Returns false when an error was reported (the stream may be gone).
// Every queued frame is at least a header long (postFrame), so an empty m_pendingFrame means
// that nothing is in flight.
bool CTcpControlStream::sendNextFrames() {
    while (m_pendingFrame.isEmpty() && m_sendQueue.take(m_pendingFrame)) {
        qToLittleEndian<quint32>(sequenceCounter++,
                                 m_pendingFrame.data() + ControlMessageHeader::kSequenceOffset);
        m_pendingSent = 0;
        if (!flushSendBuffer())
            return false;
    }
    return true;
}

bool CTcpControlStream::flushSendBuffer() {
    while (m_pendingSent < m_pendingFrame.size()) {
        const qint64 n =
            Send(m_pendingFrame.constData() + m_pendingSent, m_pendingFrame.size() - m_pendingSent);
        if (n < 0) {
            const int error = lastError();
            if (isWouldBlock(error))
                return true; // the rest leaves on OnSend
            if (parent)
                parent->notifyOnError(streamId, error);
            return false;
        }
        m_pendingSent += n;
    }
    // A small buffer is kept for the next frame; a large one (a service list) goes back, or
    // every node that was once sent a long list would hold that much for good.
    if (m_pendingFrame.capacity() > kKeptFrameCapacity)
        m_pendingFrame = QByteArray();
    else
        m_pendingFrame.resize(0);
    return true;
}

void CTcpControlStream::OnConnect(int errorCode) {
    if (!parent)
        return;
    if (errorCode == 0)
        parent->notifyOnConnect(streamId);
    else
        parent->notifyOnError(streamId, errorCode);
}

void CTcpControlStream::OnClose(int errorCode) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CTcpControlStream::OnClose() nErrorCode=%d\n", errorCode);
    if (!parent)
        return;
    if (errorCode == 0)
        parent->notifyOnClose(streamId);
    else
        parent->notifyOnError(streamId, errorCode);
}

void CTcpControlStream::OnAccept(int errorCode) {
    if (errorCode == 0 && parent)
        parent->notifyOnAccept(streamId);
}
