// Session set-up state machine and the relaying that follows.
#include "center/CenterSession.h"

#include "center/CenterLog.h"
#include "center/CenterSessionListener.h"
#include "center/RelayPort.h"
#include "protocol/ControlMessageCodec.h"
#include "relay/CTcpSockStream.h"

#include <cerrno>
#include <cstring>

namespace {
// The same leg size as the agent's sessions.
constexpr quint32 kLegBufferSize = 128 * 1024;
} // namespace

// Both parties are copied, so the session keeps their names and addresses after a node has gone.
// The age clock starts here, while the set-up timer is only configured and waits for start(): the
// setup_ms logged later therefore also includes the opening of the ports.
CenterSession::CenterSession(CenterSessionListener* listener, qint32 sessionID, qint32 requestId,
                             const Party& publisher, const Party& requester, const QString& service,
                             int setupTimeoutMs)
    : m_listener(listener), m_sessionID(sessionID), m_requestId(requestId), m_publisher(publisher),
      m_requester(requester), m_service(service) {
    m_setupTimer.setSingleShot(true);
    m_setupTimer.setInterval(setupTimeoutMs);
    connect(&m_setupTimer, &QTimer::timeout, this,
            [this] { fail("timeout", QStringLiteral("set-up time-out")); });
    m_age.start();
}

// Frees the descriptors without logging or telling the listener. A leg still open at this point,
// even one finishing a graceful close, is cut off at once.
CenterSession::~CenterSession() {
    closeAll(false);
}

QString CenterSession::legName(int index) {
    return index == PublisherLeg ? QStringLiteral("publisher") : QStringLiteral("requester");
}

void CenterSession::logStep(const char* step) {
    if (!CenterLog::detailed())
        return;
    CenterLog::event(
        "setup", {{"session", QString::number(m_sessionID)}, {"step", QString::fromLatin1(step)}});
}

// On failure the session is marked finished without going through fail(): no step is recorded, no
// message is sent and the listener hears nothing, so the caller has to deal with the requester
// itself. If the second port fails, closeAll() also releases the first.
bool CenterSession::start() {
    // The order must match enum Leg, because the loop index serves as party, port and leg index
    // alike: 0 is the publisher, 1 the requester.
    const Party* parties[2] = {&m_publisher, &m_requester};
    for (int i = 0; i < 2; ++i) {
        if (parties[i]->remote() && i == PublisherLeg)
            continue; // this Center connects that leg itself
        m_ports[i] = m_listener->openRelayPort(this, i, parties[i]->address);
        if (!m_ports[i]) {
            m_finished = true;
            closeAll(false);
            return false;
        }
        // The name demanded of the certificate is that of whoever really connects: the node
        // itself, or for a remote party its Center, which brings the leg in the node's place.
        if (parties[i]->tls)
            m_ports[i]->requireTls(parties[i]->tls,
                                   parties[i]->remote() ? parties[i]->center : parties[i]->name);
    }
    if (CenterLog::detailed())
        CenterLog::event("setup",
                         {{"session", QString::number(m_sessionID)},
                          {"step", QStringLiteral("start")},
                          {"requester", m_requester.name},
                          {"publisher", m_publisher.name},
                          {"service", m_service},
                          {"request", QString::number(m_requestId)},
                          // A publisher on another Center: that Center instead of a port.
                          {m_ports[0] ? "publisher_port" : "publisher_center",
                           m_ports[0] ? QString::number(m_ports[0]->port()) : m_publisher.center},
                          {"requester_port", QString::number(m_ports[1]->port())}});
    // Runs over the whole set-up, whichever answer is missing. It is stopped by
    // maybeStartRelaying() on success and by closeAll() on every other way out.
    m_setupTimer.start();
    if (m_publisher.remote()) {
        m_listener->remoteOpen(this);
    } else {
        PublicSessionRequestMsg request;
        request.sessionID = m_sessionID;
        request.nodeName = m_publisher.name;
        request.serviceName = m_service;
        request.relayPort = m_ports[PublisherLeg]->port();
        request.reqNode = m_requester.name;
        m_listener->sendToNode(m_publisher.id, ControlMessageCodec::build(request));
    }
    if (m_requester.remote()) {
        // Its Center connects the leg as soon as it knows the port: that is its relay result.
        m_relayResult[RequesterLeg] = true;
        m_listener->remoteOpened(this, m_ports[RequesterLeg]->port());
        return true;
    }
    ConnectRelayOpenMsg open;
    open.nodeName = m_requester.name;
    open.requestId = m_requestId;
    open.sessionID = m_sessionID;
    open.entryNodeName = m_publisher.name;
    open.entryServiceName = m_service;
    open.relayPort = m_ports[RequesterLeg]->port();
    m_listener->sendToNode(m_requester.id, ControlMessageCodec::build(open));
    return true;
}

