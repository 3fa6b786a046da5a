// What the control stream reports to its owner, keyed by stream id.
#pragma once

class CTcpControlStreamParent {
public:
    virtual ~CTcpControlStreamParent() = default;
    virtual void notifyOnAccept(int streamId) = 0;
    virtual void notifyOnConnect(int streamId) = 0;
    virtual void notifyOnClose(int streamId) = 0;
    virtual void notifyOnError(int streamId, int errorCode) = 0;
    // The full send queue gave up a frame to the socket.
    virtual void notifyOnSendQueueRoom(int /*streamId*/) {}
};
