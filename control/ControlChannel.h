// What a service needs of the control connection: whether a message can leave now, the
// outbound messages it sends, the Center that relay legs go to, and the place where the
// Center's session messages are handed to it.
// Owns nothing. The program's start-up gives each service the one it uses; tests may pass a
// small fake.
#pragma once

#include "relay/CenterHost.h"

#include <QString>

class ConnectSessionEvents;
class PublicSessionEvents;

class ControlChannel {
public:
    virtual ~ControlChannel() = default;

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

    // Where inbound session messages go, and who is told when the connection ends. A service
    // manager puts itself here for its whole life; null drops those messages.
    virtual void setPublicSessionEvents(PublicSessionEvents* events) = 0;
    virtual PublicSessionEvents* publicSessionEvents() const = 0;
    virtual void setConnectSessionEvents(ConnectSessionEvents* events) = 0;
    virtual ConnectSessionEvents* connectSessionEvents() const = 0;
};
