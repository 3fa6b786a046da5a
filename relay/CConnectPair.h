// One relay session to a service this node publishes: the A-SIDE leg to the Center's relay
// port and the B-SIDE leg to the service on 127.0.0.1, plus the session's status.
// Owns both legs; does not own its listener.
//
// Every notification to the listener is the pair's last action in that call: the listener may
// destroy the pair inside it.
#pragma once

#include "relay/CConnectPairListener.h"
#include "relay/CTcpSockStream.h"
#include "relay/CTcpSockStreamParent.h"
#include "relay/CenterHost.h"
#include "relay/LegSide.h"

#include <QString>

class CConnectPair : public CTcpSockStreamParent {
public:
    CConnectPair();
    ~CConnectPair() override;
    CConnectPair(const CConnectPair&) = delete;
    CConnectPair& operator=(const CConnectPair&) = delete;

    // Prepares both legs and connects the A-SIDE to the Center at `port`. A connect that
    // completes or fails at once is reported from inside this call, like a later one.
    void connectASide(int sessionID, const CenterHost& center, int port);
    // Connects the B-SIDE to 127.0.0.1 at localPort; same reporting rule.
    void connectBSide();
    // Links the legs so that bytes flow both ways (bytes that waited in either socket first).
    void linkLegs();
    // Teardown: shuts down and closes each leg that reached relaying (mode not 0); a leg that
    // did not is closed without a shutdown. Delivers no notification.
    void shutdownLegs();

    QString getServiceName() const { return serviceName; }
    // Bytes written so far to the local service (B-SIDE) and to the Center (A-SIDE); plain
    // reads of the legs' counters.
    quint64 bytesToService() const { return bSide.bytesWritten(); }
    quint64 bytesToCenter() const { return aSide.bytesWritten(); }
    QString getReqNode() const { return reqNode; }
    // What the session list shows for a status value.
    static QString statusLabel(int status);

    // CTcpSockStreamParent
    void notifyOnAccept(int index, QString kind) override;
    void notifyOnConnect(int index, QString kind) override;
    void notifyOnClose(int index, QString kind) override;
    void notifyOnError(int index, QString kind, int error) override;
    // The Center ended the relay leg while the session waited for PublicLocalOpen: it gave the
    // set-up up, and the session ends as if the leg had closed.
    void notifyOnPeerHangup(int index, QString kind) override;

    enum Status : int {
        Created = 1,
        CenterConnecting = 2,
        WaitingForLocal = 3,
        LocalConnecting = 4,
        LocalConnected = 5,
        Relaying = 6,
    };
    Status status = Created;
    CTcpSockStream aSide;
    CTcpSockStream bSide;
    int bufferSizeKB = 128;
    int sessionID = 0;
    CConnectPairListener* listener = nullptr;
    int localPort = 0;
    QString serviceName;
    QString reqNode;
    // Set at construction: a number no other pair of the process has had, and the time on
    // SessionClock.
    const quint64 serial;
    const qint64 openedMs;

private:
    void startConnect(CTcpSockStream& leg, const SocketAddress& to);
};
