// One agent's control connection as the Center sees it: the shared control stream for framing,
// plus what the Center knows of the node (name, published services, liveness).
// Owns its control stream; does not own its listener.
//
// Frames are handed to the listener by a direct call, one batch for each lot the stream took in,
// never from inside sendFrame(). An end the stream reports while a batch is being handled is told
// once that batch is done. After close() the connection reports nothing more; the owner deletes
// it later (deleteLater), never inside a notification, so the stream whose handler is running
// is still there when the handler returns.
#pragma once

#include "center/NodeConnectionListener.h"
#include "platform/net/SocketAddress.h"
#include "protocol/CTcpControlStreamParent.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>

class CTcpControlStream;
class ListenSocket;

class NodeConnection : public QObject, public CTcpControlStreamParent {
public:
    NodeConnection(quint64 id, NodeConnectionListener* listener);
    ~NodeConnection() override;

    // Takes the next waiting connection of `listening`. False when none was waiting.
    bool acceptFrom(ListenSocket& listening);
    // Queues one frame for the node. Frames wait in the stream's queue (kStreamFrames at most)
    // and behind it, counted in bytes: above kReadPauseBytes the node's own frames are not read
    // until it has taken its answers down to kReadResumeBytes, so a burst of requests slows
    // the node down instead of dropping it; above kMaxWaitingBytes the node is not reading at
    // all and is reported lost as too slow (from the event loop) rather than silently missing
    // frames.
    void sendFrame(const QByteArray& frame);
    static constexpr int kStreamFrames = 32;
    static constexpr qsizetype kReadPauseBytes = 64 * 1024;
    static constexpr qsizetype kReadResumeBytes = 16 * 1024;
    static constexpr qsizetype kMaxWaitingBytes = 1024 * 1024;
    qsizetype waitingBytes() const { return m_waitingBytes; }
    bool readHeld() const { return m_readHeld; }
    // Offers the node's newest service list. It waits here until the stream has nothing
    // waiting to go out, and a newer one replaces it meanwhile: a node that reads slowly gets
    // the list as it is now, never a backlog of lists already out of date.
    void sendList(const QByteArray& frame);
    bool listWaiting() const { return !m_waitingList.isEmpty(); }
    // Frames are queued or in flight on the stream.
    bool sendWaiting() const;
    // Ends the connection at once; no notification follows.
    void close();
    bool closed() const { return m_closed; }

    quint64 id() const { return m_id; }
    const SocketAddress& peer() const { return m_peer; }
    QString peerText() const { return m_peer.unmapped().toString(); }

    // What the Center keeps per node; owned and changed by the node registry.
    bool registered = false;
    bool awaitingName = false; // its name is held by a node being probed
    bool framed = false;       // a whole frame has arrived
    QString name;
    QStringList services;
    qint64 connectedAt = 0;      // ms on the Center's clock
    qint64 lastAnswerAt = 0;     // last ProbeAnswer (or registration)
    QDateTime registeredAt;      // wall clock (UTC), for the status port
    qint64 lastRttMs = -1;       // last Echo round trip; -1 = none answered yet
    qint64 nameProbeSentAt = -1; // a newcomer claims this node's name; -1 = none pending
    QList<quint64> claimants;    // connections waiting for that probe's outcome
    size_t listHash = 0;         // of the last list handed to sendList()
    bool listSent = false;
    qint64 listSentAt = -1; // ms on the Center's clock

private:
    void notifyOnAccept(int streamId) override;
    void notifyOnConnect(int streamId) override;
    void notifyOnClose(int streamId) override;
    void notifyOnError(int streamId, int errorCode) override;
    void notifyOnFramesQueued(int streamId, int count) override;
    void notifyOnSendDrained(int streamId) override;
    void pump();
    void dispatch();
    // Moves waiting frames into the stream's queue while it has room, and lets reading go on
    // once few are left.
    void feedStream();
    void maybeResumeRead();
    void notifyOnSendQueueRoom(int streamId) override;
    void lost(const QString& reason);

    quint64 m_id;
    NodeConnectionListener* m_listener;
    std::unique_ptr<CTcpControlStream> m_stream;
    SocketAddress m_peer;
    QTimer m_sendKick;
    QByteArray m_waitingList; // the newest list, while the stream still has frames waiting
    bool m_closed = false;
    bool m_dispatching = false;
    QString m_lostReason;             // the end reported while a batch was handled
    std::deque<QByteArray> m_waiting; // behind the stream's queue
    qsizetype m_waitingBytes = 0;
    bool m_readHeld = false;
    bool m_tooSlow = false; // over kMaxWaitingBytes: its end is on its way
};
