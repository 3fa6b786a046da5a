// Control connection manager: settings, connection state machine, outbound builders and the
// dispatcher with its message handlers.
#include "control/CControlConManager.h"

#include "control/ClientSettings.h"
#include "control/ConnectSessionEvents.h"
#include "control/PublicSessionEvents.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/MessageWindow.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProgramDirectory.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {
void putMessage(const QString& text) {
    if (CMsgLogManager* log = CMsgLogManager::getInstance())
        log->putMessage(text);
}

// Which check a TLS failure is, in the words a user acts on, from OpenSSL's text.
QString tlsFailureText(const QString& detail) {
    const auto has = [&](const char* text) {
        return detail.contains(QLatin1String(text), Qt::CaseInsensitive);
    };
    QString check;
    if (has("alert"))
        check = QStringLiteral("refused by the Center");
    else if (has("hostname mismatch") || has("IP address mismatch") || has("name mismatch"))
        check = QStringLiteral("name mismatch: the Center's certificate is not for this HOSTNAME");
    else if (has("expired"))
        check = QStringLiteral("expired certificate");
    else if (has("not yet valid"))
        check = QStringLiteral("certificate not yet valid");
    else if (has("revoked"))
        check = QStringLiteral("revoked certificate");
    else if (has("local issuer") || has("self-signed") || has("self signed") || has("unknown ca") ||
             has("unable to get issuer"))
        check = QStringLiteral("unknown CA: the Center's certificate is not from the CA");
    else
        check = QStringLiteral("TLS failed");
    return QStringLiteral("TLS: %1 (%2)").arg(check, detail);
}
} // namespace

QString CControlConManager::defaultNodeName() {
    return ClientSettings::defaultNodeName();
}

CControlConManager::CControlConManager()
    : m_iniPath(ProgramDirectory::filePath(QLatin1String(ClientSettings::kFileName))),
      m_nodeName(defaultNodeName()) {
    loadSettings();
    m_pumpTimer.setInterval(kPumpIntervalMs);
    // The pump is a backstop that runs only while frames wait to be sent or a dispatch waits
    // for room (armPump): a connected agent with nothing to say does not wake at all.
    QObject::connect(&m_pumpTimer, &QTimer::timeout, [this] { pump(); });
    m_sendKick.setSingleShot(true);
    m_sendKick.setInterval(0);
    QObject::connect(&m_sendKick, &QTimer::timeout, [this] { pump(); });
    m_connectWatchdog.setSingleShot(true);
    m_connectWatchdog.setInterval(kConnectTimeoutMs);
    QObject::connect(&m_connectWatchdog, &QTimer::timeout, [this] {
        if (m_state != ControlConnectionState::Connecting)
            return;
        if (m_stream && m_stream->connectAddressesLeft() > 0) {
            Trace::write("CControlConManager: no answer from %s, trying the next address\n",
                         m_stream->connectingAddress().toString().toUtf8().constData());
            m_connectWatchdog.start(); // before the skip: the next address may answer at once
            m_stream->skipConnectAddress();
            return;
        }
        notifyOnError(0, ETIMEDOUT);
    });
}

CControlConManager::~CControlConManager() {
    stopTimers();
    m_resolver.cancel();
    // An attempt still in progress is closed too: nothing may outlive the manager.
    if (m_stream) {
        m_state = ControlConnectionState::Disconnected;
        dropStream();
    }
}

void CControlConManager::stopTimers() {
    m_pumpTimer.stop();
    m_sendKick.stop();
    m_connectWatchdog.stop();
}

ClientSettings CControlConManager::currentSettings() const {
    ClientSettings settings = m_tls;
    settings.nodeName = m_nodeName;
    settings.hostname = m_hostname;
    settings.port = m_port;
    return settings;
}

void CControlConManager::loadSettings() {
    ClientSettings settings = currentSettings();
    m_file = ProfileFile::Snapshot(m_iniPath);
    settings.load(m_file);
    m_nodeName = settings.nodeName;
    m_hostname = settings.hostname;
    m_port = settings.port;
    m_tls = settings;
    m_fileValues = settings;
}

