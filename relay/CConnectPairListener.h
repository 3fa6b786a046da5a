// What a public session pair reports to its owner. Every notification names the pair itself,
// so the owner acts on that object and never on another pair with the same session number.
#pragma once

#include "relay/LegSide.h"

class CConnectPair;

class CConnectPairListener {
public:
    virtual ~CConnectPairListener() = default;
    // A leg's peer closed and everything it sent has been written to the other peer.
    virtual void notifyOnClosePair(CConnectPair* pair, int sessionID, LegSide side) = 0;
    // A leg has connected.
    virtual void notifyOnConnectPair(CConnectPair* pair, int sessionID, LegSide side) = 0;
    // A leg failed to connect, read or write.
    virtual void notifyOnErrorPair(CConnectPair* pair, int sessionID, LegSide side, int error) = 0;
};
