// One session set up through our Center by two scripted agents, step by step as real agents
// take it: the request, the relay legs from each agent's address, and each step's answer.
// Owns nothing: the agents own the legs.
#pragma once

#include "protocol/ControlMessageCodec.h"

#include <QString>

class QTcpSocket;
class ScriptedAgent;

class ScriptedSession {
public:
    ScriptedSession(ScriptedAgent* publisher, ScriptedAgent* requester);

    // The requester asks for `service` of `publisherName`; true once the publisher has its
    // PublicSessionRequest and the requester its ConnectRelayOpen (kept in request and open).
    bool begin(const QString& publisherName, const QString& service, int requestId = 7);
    // Both relay legs, each to the port its agent was given; false if either fails.
    bool openLegs();
    // Both relay results, PublicLocalOpen and its result, each answered 1: true once the
    // requester's result is 1 too.
    bool answerAll();
    int sessionID() const { return request.sessionID; }

    PublicSessionRequestMsg request; // what the publisher was asked
    ConnectRelayOpenMsg open;        // what the requester was told
    QTcpSocket* publisherLeg = nullptr;
    QTcpSocket* requesterLeg = nullptr;

private:
    ScriptedAgent* m_publisher;
    ScriptedAgent* m_requester;
};
