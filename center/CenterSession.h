// One session through the Center, from ConnectSessionRequest to the end of relaying: its two
// relay ports, its two relay legs (publisher side and requester side) and the set-up steps.
// Owns its ports and legs; does not own its listener.
//
// Set-up: PublicSessionRequest to the publisher and ConnectRelayOpen to the requester; the
// publisher's leg connected and its relay result 1 -> PublicLocalOpen (the two halves run side
// by side); PublicLocalResult 1, the requester's leg connected and its relay result 1 -> the
// legs are linked and the requester gets ConnectSessionResult 1. Any failure on the way
// answers the requester 0 (once), closes everything and says which step failed.
//
// A session that crosses to another Center of a cluster is carried out by both: each runs the
// half of its own node, and the bytes cross between them on one relay leg.
// - Publisher on another Center (this Center holds the requester): no port for the publisher;
//   the other Center is asked (remoteOpen), names a relay port of its own (onRemoteOpened),
//   this session connects its publisher leg there with the cluster's TLS, and the other
//   Center's result (onRemoteResult) stands for PublicLocalResult.
// - Requester on another Center (this Center holds the publisher): the requester's port takes
//   only that Center's leg, with its certificate; the port goes to the other Center instead of
//   ConnectRelayOpen, and the answer goes back there instead of ConnectSessionResult.
#pragma once

#include "center/RelayPortListener.h"
#include "relay/CTcpSockStreamParent.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class CenterSessionListener;
class CenterTls;
class CTcpSockStream;
class RelayPort;
class TlsContext;

class CenterSession : public QObject, public RelayPortListener, public CTcpSockStreamParent {
public:
    enum Leg { PublisherLeg = 0, RequesterLeg = 1 };
    struct Party {
        quint64 id = 0;
        QString name;
        SocketAddress address; // of its control connection
        // The node speaks TLS: its relay ports take only a TLS leg with its certificate.
        CenterTls* tls = nullptr;
        // Set when the node is held by another Center of the cluster: that Center's name.
        QString center = {};
        // Of a requester held elsewhere: the sessionID its Center knows the session by.
        qint32 remoteSession = 0;
        bool remote() const { return !center.isEmpty(); }
    };

    CenterSession(CenterSessionListener* listener, qint32 sessionID, qint32 requestId,
                  const Party& publisher, const Party& requester, const QString& service,
                  int setupTimeoutMs);
    ~CenterSession() override;

    // Opens both relay ports and sends the two opening messages. False when no port could be
    // opened: nothing was sent and the caller answers the requester.
    bool start();

    void onPublicRelayResult(qint32 result);
    void onConnectRelayResult(qint32 result);
    void onPublicLocalResult(qint32 result);
    // The publisher's Center took the session and listens for its leg at `port` of `host`
    // (`address` with the port set), whose certificate must be `m_publisher.center`'s.
    void onRemoteOpened(const QString& host, const SocketAddress& address,
                        const TlsContext& client);
    // The publisher's Center linked its half (1) or failed it (`why`).
    void onRemoteResult(qint32 result, const QString& why);
    // The Center at the other end ended its half before relaying, or the link to it is gone.
    void onRemoteGone(const char* step, const QString& why);
    // A node's control connection went away: a set-up in progress fails; relaying goes on.
    void onNodeLeft(quint64 nodeId);
    // The Center is stopping: everything closes now, with a log line.
    void abort();

    qint32 sessionID() const { return m_sessionID; }
    const Party& publisher() const { return m_publisher; }
    const Party& requester() const { return m_requester; }
    const QString& service() const { return m_service; }
    bool relaying() const { return m_relaying; }
    bool finished() const { return m_finished; }
    qint64 ageMs() const { return m_age.elapsed(); }
    // The step that failed the set-up ("timeout", "node-left", ...); empty if none failed.
    const QString& failedStep() const { return m_failedStep; }
    // Every step a set-up can fail at, as failedStep() and the "setup-failed" line name it: the
    // status port counts each from the start.
    static const QStringList& failureSteps();
    // Bytes relayed each way: while the session relays, so far; after the end, the final
    // figures.
    void bytesRelayed(quint64* toPublisher, quint64* toRequester) const;

private:
    void notifyOnRelayLeg(RelayPort* port, std::unique_ptr<CTcpSockStream> leg) override;
    void notifyOnRelayRefused(RelayPort* port, const SocketAddress& from,
                              const QString& reason) override;
    void notifyOnAccept(int, QString) override {}
    void notifyOnConnect(int index, QString kind) override;
    void notifyOnClose(int index, QString kind) override;
    void notifyOnError(int index, QString kind, int error) override;

    void maybeOpenLocal();
    void maybeStartRelaying();
    void fail(const char* step, const QString& reason);
    void endWith(const QString& reason);
    void closeAll(bool graceful);
    void answerRequester(qint32 result);
    void logStep(const char* step);
    static QString legName(int index);

    CenterSessionListener* m_listener;
    qint32 m_sessionID;
    qint32 m_requestId;
    Party m_publisher;
    Party m_requester;
    QString m_service;
    std::unique_ptr<RelayPort> m_ports[2];
    std::unique_ptr<CTcpSockStream> m_legs[2];
    bool m_relayResult[2] = {false, false};
    bool m_localOpenSent = false;
    bool m_localUp = false; // PublicLocalResult 1 came
    bool m_answered = false;
    QString m_failReason;      // told to a requester's Center with the answer 0
    bool m_remoteGone = false; // the other Center ended its half: nothing more goes there
    bool m_relaying = false;
    bool m_finished = false;
    QString m_failedStep;
    QTimer m_setupTimer;
    QElapsedTimer m_age;
};