void CControlConManager::setTls(bool on, const QString& ca, const QString& certificate,
                                const QString& key) {
    m_tls.tls = on;
    m_tls.tlsCa = ca;
    m_tls.tlsCertificate = certificate;
    m_tls.tlsKey = key;
}

bool CControlConManager::isEncrypted() const {
    return m_state == ControlConnectionState::Connected && m_stream && m_stream->isSecure();
}

QString CControlConManager::settingsFilePath(const QString& name) const {
    return name.isEmpty() ? QString() : QFileInfo(m_iniPath).dir().absoluteFilePath(name);
}

bool CControlConManager::prepareTls() {
    m_center.tls = nullptr;
    if (!m_tls.tls)
        return true;
    const QString error =
        m_tlsContext.load(TlsContext::Role::Client,
                          {settingsFilePath(m_tls.tlsCertificate), settingsFilePath(m_tls.tlsKey),
                           settingsFilePath(m_tls.tlsCa), QString()});
    if (!error.isEmpty()) {
        connectFailedAtOnce(EINVAL, QStringLiteral("TLS: %1").arg(error));
        return false;
    }
    m_center.tls = &m_tlsContext;
    return true;
}

void CControlConManager::reloadSettings() {
    const QString host = m_hostname;
    const quint16 port = m_port;
    const QString node = m_nodeName;
    const ClientSettings tls = m_tls;
    loadSettings();
    const bool changed = host != m_hostname || port != m_port || node != m_nodeName ||
                         tls.tls != m_tls.tls || tls.tlsCa != m_tls.tlsCa ||
                         tls.tlsCertificate != m_tls.tlsCertificate || tls.tlsKey != m_tls.tlsKey;
    Trace::write("CControlConManager::reloadSettings() host=%s port=%d node=%s%s\n",
                 Trace::text(m_hostname).constData(), int(m_port),
                 Trace::text(m_nodeName).constData(), changed ? " (changed)" : "");
    if (!changed || m_state == ControlConnectionState::Disconnected)
        return;
    if (m_state == ControlConnectionState::Connected) {
        endConnect();
    } else {
        m_resolver.cancel();
        dropStream();
        m_state = ControlConnectionState::Disconnected;
        tellListener();
    }
    connectPeer();
}

bool CControlConManager::saveSettings() {
    const ClientSettings now = currentSettings();
    // Unchanged values are not written, not even defaults for keys the file lacks: a file edited
    // by hand meanwhile stays as it is. A file missing at start is written with every value, so
    // that there is one to edit, even when the window has put its place there first.
    if (now == m_fileValues && !m_file.missingAtRead())
        return true;
    if (!now.save(m_file))
        return false;
    m_fileValues = now;
    return true;
}

void CControlConManager::pump() {
    if (!m_stream) {
        m_pumpTimer.stop();
        return;
    }
    m_stream->pumpSend(); // may end the connection
    if (m_stream && m_dispatchDeferred && !m_stream->sendQueueFull()) {
        m_dispatchDeferred = false;
        dispatchMessages();
    }
    armPump();
}

void CControlConManager::armPump() {
    const bool waiting = m_stream && (m_stream->sendWaiting() || m_dispatchDeferred);
    if (!waiting)
        m_pumpTimer.stop();
    else if (!m_pumpTimer.isActive())
        m_pumpTimer.start();
}

void CControlConManager::tellListener() {
    if (m_uiListener)
        m_uiListener->notifyOnChangeStatus();
}

// The settings of this attempt are copied here: edits made while it runs apply to the next.
void CControlConManager::connectPeer() {
    if (m_state != ControlConnectionState::Disconnected)
        return;
    m_center = CenterHost{m_hostname, SocketAddress()};
    m_centerPort = m_port;
    m_sessionNodeName = m_nodeName;
    if (!prepareTls())
        return;
    // A name is looked up off the event thread; meanwhile the attempt counts as connecting.
    // A numeric host is answered inside start() and connects (or fails) at once.
    if (!SocketAddress::fromNumeric(m_hostname, m_port).isValid()) {
        m_state = ControlConnectionState::Connecting;
        m_connectWatchdog.start(m_connectTimeoutMs);
        tellListener();
    }
    m_resolver.start(m_hostname, m_port,
                     [this](const QList<SocketAddress>& a, int error) { startConnect(a, error); });
}