void CenterSession::onRemoteOpened(const QString& host, const SocketAddress& address,
                                   const TlsContext& client) {
    // The leg doubles as the mark that this answer was already taken: a repeated one finds it set
    // and is dropped, so a connection in progress is never replaced.
    if (m_finished || m_legs[PublisherLeg] || !m_publisher.remote())
        return;
    auto leg = std::make_unique<CTcpSockStream>();
    leg->kind = legName(PublisherLeg);
    leg->index = PublisherLeg;
    leg->parent = this;
    leg->setClient(client, host);
    leg->markConnecting();
    CTcpSockStream* raw = leg.get();
    // Stored before connecting, so that a failure below finds the leg in closeAll() and a callback
    // finds it by its index. After the move only the raw pointer may be used here.
    m_legs[PublisherLeg] = std::move(leg);
    logStep("remote-opened");
    // EINPROGRESS is the normal outcome of a non-blocking connect: the result then comes through
    // notifyOnConnect() or notifyOnError(). Other errors end the set-up right here.
    if (!raw->Connect(address) && raw->lastError() != EINPROGRESS)
        fail("leg-error",
             QStringLiteral("publisher leg to Center %1: %2")
                 .arg(m_publisher.center, QString::fromLocal8Bit(strerror(raw->lastError()))));
}

// Only the leg this Center connects to another Center reports a connect: its handshake is
// done, and the certificate must be that Center's.
void CenterSession::notifyOnConnect(int index, QString) {
    if (m_finished || index != PublisherLeg || !m_publisher.remote())
        return;
    CTcpSockStream* leg = m_legs[PublisherLeg].get();
    // An unencrypted leg is refused as well as one with another name, and this happens before the
    // leg gets its buffers or counts towards the set-up.
    if (!leg->isSecure() || leg->peerCommonName() != m_publisher.center)
        return fail("leg-error", QStringLiteral("publisher leg reached \"%1\", not Center %2")
                                     .arg(leg->peerCommonName(), m_publisher.center));
    leg->allocateBuffers(kLegBufferSize);
    // A publisher on another Center sends no relay result to this session, so the verified
    // connection stands for it. The other Center's result may already have come, in which case
    // relaying starts now.
    m_relayResult[PublisherLeg] = true;
    logStep("publisher-leg-connected");
    maybeStartRelaying();
}

void CenterSession::onRemoteResult(qint32 result, const QString& why) {
    if (m_finished || m_localUp || !m_publisher.remote())
        return;
    // A refusal means the other Center has already dropped its half, so it takes the path that
    // sends no cancel back.
    if (result != 1)
        return onRemoteGone("remote-refused", why);
    m_localUp = true;
    logStep("remote-result");
    maybeStartRelaying();
}

void CenterSession::onRemoteGone(const char* step, const QString& why) {
    if (m_finished || m_relaying)
        return;
    // Must be set before fail(), which reads it twice: to skip the answer to a requester's Center
    // and to skip the cancel to a publisher's Center. Once the session relays, this method does
    // nothing and the legs alone decide when it ends.
    m_remoteGone = true;
    fail(step, why);
}

// Takes ownership of the accepted leg. The leg and the node's relay result travel on different
// connections and may come in either order. If the publisher's result comes first,
// maybeOpenLocal() finds no leg and returns; the call made here then sends PublicLocalOpen.
void CenterSession::notifyOnRelayLeg(RelayPort* port, std::unique_ptr<CTcpSockStream> leg) {
    const int i = port->legIndex();
    leg->kind = legName(i);
    leg->index = i;
    leg->parent = this;
    leg->allocateBuffers(kLegBufferSize);
    m_legs[i] = std::move(leg);
    logStep(i == PublisherLeg ? "publisher-leg-connected" : "requester-leg-connected");
    maybeOpenLocal();
    maybeStartRelaying();
}

// A refused connection does not fail the session: it is logged and counted by the listener, and
// the set-up keeps waiting for the expected peer until its time-out.
void CenterSession::notifyOnRelayRefused(RelayPort* port, const SocketAddress& from,
                                         const QString& reason) {
    const Party& expected = port->legIndex() == PublisherLeg ? m_publisher : m_requester;
    CenterLog::peerEvent(from.unmapped().host(), "relay-refused",
                         {{"session", QString::number(m_sessionID)},
                          {"port", QString::number(port->port())},
                          {"from", from.unmapped().host()},
                          {"expected", expected.address.unmapped().host()},
                          {"node", expected.name},
                          {"reason", reason}});
    m_listener->notifyOnRelayRefused(this);
}

