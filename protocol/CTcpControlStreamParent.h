// What the control stream reports to its owner, keyed by stream id.
#pragma once

class CTcpControlStreamParent {
public:
    virtual ~CTcpControlStreamParent() = default;
    virtual void notifyOnAccept(int streamId) = 0;
    virtual void notifyOnConnect(int streamId) = 0;
    virtual void notifyOnClose(int streamId) = 0;
    virtual void notifyOnError(int streamId, int errorCode) = 0;
    // `count` complete frames were added to the receive queue, once per batch the stream took
    // in. Called from inside the stream's own handlers: the owner may drain the queue, call
    // resumeAfterDispatch() and close the stream here, but must not delete it (it frees it
    // from the event loop once the handler has returned).
    virtual void notifyOnFramesQueued(int streamId, int count) = 0;
    // Frames left the send queue for the socket: it has room.
    virtual void notifyOnSendQueueRoom(int /*streamId*/) {}
    // Every frame queued so far has been taken whole by the socket after it had been busy. The
    // owner may queue frames here but must neither close nor delete the stream.
    virtual void notifyOnSendDrained(int /*streamId*/) {}
};
