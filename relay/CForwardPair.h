// One connect session: the accepted local client (A-SIDE) relayed to a Center relay port
// (B-SIDE). Owns both legs; does not own its listener.
//
// The pair never closes a leg or changes its status on a close or an error: it reports to the
// listener, which may destroy the pair inside the notification. Each notification is therefore
// the pair's last action in the call that delivers it.
#pragma once

#include "relay/CForwardPairListener.h"
#include "relay/CTcpSockStreamParent.h"
#include "relay/LegSide.h"

#include <memory>

class CTcpSockStream;
struct CenterHost;

class CForwardPair : public CTcpSockStreamParent {
public:
    enum Status { Created = 0, CenterConnecting = 2, CenterConnected = 3, Relaying = 4 };

    CForwardPair();
    ~CForwardPair() override;
    CForwardPair(const CForwardPair&) = delete;
    CForwardPair& operator=(const CForwardPair&) = delete;

    // Stores the number and builds both legs; neither has a socket yet (the A-SIDE leg gets
    // the accepted client, the B-SIDE leg opens its socket when it connects).
    void createStreams(int requestId);
    // Connects the Center leg to the Center of the control connection at `port`. A port outside
    // 1..65535 is a failed connect. The outcome is reported from inside this call when it is
    // known at once, otherwise later.
    void connectBSide(const CenterHost& center, int port, int sessionID);
    // Links the legs (the accepted client is already in aSide): bytes flow both ways, those that
    // waited in either socket first.
    void startTrans();
    // Shuts down, closes and destroys whatever legs exist.
    void closeStreams();
    // Shuts down and closes whatever legs exist but keeps them, for an owner that frees the
    // pair later: a leg that is still inside its own handler stays valid.
    void closeLegs();

    // CTcpSockStreamParent
    void notifyOnAccept(int index, QString kind) override;
    void notifyOnConnect(int index, QString kind) override;
    void notifyOnClose(int index, QString kind) override;
    void notifyOnError(int index, QString kind, int error) override;

    CForwardPairListener* listener = nullptr;
    int requestId = 0;
    int sessionID = 0;
    Status status = Created;
    std::unique_ptr<CTcpSockStream> aSide;
    std::unique_ptr<CTcpSockStream> bSide;
    int bufferSizeKB = 128;

private:
    std::unique_ptr<CTcpSockStream> makeLeg(LegSide side);
};