void CenterSession::onPublicRelayResult(qint32 result) {
    if (m_finished || m_relayResult[PublisherLeg])
        return;
    if (result != 1)
        return fail("public-relay-result", QStringLiteral("publisher could not open its leg"));
    m_relayResult[PublisherLeg] = true;
    logStep("public-relay-result");
    // Trying to start relaying here would be pointless: with a publisher on this Center, m_localUp
    // cannot be set before PublicLocalOpen has gone out, and that needs this result first.
    maybeOpenLocal();
}

void CenterSession::onConnectRelayResult(qint32 result) {
    // For a requester on another Center the flag is set in start(), so a result arriving here is
    // ignored, as is a repeated one.
    if (m_finished || m_relayResult[RequesterLeg])
        return;
    if (result != 1)
        return fail("connect-relay-result", QStringLiteral("requester could not open its leg"));
    m_relayResult[RequesterLeg] = true;
    logStep("connect-relay-result");
    maybeStartRelaying();
}

// The publisher's half needs nothing from the requester's: its local leg is opened as soon as
// its own relay leg is up, while the requester's leg may still be on its way. A leg that gets
// bytes before the link leaves them in the kernel until then.
void CenterSession::maybeOpenLocal() {
    if (m_publisher.remote() || m_localOpenSent || !m_legs[PublisherLeg] ||
        !m_relayResult[PublisherLeg])
        return;
    // Set before sending, since onPublicLocalResult() drops a result while it is false. It also
    // keeps the message from going out twice when both the leg and the relay result trigger this
    // method.
    m_localOpenSent = true;
    logStep("local-open");
    m_listener->sendToNode(m_publisher.id,
                           ControlMessageCodec::build(PublicLocalOpenMsg{m_sessionID}));
}

void CenterSession::onPublicLocalResult(qint32 result) {
    if (m_finished || m_localUp || !m_localOpenSent)
        return;
    if (result != 1)
        return fail("public-local-result",
                    QStringLiteral("publisher could not reach its local service"));
    m_localUp = true;
    maybeStartRelaying();
}

void CenterSession::maybeStartRelaying() {
    // Each handler that completes one of these conditions ends by trying here, so the last to
    // arrive starts the relaying. With the publisher's half up and the requester's leg connected,
    // for instance, it is onConnectRelayResult(1) that gets through.
    if (m_finished || m_relaying || !m_localUp || !m_legs[RequesterLeg] ||
        !m_relayResult[RequesterLeg] || !m_legs[PublisherLeg] || !m_relayResult[PublisherLeg])
        return;
    // Needed for more than tidiness: fail() does not check m_relaying, so a timer left running
    // would tear down a working session.
    m_setupTimer.stop();
    // The legs are linked before the requester is told 1, so the path is ready when it starts to
    // send.
    CTcpSockStream::link(m_legs[PublisherLeg].get(), m_legs[RequesterLeg].get());
    m_relaying = true;
    answerRequester(1);
    CenterLog::event("session-relaying", {{"session", QString::number(m_sessionID)},
                                          {"requester", m_requester.name},
                                          {"publisher", m_publisher.name},
                                          {"service", m_service},
                                          {"setup_ms", QString::number(m_age.elapsed())}});
    m_listener->notifyOnSetupDone(this);
}

void CenterSession::onNodeLeft(quint64 nodeId) {
    // Relaying uses the legs alone, so losing a control connection matters only while messages are
    // still to be exchanged.
    if (m_finished || m_relaying)
        return;
    if (nodeId == m_publisher.id)
        fail("node-left", QStringLiteral("publisher %1 left").arg(m_publisher.name));
    else if (nodeId == m_requester.id)
        fail("node-left", QStringLiteral("requester %1 left").arg(m_requester.name));
}

void CenterSession::abort() {
    if (m_relaying)
        endWith(QStringLiteral("center-stopping"));
    else
        fail("center-stopping", QStringLiteral("the Center is stopping"));
}

// One closed leg ends the whole session. While relaying, the other leg is closed gracefully by
// endWith(); during set-up the requester is answered 0.
void CenterSession::notifyOnClose(int index, QString) {
    if (m_relaying)
        endWith(QStringLiteral("%1-closed").arg(legName(index)));
    else
        fail("leg-closed", QStringLiteral("%1 leg closed").arg(legName(index)));
}

void CenterSession::notifyOnError(int index, QString, int error) {
    const QString why = QString::fromLocal8Bit(strerror(error));
    if (m_relaying)
        endWith(QStringLiteral("%1-error (%2)").arg(legName(index), why));
    else
        fail("leg-error", QStringLiteral("%1 leg: %2").arg(legName(index), why));
}

