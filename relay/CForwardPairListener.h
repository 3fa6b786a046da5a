// What a forward pair reports to its controller. Every operation names the reporting pair itself,
// so that the controller acts on that object and never on another pair with the same numbers.
// Owns nothing.
#pragma once

#include "relay/LegSide.h"

class CForwardPair;

class CForwardPairListener {
public:
    virtual ~CForwardPairListener() = default;
    // The Center leg has connected.
    virtual void notifyOnConnectForward(CForwardPair* /*pair*/, int /*requestId*/,
                                        int /*sessionID*/, LegSide /*side*/) {}
    // A leg was closed by its peer (after the opposite leg wrote everything it held).
    virtual void notifyOnCloseForward(CForwardPair* /*pair*/, int /*requestId*/, int /*sessionID*/,
                                      LegSide /*side*/) {}
    // A leg failed to connect, read or write.
    virtual void notifyOnErrorForward(CForwardPair* /*pair*/, int /*requestId*/, int /*sessionID*/,
                                      LegSide /*side*/, int /*error*/) {}
};
