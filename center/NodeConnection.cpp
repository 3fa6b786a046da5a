// A node's control connection: accept, frame delivery in batches, sending through the stream's
// queue, and one report of its end.
#include "center/NodeConnection.h"

#include "platform/net/ListenSocket.h"
#include "protocol/CTcpControlStream.h"

#include <cerrno>
#include <cstring>
#include <utility>

NodeConnection::NodeConnection(quint64 id, NodeConnectionListener* listener)
    : m_id(id), m_listener(listener), m_stream(std::make_unique<CTcpControlStream>()) {
    m_stream->parent = this;
    m_stream->streamId = 0;
    // Peers are unknown: a frame no queue slot holds ends the connection, and the window that
    // reassembles frames holds one largest frame, not four.
    m_stream->setStrictFrameSize();
    // A peer that vanished without a FIN (a laptop that slept) is found by the probes; the
    // keepalive (inherited from the listener, so set here before the accept) only frees the
    // descriptor of one that never registered.
    m_stream->SetStandardKeepAlive();
    m_sendKick.setSingleShot(true);
    m_sendKick.setInterval(0);
    connect(&m_sendKick, &QTimer::timeout, this, [this] { pump(); });
}

NodeConnection::~NodeConnection() {
    close();
}

bool NodeConnection::acceptFrom(ListenSocket& listening) {
    if (!listening.accept(*m_stream))
        return false;
    m_peer = m_stream->peerAddress();
    m_stream->setState(ControlConnectionState::Connected);
    return true;
}

void NodeConnection::sendFrame(const QByteArray& frame) {
    if (m_closed || m_tooSlow)
        return;
    m_waiting.push_back(frame);
    m_waitingBytes += frame.size();
    if (m_waitingBytes > kMaxWaitingBytes) {
        // What waits now will never be read: the memory goes at once, and so does every frame
        // offered until the end is reported.
        m_tooSlow = true;
        m_waiting.clear();
        m_waitingBytes = 0;
        const QString reason =
            QStringLiteral("too slow: over %1 bytes waiting to be sent").arg(kMaxWaitingBytes);
        QTimer::singleShot(0, this, [this, reason] { lost(reason); });
        return;
    }
    feedStream();
    if (m_waitingBytes > kReadPauseBytes && !m_readHeld) {
        m_readHeld = true;
        m_stream->pauseRead();
    }
    if (!m_sendKick.isActive())
        m_sendKick.start();
}

void NodeConnection::feedStream() {
    while (!m_waiting.empty() && m_stream->sendQueued() < kStreamFrames) {
        m_waitingBytes -= m_waiting.front().size();
        m_stream->postFrame(m_waiting.front());
        m_waiting.pop_front();
    }
}

void NodeConnection::notifyOnSendQueueRoom(int) {
    if (m_closed)
        return;
    if (!m_waiting.empty() && !m_sendKick.isActive())
        m_sendKick.start();
    maybeResumeRead(); // last statement
}

void NodeConnection::maybeResumeRead() {
    if (m_closed || !m_readHeld || m_waitingBytes > kReadResumeBytes)
        return;
    m_readHeld = false;
    m_stream->resumeRead();
    if (m_dispatching)
        return; // the batch in progress takes what is held back
    // Frames the stream held back while the node was paused move in and are dispatched.
    m_stream->resumeAfterDispatch(); // may report frames or the end: last statement
}

void NodeConnection::sendList(const QByteArray& frame) {
    if (m_closed)
        return;
    m_waitingList = frame;
    if (!m_sendKick.isActive())
        m_sendKick.start();
}

bool NodeConnection::sendWaiting() const {
    return !m_closed && (m_stream->sendWaiting() || !m_waiting.empty());
}

// Frames behind the stream's queue move in as it sends; the waiting list goes behind all other
// frames only once they have left: until then it can still be replaced. A loss the stream
// reports closes this connection, which is deleted from the event loop only, so its state can
// still be read after the pump.
void NodeConnection::pump() {
    while (!m_closed) {
        m_stream->pumpSend();
        if (m_closed || m_waiting.empty() || m_stream->sendQueued() >= kStreamFrames)
            break;
        feedStream();
    }
    if (m_closed)
        return;
    if (!m_waitingList.isEmpty() && m_waiting.empty() && !m_stream->sendWaiting()) {
        m_stream->postFrame(std::exchange(m_waitingList, QByteArray()));
        m_stream->pumpSend();
    }
    maybeResumeRead();
}

void NodeConnection::notifyOnSendDrained(int) {
    // Called from inside the stream's handler: the pump runs from the event loop.
    if (!m_closed && !m_waitingList.isEmpty() && !m_sendKick.isActive())
        m_sendKick.start();
}

void NodeConnection::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_sendKick.stop();
    m_waitingList.clear();
    m_stream->parent = nullptr;
    m_stream->ShutDown(AsyncSocket::Both);
    m_stream->Close();
    m_stream->receiveQueue().clear();
}

void NodeConnection::notifyOnFramesQueued(int, int) {
    dispatch();
}

// Drains every frame received so far and hands them over as one batch; frames the stream held
// back for lack of room move in once the queue is empty and make the next batch. The listener
// may close this connection inside a batch; the rest then goes with it.
void NodeConnection::dispatch() {
    if (m_closed || m_dispatching)
        return;
    m_dispatching = true;
    do {
        QList<QByteArray> batch;
        QByteArray frame;
        while (m_stream->receiveQueue().take(frame))
            batch.append(std::exchange(frame, QByteArray()));
        if (!batch.isEmpty())
            m_listener->notifyOnNodeFrames(this, batch); // may close this
        if (!m_closed && m_lostReason.isEmpty() && !m_readHeld)
            m_stream->resumeAfterDispatch(); // may queue more, or report the end (held below)
    } while (!m_closed && m_stream->receiveQueue().count() > 0);
    m_dispatching = false;
    if (m_closed || m_lostReason.isEmpty())
        return;
    const QString reason = m_lostReason;
    close();
    m_listener->notifyOnNodeLost(this, reason);
}

void NodeConnection::lost(const QString& reason) {
    if (m_closed || !m_lostReason.isEmpty())
        return;
    m_lostReason = reason;
    // Frames that arrived before the end still count (a result sent just before a crash); the
    // end is reported after them, by the dispatch in progress or by this one.
    dispatch();
}

void NodeConnection::notifyOnAccept(int) {}
void NodeConnection::notifyOnConnect(int) {}

void NodeConnection::notifyOnClose(int) {
    lost(QStringLiteral("closed-by-peer"));
}

void NodeConnection::notifyOnError(int, int errorCode) {
    if (errorCode == EMSGSIZE) {
        lost(QStringLiteral("frame-too-large"));
        return;
    }
    lost(QStringLiteral("socket-error (%1)").arg(QString::fromLocal8Bit(strerror(errorCode))));
}
