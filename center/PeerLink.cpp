// A link between two Centers: handshake, greeting, JSON messages and liveness.
#include "center/PeerLink.h"

#include "center/PeerLinkListener.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/TlsContext.h"
#include "protocol/CTcpControlStream.h"
#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageHeader.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>

namespace {
// Frames the stream's queue takes before the rest waits here.
constexpr int kStreamFrames = 32;
// A link whose other end stops reading is not kept with an unbounded backlog.
constexpr size_t kMaxWaitingFrames = 4096;
} // namespace

// A new link is idle: no timer runs and nothing is sent until acceptFrom or connectTo. Failures
// from then on end in lost(), which reports to the listener.
PeerLink::PeerLink(quint64 id, const QString& ownName, PeerLinkListener* listener)
    : m_id(id), m_ownName(ownName), m_listener(listener),
      m_stream(std::make_unique<CTcpControlStream>()) {
    m_stream->parent = this;
    m_stream->streamId = 0;
    m_stream->setStrictFrameSize();
    m_stream->SetStandardKeepAlive();
    // Covers the whole way to an accepted greeting, not TLS alone: besides close(), only onMessage
    // stops it, once the name is proven.
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(kHandshakeTimeoutMs);
    connect(&m_handshakeTimer, &QTimer::timeout, this,
            [this] { lost(QStringLiteral("handshake-timeout")); });
    m_pingTimer.setInterval(kPingMs);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        // Silence is noticed only on a ping tick, and exactly 12000 ms is still allowed. A link
        // last heard at one tick passes the tick at 12000 ms and is lost at about 15000 ms.
        if (m_heard.elapsed() > kSilenceMs)
            return lost(QStringLiteral("silent"));
        post(QJsonObject{{"op", "ping"}});
    });
}

PeerLink::~PeerLink() {
    close();
}

bool PeerLink::acceptFrom(ListenSocket& listening, const TlsContext& server) {
    if (!listening.accept(*m_stream))
        return false;
    m_peer = m_stream->peerAddress();
    m_stream->setState(ControlConnectionState::Connected);
    m_stream->setHandshakeTimeoutMs(kHandshakeTimeoutMs);
    m_handshakeTimer.start();
    // True is returned even when TLS cannot start, since a connection was taken. The loss is told
    // from the event loop, after the caller has the result; deleting the link first cancels it.
    if (!m_stream->startServer(server, TlsSocket::Admit::TlsOnly)) {
        const QString reason = QStringLiteral("tls-failed (%1)").arg(m_stream->errorText());
        QTimer::singleShot(0, this, [this, reason] { lost(reason); });
    }
    return true;
}

void PeerLink::connectTo(const QString& center, const QString& host,
                         const QList<SocketAddress>& addresses, const TlsContext& client) {
    m_outgoing = true;
    m_center = center;
    if (!addresses.isEmpty())
        m_peer = addresses.first();
    m_handshakeTimer.start();
    m_stream->setHandshakeTimeoutMs(kHandshakeTimeoutMs);
    m_stream->setClient(client, host);
    m_stream->setState(ControlConnectionState::Connecting);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome then arrives through
    // notifyOnConnect or notifyOnError.
    if (!m_stream->Connect(addresses) && m_stream->lastError() != EINPROGRESS) {
        const QString reason = QStringLiteral("connect-failed (%1)")
                                   .arg(QString::fromLocal8Bit(strerror(m_stream->lastError())));
        QTimer::singleShot(0, this, [this, reason] { lost(reason); });
    }
}

void PeerLink::notifyOnConnect(int) {
    if (m_closed)
        return;
    if (!m_stream->isSecure())
        return lost(QStringLiteral("tls-refused (no TLS)"));
    // Opens post(), which discards messages until this is set, so it must come before the
    // greeting.
    m_secure = true;
    m_stream->setState(ControlConnectionState::Connected);
    m_peer = m_stream->peerAddress();
    m_heard.start();
    // Each end greets without waiting for the other. This uses post() because send() drops
    // messages until the link is ready.
    post(QJsonObject{{"op", "hello"}, {"center", m_ownName}});
}

void PeerLink::notifyOnClose(int) {
    lost(QStringLiteral("closed-by-peer"));
}

void PeerLink::notifyOnError(int, int errorCode) {
    if (!m_stream->errorText().isEmpty())
        return lost(QStringLiteral("tls-refused (%1)").arg(m_stream->errorText()));
    lost(QStringLiteral("socket-error (%1)").arg(QString::fromLocal8Bit(strerror(errorCode))));
}

void PeerLink::send(const QJsonObject& message) {
    if (!m_ready)
        return;
    post(message);
}