// What each leg wrote to its peer: the bytes relayed that way, exact while the session relays
// and after it ended, whether in order, after a half-close, by the idle time-out or by a reset
// (whose legs have no descriptor left to ask the kernel about).
void CenterSession::bytesRelayed(quint64* toPublisher, quint64* toRequester) const {
    *toPublisher = m_legs[PublisherLeg] ? m_legs[PublisherLeg]->bytesWritten() : 0;
    *toRequester = m_legs[RequesterLeg] ? m_legs[RequesterLeg]->bytesWritten() : 0;
}

void CenterSession::answerRequester(qint32 result) {
    if (m_answered)
        return;
    // Marked even when nothing can be sent because the other Center is gone. After a 1, no later
    // failure can send a contradicting 0.
    m_answered = true;
    if (m_requester.remote()) {
        if (!m_remoteGone)
            m_listener->remoteResult(this, result, m_failReason);
        return;
    }
    ConnectSessionResultMsg answer;
    answer.nodeName = m_requester.name;
    answer.requestId = m_requestId;
    answer.sessionID = m_sessionID;
    answer.entryNodeName = m_publisher.name;
    answer.entryServiceName = m_service;
    answer.result = result;
    m_listener->sendToNode(m_requester.id, ControlMessageCodec::build(answer));
}

const QStringList& CenterSession::failureSteps() {
    static const QStringList steps = {"timeout",
                                      "public-relay-result",
                                      "connect-relay-result",
                                      "public-local-result",
                                      "node-left",
                                      "center-stopping",
                                      "leg-closed",
                                      "leg-error",
                                      "remote-refused",
                                      "peer-lost"};
    return steps;
}

void CenterSession::fail(const char* step, const QString& reason) {
    // Q_ASSERT is compiled out of release builds, so a new step must be added to failureSteps() by
    // hand; this includes steps passed in through onRemoteGone().
    Q_ASSERT(failureSteps().contains(QLatin1String(step)));
    if (m_finished)
        return;
    // Set first, so that callbacks set off by the messages and closings below return early. The
    // reason is stored before answerRequester(), which passes it on to a requester's Center.
    m_finished = true;
    m_failedStep = QString::fromLatin1(step);
    m_failReason = reason;
    m_setupTimer.stop();
    answerRequester(0);
    if (m_publisher.remote() && !m_remoteGone)
        m_listener->remoteCancel(this, reason);
    CenterLog::event("setup-failed", {{"session", QString::number(m_sessionID)},
                                      {"step", QString::fromLatin1(step)},
                                      {"reason", reason},
                                      {"requester", m_requester.name},
                                      {"publisher", m_publisher.name},
                                      {"service", m_service}});
    closeAll(false);
    m_listener->notifyOnSetupDone(this);
    m_listener->notifyOnSessionEnd(this); // may delete this later: last statement
}

// Ends a session that was relaying. The requester had its answer and the listener its
// notifyOnSetupDone() when relaying began, so neither is repeated here.
void CenterSession::endWith(const QString& reason) {
    if (m_finished)
        return;
    m_finished = true;
    quint64 toPublisher = 0, toRequester = 0;
    bytesRelayed(&toPublisher, &toRequester);
    CenterLog::event("session-end", {{"session", QString::number(m_sessionID)},
                                     {"requester", m_requester.name},
                                     {"publisher", m_publisher.name},
                                     {"service", m_service},
                                     {"bytes_to_publisher", QString::number(toPublisher)},
                                     {"bytes_to_requester", QString::number(toRequester)},
                                     {"duration_ms", QString::number(m_age.elapsed())},
                                     {"reason", reason}});
    closeAll(true);
    m_listener->notifyOnSessionEnd(this); // may delete this later: last statement
}

// Relaying legs end gracefully (the FIN follows what was relayed); anything else at once.
void CenterSession::closeAll(bool graceful) {
    m_setupTimer.stop();
    // Ports and legs are closed but not destroyed: this can run inside a callback of one of them,
    // and bytesRelayed() still reads the legs afterwards.
    for (auto& port : m_ports)
        if (port)
            port->close();
    for (auto& leg : m_legs) {
        if (!leg || !leg->isOpen())
            continue;
        // Detached before closing, so the leg can no longer report to a session that has finished
        // or is being destroyed.
        leg->parent = nullptr;
        if (graceful && leg->streamMode() == CTcpSockStream::StreamMode::Relaying) {
            leg->CloseGracefully();
            continue;
        }
        leg->ShutDown(AsyncSocket::Both);
        leg->Close();
    }
}
