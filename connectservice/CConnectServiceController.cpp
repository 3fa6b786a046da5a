// Connect service controller: listening socket, pair numbering, the session exchange with the
// Center and the removal of pairs, always taking their waiting client off the backlog.
#include "connectservice/CConnectServiceController.h"

#include "control/ControlChannel.h"
#include "platform/base/SettingLimits.h"
#include "platform/base/Trace.h"
#include "platform/net/ListenSocket.h"
#include "relay/CForwardPair.h"
#include "relay/CTcpSockStream.h"
#include "relay/CenterHost.h"

#include <algorithm>
#include <cerrno>
#include <utility>

quint32 CConnectServiceController::pairCounter = 0;
int CConnectServiceController::acceptTimeoutMs = 30000;

CConnectServiceController::CConnectServiceController(ControlChannel& control) : m_control(control) {
    m_acceptTimer.setSingleShot(true);
    QObject::connect(&m_acceptTimer, &QTimer::timeout, [this] { onAcceptTimeout(); });
}

CConnectServiceController::~CConnectServiceController() {
    teardown();
}

quint32 CConnectServiceController::nextPairNumber() {
    ++pairCounter;
    if (pairCounter == 0)
        pairCounter = 1;
    return pairCounter;
}

void CConnectServiceController::setNames(const QString& nodeName, const QString& serviceName) {
    m_nodeName = nodeName;
    m_serviceName = serviceName;
}

const CForwardPair* CConnectServiceController::pairAt(int i) const {
    return i >= 0 && i < pairCount() ? m_pairs[size_t(i)].pair.get() : nullptr;
}

void CConnectServiceController::startListen(int backlog) {
    if (listening == 1)
        return;
    const SocketAddress address = SettingLimits::portInRange(localPort)
                                      ? SocketAddress::loopbackV4(quint16(localPort))
                                      : SocketAddress();
    if (!address.isValid()) {
        // Fixed wording: tools that read the traces match this text.
        Trace::write("Error:CConnectServiceController::startListen()-Create() err=%d\n", EINVAL);
        return;
    }
    // SO_REUSEADDR lets a restarted controller take its port back from connections in
    // TIME_WAIT, never from a live listener.
    auto socket = std::make_unique<ListenSocket>(this);
    // The legs' keepalive, set once here and inherited by every accepted client.
    socket->setStandardKeepAlive();
    if (!socket->open(address, backlog)) {
        switch (socket->failedStep()) {
        case ListenSocket::Step::Options:
            // Fixed wording: tools that read the traces match this text.
            Trace::write("Error:CTcpRepeater::start()-SetSockOpt(() err=%d\n", socket->lastError());
            break;
        case ListenSocket::Step::Listen:
            // Fixed wording: tools that read the traces match this text.
            Trace::write("Error:CTcpRepeater::start()-Listen() err=%d\n", socket->lastError());
            break;
        default:
            // Fixed wording: tools that read the traces match this text.
            Trace::write("Error:CConnectServiceController::startListen()-Create() err=%d\n",
                         socket->lastError());
            break;
        }
        return;
    }
    m_listenSocket = std::move(socket);
    listening = 1;
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CTcpRepeater::start()-Listen() OK! Port=%d\n", localPort);
}

void CConnectServiceController::stopListen() {
    if (listening != 1)
        return;
    teardown();
}

namespace {
quint64 pairBytes(const CForwardPair& pair) {
    return (pair.aSide ? pair.aSide->bytesWritten() : 0) +
           (pair.bSide ? pair.bSide->bytesWritten() : 0);
}
} // namespace

quint64 CConnectServiceController::trafficTotal() const {
    quint64 total = m_endedBytes;
    for (const Session& session : m_pairs)
        total += pairBytes(*session.pair);
    return total;
}

void CConnectServiceController::teardown() {
    listening = 0;
    m_acceptTimer.stop();
    if (m_listenSocket) {
        m_listenSocket->close();
        m_listenSocket.reset();
    }
    // Off the list before they go; each pair's destructor shuts its legs down and closes them.
    const std::vector<Session> doomed = std::exchange(m_pairs, {});
    for (const Session& session : doomed)
        m_endedBytes += pairBytes(*session.pair);
}

CConnectServiceController::Session*
CConnectServiceController::findSession(const CForwardPair* pair) {
    for (Session& session : m_pairs) {
        if (session.pair.get() == pair)
            return &session;
    }
    return nullptr;
}

// The pair whose client waits for the Center's go-ahead.
CConnectServiceController::Session* CConnectServiceController::findWaiting(int requestId) {
    for (Session& session : m_pairs) {
        if (!session.accepted && session.pair->requestId == requestId)
            return &session;
    }
    return nullptr;
}

// The pair whose Center leg has not been started yet.
CConnectServiceController::Session* CConnectServiceController::findNotStarted(int requestId) {
    for (Session& session : m_pairs) {
        if (session.pair->status == CForwardPair::Created && !session.accepted &&
            session.pair->requestId == requestId)
            return &session;
    }
    return nullptr;
}

bool CConnectServiceController::hasNumber(int requestId) const {
    return std::any_of(m_pairs.begin(), m_pairs.end(),
                       [requestId](const Session& s) { return s.pair->requestId == requestId; });
}

// Takes the oldest waiting connection into the pair's A-SIDE leg; re-arms the announcement of
// the next client either way.
bool CConnectServiceController::acceptClient(Session& session) {
    session.accepted = true;
    if (m_listenSocket && session.pair->aSide && m_listenSocket->accept(*session.pair->aSide))
        return true;
    Trace::write("Error:CConnectServiceController::acceptClient() no waiting client requestId=%d, "
                 "err=%d\n",
                 session.pair->requestId, m_listenSocket ? m_listenSocket->lastError() : EBADF);
    return false;
}

