// The control connection's socket: reassembles received bytes into whole frames for the
// dispatcher and sends queued frames one at a time, each stamped with the next sequence number.
// Owns its two frame queues and its buffers; does not own its parent.
//
// Whenever the stream reports an end or an error to its parent, that call is the last thing it
// does in that notification: the parent may delete the stream inside it. Queued frames are
// announced by a direct call too (notifyOnFramesQueued), after which the stream goes on only if
// the parent has not closed it.
#pragma once

#include "platform/net/AsyncSocket.h"
#include "protocol/CTcpControlStreamParent.h"
#include "protocol/ControlConnectionState.h"
#include "protocol/ControlMessageQueue.h"

#include <QByteArray>

#include <memory>

class CTcpControlStream : public AsyncSocket {
public:
    CTcpControlStream();
    ~CTcpControlStream() override;

    // Queues a frame (its header length + body length bytes) while connected (state 2);
    // otherwise drops it. Never sends from here: the owner's pump does.
    void postFrame(const QByteArray& frame);
    // Sends queued frames while the socket takes them whole, one in flight at a time.
    void pumpSend();
    // After a dispatch drained the receive queue: frames held back for lack of room move in
    // (announced like any others), and reading resumes.
    void resumeAfterDispatch();

    // The largest buffer the frame in flight keeps for the next one.
    static constexpr qsizetype kKeptFrameCapacity = 4096;

    // For a server facing unknown peers: a frame too long for a queue slot ends the stream (the
    // error EMSGSIZE) instead of being dropped while the stream goes on, and the reassembly
    // window shrinks to kStrictReceiveWindow, which still holds one largest frame. Set before
    // anything is received.
    static constexpr qsizetype kStrictReceiveWindow = kControlMaxFrameLength + 4096;
    void setStrictFrameSize();

    bool sendQueueFull() const { return m_sendQueue.isFull(); }
    int sendQueued() const { return m_sendQueue.count(); }
    // A frame is in flight or queued.
    bool sendWaiting() const { return !m_pendingFrame.isEmpty() || m_sendQueue.count() > 0; }
    ControlMessageQueue& receiveQueue() { return m_receiveQueue; }

    // Set by the manager only; the stream queues frames while Connected.
    ControlConnectionState state() const { return m_state; }
    void setState(ControlConnectionState state) { m_state = state; }
    int streamId = -1;
    CTcpControlStreamParent* parent = nullptr;
    quint32 sequenceCounter = 0; // wraps

protected:
    void OnReceive(int errorCode) override;
    void OnSend(int errorCode) override;
    void OnConnect(int errorCode) override;
    void OnClose(int errorCode) override;
    void OnAccept(int errorCode) override;

private:
    enum class Extract { Drained, Stalled, Malformed, Oversize };
    Extract extractFrames(int* queued);
    // Tells the parent of `queued` new frames, then of a malformed one unless the parent
    // closed the stream meanwhile. The caller touches nothing after it.
    void announce(int queued, Extract result);
    bool flushSendBuffer(); // false: an error was reported to the parent (stream may be gone)
    bool sendNextFrames();  // same contract

    ControlConnectionState m_state = ControlConnectionState::Disconnected;
    std::unique_ptr<char[]> m_receiveBuffer;
    qsizetype m_receiveWindow = kControlReassemblyWindow;
    bool m_strictFrameSize = false;
    quint32 m_receivedLength = 0;
    QByteArray m_pendingFrame; // the frame in flight, sent straight from where it was dequeued
    qsizetype m_pendingSent = 0;
    bool m_receiveStalled = false;
    ControlMessageQueue m_receiveQueue;
    ControlMessageQueue m_sendQueue;
};
