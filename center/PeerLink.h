// One connection between two Centers of a cluster: mutual TLS with certificates of the
// cluster's CA, then a greeting that names the Center, which must be the name in its
// certificate (and, for a link this Center opened, the Center it meant to reach). After that
// it carries small JSON messages, one per frame of the control framing, both ways.
// Owns its stream; does not own its listener.
//
// Liveness: every kPingMs a ping goes out; a link that has heard nothing for kSilenceMs is
// lost. A frame that is not a peer message, or a message that is not a JSON object, ends the
// link.
#pragma once

#include "platform/net/SocketAddress.h"
#include "protocol/CTcpControlStreamParent.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>

class CTcpControlStream;
class ListenSocket;
class PeerLinkListener;
class TlsContext;

class PeerLink : public QObject, public CTcpControlStreamParent {
public:
    // The frame type of peer messages: outside the range agents use.
    static constexpr quint32 kMessageType = 0x5743;
    static constexpr int kPingMs = 3000;
    static constexpr int kSilenceMs = 12000;
    static constexpr int kHandshakeTimeoutMs = 5000;

    PeerLink(quint64 id, const QString& ownName, PeerLinkListener* listener);
    ~PeerLink() override;
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Takes the next waiting connection of `listening` and starts the server side of the
    // handshake. False when none was waiting.
    bool acceptFrom(ListenSocket& listening, const TlsContext& server);
    // Connects to `center` at `addresses` (resolved from `host`, which its certificate must
    // name).
    void connectTo(const QString& center, const QString& host,
                   const QList<SocketAddress>& addresses, const TlsContext& client);

    void send(const QJsonObject& message);
    void close();

    quint64 id() const { return m_id; }
    bool ready() const { return m_ready; }
    bool closed() const { return m_closed; }
    bool outgoing() const { return m_outgoing; }
    // The other Center's name: the expected one for an outgoing link until ready, then the
    // proven one.
    const QString& center() const { return m_center; }
    const SocketAddress& peer() const { return m_peer; }
    qint64 messagesIn() const { return m_messagesIn; }
    qint64 messagesOut() const { return m_messagesOut; }

private:
    void notifyOnAccept(int) override {}
    void notifyOnConnect(int) override;
    void notifyOnClose(int) override;
    void notifyOnError(int, int errorCode) override;
    void notifyOnFramesQueued(int, int) override;
    void notifyOnSendQueueRoom(int) override;

    void post(const QJsonObject& message);
    void pump();
    void onMessage(const QJsonObject& message);
    void lost(const QString& reason);

    quint64 m_id;
    QString m_ownName;
    PeerLinkListener* m_listener;
    std::unique_ptr<CTcpControlStream> m_stream;
    QString m_center;
    SocketAddress m_peer;
    bool m_outgoing = false;
    bool m_secure = false;
    bool m_ready = false;
    bool m_closed = false;
    bool m_dispatching = false;
    std::deque<QByteArray> m_waiting;
    QTimer m_pingTimer;
    QTimer m_handshakeTimer;
    QElapsedTimer m_heard;
    qint64 m_messagesIn = 0;
    qint64 m_messagesOut = 0;
};
