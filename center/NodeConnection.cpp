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
    // A peer that vanished without a FIN (a laptop that slept) is found by the probes; the
    // keepalive only frees the descriptor of one that never registered.
    m_stream->SetKeepAlive(60, 10, 3);
    return true;
}

void NodeConnection::send(const QByteArray& frame) {
    if (m_closed)
        return;
    if (m_stream->sendQueueFull()) {
        QTimer::singleShot(0, this, [this] { lost(QStringLiteral("send-queue-full")); });
        return;
    }
    m_stream->postFrame(frame);
    if (!m_sendKick.isActive())
        m_sendKick.start();
}

void NodeConnection::sendList(const QByteArray& frame) {
    if (m_closed)
        return;
    m_waitingList = frame;
    if (!m_sendKick.isActive())
        m_sendKick.start();
}

bool NodeConnection::sendWaiting() const {
    return !m_closed && m_stream->sendWaiting();
}

// The waiting list goes behind the other frames only once they have all left: until then it
// can still be replaced. A loss the stream reports closes this connection, which is deleted
// from the event loop only, so its state can still be read after the pump.
void NodeConnection::pump() {
    if (m_closed)
        return;
    m_stream->pumpSend();
    if (m_closed || m_waitingList.isEmpty() || m_stream->sendWaiting())
        return;
    m_stream->postFrame(std::exchange(m_waitingList, QByteArray()));
    m_stream->pumpSend();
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
        if (!m_closed && m_lostReason.isEmpty())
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