// An oversized message is dropped with a warning and the link stays up; a full backlog costs the
// link itself.
void PeerLink::post(const QJsonObject& message) {
    if (m_closed || !m_secure)
        return;
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (kControlHeaderLength + body.size() > kControlMaxFrameLength) {
        qWarning("peer message too long, not sent");
        return;
    }
    ControlFrameBuilder frame(kMessageType, int(body.size()));
    frame.putBytes(kControlHeaderLength, body.constData(), body.size());
    if (m_waiting.size() >= kMaxWaitingFrames) {
        // Deferred so that the listener is not called back in the middle of a caller's send().
        // Several of these may be queued; lost() acts on the first only.
        QTimer::singleShot(0, this, [this] { lost(QStringLiteral("too slow")); });
        return;
    }
    m_waiting.push_back(frame.frame());
    ++m_messagesOut;
    pump();
}

void PeerLink::pump() {
    // Keeps the order of posting. With 40 frames waiting and an empty stream queue, 32 can move at
    // once; the rest wait for notifyOnSendQueueRoom.
    while (!m_closed && !m_waiting.empty() && m_stream->sendQueued() < kStreamFrames) {
        m_stream->postFrame(m_waiting.front());
        m_waiting.pop_front();
    }
    if (!m_closed)
        m_stream->pumpSend();
}

void PeerLink::notifyOnSendQueueRoom(int) {
    // Runs pump() after the stream's notification has returned, not inside it.
    if (!m_closed && !m_waiting.empty())
        QTimer::singleShot(0, this, [this] { pump(); });
}

void PeerLink::notifyOnFramesQueued(int, int) {
    // A nested call returns at once; the loop already running takes the frames that were added.
    if (m_closed || m_dispatching)
        return;
    m_dispatching = true;
    QByteArray raw;
    // m_closed is tested again for each frame because handling a message can close the link.
    while (!m_closed && m_stream->receiveQueue().take(raw)) {
        const ControlFrameView frame(raw);
        if (frame.type() != kMessageType) {
            m_dispatching = false;
            return lost(QStringLiteral("not a peer message (type %1)").arg(frame.type()));
        }
        QJsonParseError error;
        const qsizetype start = qsizetype(frame.headerLength());
        // A frame without a body gives empty bytes, which do not parse as JSON, so it ends the
        // link as malformed.
        const QByteArray body =
            start < raw.size() ? raw.mid(start, qsizetype(frame.bodyLength())) : QByteArray();
        const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            m_dispatching = false;
            return lost(QStringLiteral("malformed peer message"));
        }
        // Only a well-formed message restarts the silence clock, pings included.
        m_heard.start();
        ++m_messagesIn;
        onMessage(doc.object());
    }
    m_dispatching = false;
    if (!m_closed)
        m_stream->resumeAfterDispatch();
}

void PeerLink::onMessage(const QJsonObject& message) {
    const QString op = message.value(QLatin1String("op")).toString();
    // A ping needs no answer, as its arrival has already been counted. Before the greeting it is
    // ignored too, and the handshake time-out keeps running.
    if (op == u"ping")
        return;
    if (!m_ready) {
        if (op != u"hello")
            return lost(QStringLiteral("no greeting"));
        const QString name = message.value(QLatin1String("center")).toString();
        const QString certified = m_stream->peerCommonName();
        // The empty test matters: a greeting without "center" would otherwise match a certificate
        // without a common name.
        if (name.isEmpty() || name != certified)
            return lost(
                QStringLiteral("greeting names \"%1\", certificate \"%2\"").arg(name, certified));
        // An accepted link has no expected name, so it takes whichever name the certificate
        // proves.
        if (m_outgoing && name != m_center)
            return lost(QStringLiteral("reached \"%1\", not \"%2\"").arg(name, m_center));
        if (name == m_ownName)
            return lost(QStringLiteral("a link to this Center itself"));
        m_center = name;
        // Set before the listener is told, so it can already send() from notifyOnPeerReady.
        m_ready = true;
        m_handshakeTimer.stop();
        m_pingTimer.start();
        m_listener->notifyOnPeerReady(this);
        return;
    }
    m_listener->notifyOnPeerMessage(this, message);
}

void PeerLink::lost(const QString& reason) {
    if (m_closed)
        return;
    // Closing first sets m_closed, so a further loss raised while the listener runs is not
    // reported again.
    close();
    m_listener->notifyOnPeerLost(this, reason);
}

// Ends the link without telling the listener; frames still in m_waiting are discarded. Repeated
// calls do nothing.
void PeerLink::close() {
    if (m_closed)
        return;
    m_closed = true;
    m_ready = false;
    m_pingTimer.stop();
    m_handshakeTimer.stop();
    m_waiting.clear();
    // Detached before the shutdown so that closing the stream cannot notify this link.
    m_stream->parent = nullptr;
    m_stream->ShutDown(AsyncSocket::Both);
    m_stream->Close();
    m_stream->receiveQueue().clear();
}