void CControlConManager::startConnect(const QList<SocketAddress>& addresses, int resolveError) {
    if (resolveError != 0) {
        Trace::write("CControlConManager::connectPeer() host=%s: %s\n",
                     Trace::text(m_center.name).constData(),
                     HostResolver::errorText(resolveError).toUtf8().constData());
        connectFailedAtOnce(resolveError, HostResolver::errorText(resolveError));
        return;
    }
    auto stream = std::make_unique<CTcpControlStream>();
    stream->parent = this;
    stream->streamId = 0;
    if (m_center.tls)
        stream->setClient(*m_center.tls, m_center.name);
    const QList<SocketAddress> ordered = attemptOrder(addresses, m_lastFailedAddress);
    m_attemptFirstAddress = ordered.value(0);
    m_connectWatchdog.setInterval(addressTimeout(m_connectTimeoutMs, ordered.size()));
    const bool connected = stream->Connect(ordered);
    const int error = stream->lastError();
    if (!connected && !AsyncSocket::isWouldBlock(error)) {
        connectFailedAtOnce(error, QString::fromLocal8Bit(strerror(error)));
        return; // the new stream is deleted here
    }
    const bool wasConnecting = m_state == ControlConnectionState::Connecting;
    m_stream = std::move(stream);
    m_frameWindow = m_notifyWindow; // null when the window is gone
    m_dispatchPosted = false;       // one posted to another window is not coming
    m_stream->setState(ControlConnectionState::Connecting);
    m_state = ControlConnectionState::Connecting;
    if (connected) {
        notifyOnConnect(0); // same steps as a later completion
        return;
    }
    m_connectWatchdog.start();
    if (!wasConnecting)
        tellListener();
}

int CControlConManager::addressTimeout(int limitMs, qsizetype count) {
    if (count <= 1)
        return limitMs;
    return std::max(int(limitMs / count), std::min(limitMs, 5000));
}

QList<SocketAddress> CControlConManager::attemptOrder(QList<SocketAddress> addresses,
                                                      const SocketAddress& lastFailed) {
    if (addresses.size() < 2 || !lastFailed.isValid())
        return addresses;
    std::stable_partition(addresses.begin(), addresses.end(),
                          [&](const SocketAddress& a) { return !(a == lastFailed); });
    return addresses;
}

void CControlConManager::connectFailedAtOnce(int error, const QString& reason) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CControlConManager::connectPeer() CONNECT FAILSE! err=%d\n", error);
    m_statusReason = reason;
    putMessage(QStringLiteral("接続できません接続先を確認してください"));
    if (m_state ==
        ControlConnectionState::Connecting) { // the panel was told of a lookup in progress
        m_state = ControlConnectionState::Disconnected;
        m_connectWatchdog.stop();
        tellListener();
    }
}

void CControlConManager::dropStream() {
    m_connectWatchdog.stop();
    m_pumpTimer.stop();
    if (!m_stream)
        return;
    m_stream->ShutDown(AsyncSocket::Both);
    m_stream->Close();
    m_stream.reset();
}

void CControlConManager::endConnect() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CControlConManager::endConnect()\n");
    if (m_state != ControlConnectionState::Connected)
        return;
    m_state = ControlConnectionState::Disconnected;
    m_dispatchDeferred = false;
    dropStream();
    if (m_connectSessions)
        m_connectSessions->stopAll();
    tellListener();
}

void CControlConManager::notifyOnAccept(int streamId) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("notifyOnAccept() Error ListenPort id=%d", streamId);
}

void CControlConManager::notifyOnConnect(int) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CControlConManager::notifyOnConnect()\n");
    m_connectWatchdog.stop();
    m_state = ControlConnectionState::Connected;
    m_stream->setState(ControlConnectionState::Connected);
    m_center.address = m_stream->peerAddress();
    m_stream->SetStandardKeepAlive();
    tellListener();
    m_statusReason.clear();
    putMessage(QStringLiteral("Centerに接続しました"));
    sendNodeRegister(0);
}

