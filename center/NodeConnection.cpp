// A node's control connection: accept, frame delivery from the loop, sending through the
// stream's queue, and one report of its end.
#include "center/NodeConnection.h"

#include "platform/net/ListenSocket.h"
#include "protocol/CTcpControlStream.h"

#include <cstring>

NodeConnection::NodeConnection(quint64 id, NodeConnectionListener* listener)
    : m_id(id), m_listener(listener), m_stream(std::make_unique<CTcpControlStream>()) {
    m_stream->parent = this;
    m_stream->streamId = 0;
    m_stream->notifyWindow = this;
    m_sendKick.setSingleShot(true);
    m_sendKick.setInterval(0);
    connect(&m_sendKick, &QTimer::timeout, this, [this] {
        if (!m_closed)
            m_stream->pumpSend(); // may report the connection lost: last statement
    });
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

void NodeConnection::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_sendKick.stop();
    m_stream->parent = nullptr;
    m_stream->notifyWindow = nullptr;
    m_stream->ShutDown(AsyncSocket::Both);
    m_stream->Close();
    m_stream->receiveQueue().clear();
}

void NodeConnection::onMessage(unsigned message, qintptr, qintptr) {
    if (message == WM_CONTROL_MESSAGE)
        dispatch();
}

// Drains every frame received so far. The listener may close this connection inside a frame;
// the rest then goes with it.
void NodeConnection::dispatch() {
    if (m_closed || m_dispatching)
        return;
    m_dispatching = true;
    QByteArray frame;
    while (!m_closed && m_stream->receiveQueue().dequeue(frame))
        m_listener->notifyOnNodeFrame(this, frame);
    m_dispatching = false;
    if (!m_closed)
        m_stream->resumeAfterDispatch(); // may report the connection lost: last statement
}

void NodeConnection::lost(const QString& reason) {
    if (m_closed)
        return;
    // Frames that arrived before the end still count (a result sent just before a crash).
    dispatch();
    if (m_closed)
        return;
    close();
    m_listener->notifyOnNodeLost(this, reason);
}

void NodeConnection::notifyOnAccept(int) {}
void NodeConnection::notifyOnConnect(int) {}

void NodeConnection::notifyOnClose(int) {
    lost(QStringLiteral("closed-by-peer"));
}

void NodeConnection::notifyOnError(int, int errorCode) {
    lost(QStringLiteral("socket-error (%1)").arg(QString::fromLocal8Bit(strerror(errorCode))));
}
