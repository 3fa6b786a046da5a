// One connect service offered locally: the listening socket on 127.0.0.1 at the entry's port and
// one forward pair per local client, with the exchange with the Center that sets each session up.
// Owns the listening socket and the pairs; does not own its UI listener or its control channel.
//
// The listening socket announces one waiting client at a time (once per Accept), so at most one
// pair waits for its client to be accepted, and the connection an Accept takes is the client
// whose arrival created that pair. Every path that ends such a pair accepts and closes its
// client, so later clients are announced; none may leave it in the backlog.
#pragma once

#include "connectservice/CConnectServiceControllerUIListener.h"
#include "platform/base/DeferredDeleteList.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"
#include "relay/CForwardPair.h"
#include "relay/CForwardPairListener.h"

#include <QDeadlineTimer>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class ControlChannel;
class ListenSocket;

class CConnectServiceController : public ListenSocketListener, public CForwardPairListener {
public:
    // Sends through `control`, which outlives the controller.
    explicit CConnectServiceController(ControlChannel& control);
    ~CConnectServiceController() override;
    CConnectServiceController(const CConnectServiceController&) = delete;
    CConnectServiceController& operator=(const CConnectServiceController&) = delete;

    void setNames(const QString& nodeName, const QString& serviceName);
    QString getNodeName() const { return m_nodeName; }
    QString getServiceName() const { return m_serviceName; }

    // Clients that may wait to be accepted unless the caller says otherwise: as many as the
    // system allows, because each waits there until the Center answers for its session, and
    // a full backlog drops a burst's SYNs, which clients retry only after a second.
    static constexpr int kDefaultBacklog = ListenSocket::kLargestBacklog;

    // Opens the listening socket on 127.0.0.1:localPort with room for `backlog` clients waiting
    // to be accepted. The outcome shows only in `listening` and in the trace.
    void startListen(int backlog = kDefaultBacklog);
    // Closes the listening socket (waiting clients are refused by the system) and ends every
    // session. Sends nothing and tells nobody.
    void stopListen();
    // ConnectRelayOpen: the pair `requestId` connects its Center leg at relayPort.
    void connectRelay(int requestId, int sessionID, int relayPort);
    // ConnectSessionResult: 1 accepts the waiting client and starts relaying; any other value
    // accepts it and closes it at once.
    void startSession(int result, int requestId);

    // ListenSocketListener
    void notifyOnAcceptReady(ListenSocket* socket) override;

    // CForwardPairListener
    void notifyOnConnectForward(CForwardPair* pair, int requestId, int sessionID,
                                LegSide side) override;
    void notifyOnCloseForward(CForwardPair* pair, int requestId, int sessionID,
                              LegSide side) override;
    void notifyOnErrorForward(CForwardPair* pair, int requestId, int sessionID, LegSide side,
                              int error) override;

    int pairCount() const { return int(m_pairs.size()); }
    // Bytes relayed both ways by this controller's sessions so far, ended ones included.
    quint64 trafficTotal() const;
    const CForwardPair* pairAt(int i) const;

    int listening = 0;
    int localPort = 0;
    CConnectServiceControllerUIListener* uiListener = nullptr;

    // Process-wide source of pair numbers, shared by every controller.
    static quint32 pairCounter;
    // The next pair number: never 0 (after 4294967295 comes 1).
    static quint32 nextPairNumber();
    // How long a pair may wait for the Center's go-ahead before its client is refused, so one
    // unanswered request cannot block the port.
    static int acceptTimeoutMs;

private:
    struct Session {
        std::unique_ptr<CForwardPair> pair;
        QDeadlineTimer acceptBy;
        bool accepted = false;
    };

    Session* findSession(const CForwardPair* pair);
    Session* findWaiting(int requestId);
    Session* findNotStarted(int requestId);
    bool hasNumber(int requestId) const;
    bool acceptClient(Session& session);
    void removeSession(const CForwardPair* pair);
    void refuseUnannounced();
    void armAcceptTimer();
    void onAcceptTimeout();
    void tellListener();
    void teardown();

    ControlChannel& m_control;
    QString m_nodeName;
    QString m_serviceName;
    std::vector<Session> m_pairs;
    // Pairs that ended, freed on the next turn of the event loop.
    DeferredDeleteList<CForwardPair> m_finished;
    std::unique_ptr<ListenSocket> m_listenSocket;
    QTimer m_acceptTimer;
    // What the sessions that ended had relayed, both ways.
    quint64 m_endedBytes = 0;
};