void CControlConManager::notifyOnClose(int) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CControlConManager::notifyOnClose()\n");
    const bool fromError = std::exchange(m_closeFromError, false);
    if (m_closing)
        return;
    m_closing = true;
    // Frames that arrived before the end are still acted on, so that a refusal sent just
    // before the Center closed is shown.
    if (m_state == ControlConnectionState::Connected)
        dispatchMessages();
    m_closing = false;
    if (m_state == ControlConnectionState::Disconnected && !m_stream)
        return; // a handler already ended the connection
    m_resolver.cancel();
    // A lost connection's Center, or the first address of a failed attempt, is tried last
    // next time.
    m_lastFailedAddress =
        m_state == ControlConnectionState::Connected ? m_center.address : m_attemptFirstAddress;
    dropStream();
    m_state = ControlConnectionState::Disconnected;
    m_dispatchDeferred = false;
    if (m_connectSessions)
        m_connectSessions->stopAll();
    if (m_publicSessions)
        m_publicSessions->closeUnconnectedSessions();
    tellListener();
    if (!fromError)
        m_statusReason = QStringLiteral("connection closed by the Center");
    putMessage(QStringLiteral("Centerと切断しました"));
}

void CControlConManager::notifyOnError(int streamId, int errorCode) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("Connect SocketError id=%d, error=%d\n", streamId, errorCode);
    m_statusReason = QString::fromLocal8Bit(strerror(errorCode));
    if (m_center.tls && m_stream && !m_stream->errorText().isEmpty())
        m_statusReason = tlsFailureText(m_stream->errorText());
    m_closeFromError = true;
    notifyOnClose(streamId);
}

QString CControlConManager::centerText() const {
    const QString host = m_center.name.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + m_center.name + QLatin1Char(']')
                             : m_center.name;
    return host + QLatin1Char(':') + QString::number(m_centerPort);
}

// The handler drains the whole receive queue, so one message on its way serves every frame
// queued before it runs: one per batch at most, not one per frame.
void CControlConManager::notifyOnFramesQueued(int streamId, int) {
    if (m_dispatchPosted)
        return;
    m_dispatchPosted = MessageWindow::post(m_frameWindow, WM_CONTROL_MESSAGE, streamId, 0);
}

void CControlConManager::notifyOnSendQueueRoom(int) {
    if (m_dispatchDeferred && !m_sendKick.isActive())
        m_sendKick.start(); // the pump then resumes the dispatch
}

bool CControlConManager::canSend() const {
    return m_state == ControlConnectionState::Connected && m_stream &&
           m_stream->state() == ControlConnectionState::Connected;
}

void CControlConManager::postFrame(const QByteArray& frame) {
    m_stream->postFrame(frame);
    if (!m_sendKick.isActive())
        m_sendKick.start();
}

void CControlConManager::sendNodeRegister(int updateFlag) {
    if (!canSend())
        return;
    NodeRegisterMsg msg;
    msg.nodeName = m_sessionNodeName;
    msg.updateFlag = updateFlag;
    if (m_publicSessions)
        msg.serviceNames = m_publicSessions->serviceNames();
    postFrame(ControlMessageCodec::build(msg));
}

void CControlConManager::sendProbeAnswer() {
    if (canSend())
        postFrame(ControlMessageCodec::build(ProbeAnswerMsg{}));
}

void CControlConManager::sendConnectSessionRequest(int requestId, const QString& nodeName,
                                                   const QString& serviceName) {
    if (!canSend())
        return;
    ConnectSessionRequestMsg msg;
    msg.nodeName = m_sessionNodeName;
    msg.requestId = requestId;
    msg.entryNodeName = nodeName;
    msg.entryServiceName = serviceName;
    postFrame(ControlMessageCodec::build(msg));
}

void CControlConManager::sendConnectRelayResult(int sessionID, int result) {
    if (canSend())
        postFrame(ControlMessageCodec::build(ConnectRelayResultMsg{sessionID, result}));
}

void CControlConManager::sendPublicRelayResult(int sessionID, int result) {
    if (canSend())
        postFrame(ControlMessageCodec::build(PublicRelayResultMsg{sessionID, result}));
}

