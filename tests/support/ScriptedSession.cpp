// Session set-up played by two scripted agents.
#include "support/ScriptedSession.h"

#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageType.h"
#include "support/ScriptedAgent.h"

// Walks one session through its frames in the order begin(), openLegs(), answerAll(). begin()
// fills `request` and `open`, and the later steps take their relay ports and session numbers from
// these, so they depend on its success.
ScriptedSession::ScriptedSession(ScriptedAgent* publisher, ScriptedAgent* requester)
    : m_publisher(publisher), m_requester(requester) {}

bool ScriptedSession::begin(const QString& publisherName, const QString& service, int requestId) {
    m_requester->requestSession(requestId, publisherName, service);
    const QByteArray asked = m_publisher->nextFrameOfType(PublicSessionRequest);
    const QByteArray told = m_requester->nextFrameOfType(ConnectRelayOpen);
    if (asked.isEmpty() || told.isEmpty())
        return false;
    request = ControlMessageCodec::parsePublicSessionRequest(ControlFrameView(asked));
    open = ControlMessageCodec::parseConnectRelayOpen(ControlFrameView(told));
    return true;
}

bool ScriptedSession::openLegs() {
    // The second leg is tried even when the first fails, so after a false return one of the two
    // pointers may still be set.
    publisherLeg = m_publisher->openRelayLeg(quint16(request.relayPort));
    requesterLeg = m_requester->openRelayLeg(quint16(open.relayPort));
    return publisherLeg && requesterLeg;
}

bool ScriptedSession::answerAll() {
    // Each agent answers with the session number it was given.
    m_publisher->send(ControlMessageCodec::build(PublicRelayResultMsg{request.sessionID, 1}));
    m_requester->send(ControlMessageCodec::build(ConnectRelayResultMsg{open.sessionID, 1}));
    // The publisher's local result answers PublicLocalOpen, so it is sent only once that frame has
    // arrived.
    if (m_publisher->nextFrameOfType(PublicLocalOpen).isEmpty())
        return false;
    m_publisher->send(ControlMessageCodec::build(PublicLocalResultMsg{request.sessionID, 1}));
    return m_requester->nextSessionResult().result == 1;
}
