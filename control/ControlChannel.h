// What a service needs of the control connection: whether a message can leave now, the
// outbound messages it sends, and the Center that relay legs go to.
// Owns nothing. CControlConManager is the implementation; tests may pass a small fake.
#pragma once

#include "relay/CenterHost.h"

#include <QString>

class ControlChannel {
public:
    virtual ~ControlChannel() = default;

    // `channel` itself, or the control connection manager's instance when it is null (the
    // default wiring). Null once shutdown has begun and no manager exists.
    static ControlChannel* resolve(ControlChannel* channel);

    // The connection is established (state 2): a message sent now is queued.
    virtual bool isConnected() const = 0;
    // The Center of the current connection, as the control connection reached it.
    virtual const CenterHost& centerHost() const = 0;

    // Each is dropped unless connected.
    virtual void sendNodeRegister(int updateFlag) = 0;
    virtual void sendConnectSessionRequest(int requestId, const QString& nodeName,
                                           const QString& serviceName) = 0;
    virtual void sendConnectRelayResult(int sessionID, int result) = 0;
    virtual void sendPublicRelayResult(int sessionID, int result) = 0;
    virtual void sendPublicLocalResult(int sessionID, int result) = 0;
};