// Ends a session: a client not yet accepted is accepted and closed with it, so that the
// listening socket goes on announcing later clients.
void CConnectServiceController::removeSession(const CForwardPair* pair) {
    const auto it = std::find_if(m_pairs.begin(), m_pairs.end(),
                                 [pair](const Session& s) { return s.pair.get() == pair; });
    if (it == m_pairs.end())
        return;
    if (!it->accepted)
        acceptClient(*it);
    // Off the list at once, so that no late notification of it reaches this controller; its
    // legs close now and the pair is freed on the next turn of the event loop.
    std::unique_ptr<CForwardPair> doomed = std::move(it->pair);
    m_pairs.erase(it);
    doomed->listener = nullptr;
    doomed->closeLegs();
    m_endedBytes += pairBytes(*doomed);
    m_finished.add(std::move(doomed));
    armAcceptTimer();
}

void CConnectServiceController::armAcceptTimer() {
    qint64 earliest = -1;
    for (const Session& session : m_pairs) {
        if (session.accepted)
            continue;
        const qint64 left = session.acceptBy.remainingTime();
        if (earliest < 0 || left < earliest)
            earliest = left;
    }
    if (earliest < 0)
        m_acceptTimer.stop();
    else
        m_acceptTimer.start(int(std::min<qint64>(earliest, acceptTimeoutMs)));
}

void CConnectServiceController::onAcceptTimeout() {
    for (Session& session : m_pairs) {
        if (session.accepted || !session.acceptBy.hasExpired())
            continue;
        Trace::write("Error:CConnectServiceController::onAcceptTimeout() no answer, client "
                     "refused requestId=%d\n",
                     session.pair->requestId);
        removeSession(session.pair.get());
        tellListener();
        return; // removeSession re-armed the timer for the rest
    }
    armAcceptTimer();
}

void CConnectServiceController::tellListener() {
    if (uiListener)
        uiListener->notifyOnChangeController();
}

// A client for whom no request can leave (the control connection is not established): it is
// taken off the backlog and closed at once rather than left waiting for an answer that
// cannot come.
void CConnectServiceController::refuseUnannounced() {
    CTcpSockStream client;
    if (m_listenSocket && m_listenSocket->accept(client)) {
        client.ShutDown(AsyncSocket::Both);
        client.Close();
    }
}

void CConnectServiceController::notifyOnAcceptReady(ListenSocket*) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CConnectServiceController::notifyOnAccept() index=%d, kind=%s\n", 0,
                 "ListenPort");
    if (!m_control.isConnected()) {
        Trace::write("Error:CConnectServiceController::notifyOnAccept() no control connection, "
                     "client refused\n");
        refuseUnannounced();
        return;
    }
    Session session;
    session.pair = std::make_unique<CForwardPair>();
    session.pair->listener = this;
    session.pair->createStreams(int(nextPairNumber()));
    session.acceptBy = QDeadlineTimer(acceptTimeoutMs);
    const int requestId = session.pair->requestId;
    m_pairs.push_back(std::move(session));
    armAcceptTimer();
    m_control.sendConnectSessionRequest(requestId, m_nodeName, m_serviceName);
    tellListener();
}

void CConnectServiceController::connectRelay(int requestId, int sessionID, int relayPort) {
    Session* session = findNotStarted(requestId);
    if (!session) {
        if (hasNumber(requestId))
            Trace::write("CConnectServiceController::connectRelay() relay leg already started, "
                         "ignored requestId=%d, sessionID=%d\n",
                         requestId, sessionID);
        return;
    }
    const CenterHost center = m_control.centerHost();
    // The outcome may come back from inside this call and remove the pair: not touched after.
    session->pair->connectBSide(center, relayPort, sessionID);
    tellListener();
}

void CConnectServiceController::startSession(int result, int requestId) {
    Session* session = findWaiting(requestId);
    if (!session) {
        if (hasNumber(requestId))
            Trace::write("CConnectServiceController::startSession() client already accepted, "
                         "ignored requestId=%d, result=%d\n",
                         requestId, result);
        return;
    }
    if (result == 1) {
        if (acceptClient(*session)) {
            session->pair->startTrans();
        } else {
            // The client gave up: the session ends like a failed one, Center leg included.
            removeSession(session->pair.get());
        }
    } else {
        removeSession(session->pair.get());
    }
    armAcceptTimer();
    tellListener();
}

void CConnectServiceController::notifyOnConnectForward(CForwardPair* /*pair*/, int /*requestId*/,
                                                       int sessionID, LegSide /*side*/) {
    m_control.sendConnectRelayResult(sessionID, 1);
    tellListener();
}

void CConnectServiceController::notifyOnErrorForward(CForwardPair* pair, int requestId,
                                                     int sessionID, LegSide side, int /*error*/) {
    Session* session = findSession(pair);
    if (session && session->pair->status == CForwardPair::CenterConnecting) {
        m_control.sendConnectRelayResult(sessionID, 0);
    }
    notifyOnCloseForward(pair, requestId, sessionID, side);
}

void CConnectServiceController::notifyOnCloseForward(CForwardPair* pair, int /*requestId*/,
                                                     int /*sessionID*/, LegSide /*side*/) {
    if (!findSession(pair))
        return;
    removeSession(pair); // the pair is gone from here on
    tellListener();
}