void CControlConManager::sendPublicLocalResult(int sessionID, int result) {
    if (canSend())
        postFrame(ControlMessageCodec::build(PublicLocalResultMsg{sessionID, result}));
}

void CControlConManager::dispatchMessages() {
    m_dispatchPosted = false; // frames queued from now on need a message of their own
    if (!m_stream || m_state != ControlConnectionState::Connected)
        return;
    QByteArray frame;
    for (;;) {
        // Every inbound frame may need one answer: with no room to queue it, the rest wait
        // for the pump instead of having their answers dropped.
        if (m_stream->sendQueueFull()) {
            m_dispatchDeferred = true;
            armPump();
            break;
        }
        if (!m_stream->receiveQueue().dequeue(frame))
            break;
        handleFrame(ControlFrameView(frame), frame);
        if (!m_stream || m_state != ControlConnectionState::Connected)
            return; // the rest of the queue went away with the stream
    }
    if (!m_closing)
        m_stream->resumeAfterDispatch(); // may end the connection: last statement
}

void CControlConManager::handleFrame(const ControlFrameView& frame, const QByteArray& raw) {
    switch (frame.type()) {
    case NodeRegisterResult:
        return onNodeRegisterResult(frame);
    case ConnectServiceList:
        return onConnectServiceList(frame);
    case Probe:
        return sendProbeAnswer();
    case ConnectSessionResult:
        return onConnectSessionResult(frame);
    case ConnectRelayOpen:
        return onConnectRelayOpen(frame);
    case PublicSessionRequest:
        return onPublicSessionRequest(frame);
    case PublicLocalOpen:
        return onPublicLocalOpen(frame);
    case Echo:
        return onEcho(raw);
    default:
        return; // outbound codes and unknown types are ignored
    }
}

void CControlConManager::onNodeRegisterResult(const ControlFrameView& frame) {
    if (ControlMessageCodec::parseNodeRegisterResult(frame).result == 1)
        return;
    m_statusReason = QStringLiteral("node name refused by the Center");
    putMessage(QStringLiteral("ノード名称が重複していますノード名称を確認してください."));
    endConnect();
}

void CControlConManager::onEcho(const QByteArray& raw) {
    const QByteArray reply = ControlMessageCodec::buildEchoReply(ControlFrameView(raw));
    if (!reply.isEmpty() && canSend())
        postFrame(reply);
}

void CControlConManager::onPublicSessionRequest(const ControlFrameView& frame) {
    const PublicSessionRequestMsg m = ControlMessageCodec::parsePublicSessionRequest(frame);
    if (m_publicSessions)
        m_publicSessions->openSession(m.sessionID, m.serviceName, m_center, m.relayPort, m.reqNode);
}

void CControlConManager::onPublicLocalOpen(const ControlFrameView& frame) {
    const PublicLocalOpenMsg m = ControlMessageCodec::parsePublicLocalOpen(frame);
    if (m_publicSessions)
        m_publicSessions->connectSessionBSide(m.sessionID);
}

void CControlConManager::onConnectServiceList(const ControlFrameView& frame) {
    const ConnectServiceListMsg m = ControlMessageCodec::parseConnectServiceList(frame);
    if (m.truncated)
        Trace::write("Error:CControlConManager ConnectServiceList count=%d holds %lld complete "
                     "entries; taking those\n",
                     m.count, static_cast<long long>(m.entries.size()));
    if (m_connectSessions)
        m_connectSessions->serviceListReceived(m.entries);
}

void CControlConManager::onConnectSessionResult(const ControlFrameView& frame) {
    const ConnectSessionResultMsg m = ControlMessageCodec::parseConnectSessionResult(frame);
    if (m_connectSessions)
        m_connectSessions->startSession(m.requestId, m.result, m.entryNodeName, m.entryServiceName);
}

void CControlConManager::onConnectRelayOpen(const ControlFrameView& frame) {
    const ConnectRelayOpenMsg m = ControlMessageCodec::parseConnectRelayOpen(frame);
    if (m_connectSessions)
        m_connectSessions->openRelay(m.requestId, m.sessionID, m.relayPort, m.entryNodeName,
                                     m.entryServiceName);
}
