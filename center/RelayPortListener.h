// What a relay port reports to the session it was opened for.
#pragma once

#include "platform/net/SocketAddress.h"

#include <QString>

#include <memory>

class CTcpSockStream;
class RelayPort;

class RelayPortListener {
public:
    virtual ~RelayPortListener() = default;
    // The expected node connected; the port is already closed and the leg is the listener's.
    virtual void notifyOnRelayLeg(RelayPort* port, std::unique_ptr<CTcpSockStream> leg) = 0;
    // A connection from another address, or (for a node that speaks TLS) one without that
    // node's certificate, was closed; `reason` says which. The port keeps waiting. The listener
    // must not delete the port here.
    virtual void notifyOnRelayRefused(RelayPort* port, const SocketAddress& from,
                                      const QString& reason) = 0;
};
