// What a relay leg reports to its owner; `index` and `kind` name the reporting leg inside its
// owner.
#pragma once

#include <QString>

class CTcpSockStreamParent {
public:
    virtual ~CTcpSockStreamParent() = default;
    virtual void notifyOnAccept(int index, QString kind) = 0;
    virtual void notifyOnConnect(int index, QString kind) = 0;
    virtual void notifyOnClose(int index, QString kind) = 0;
    virtual void notifyOnError(int index, QString kind, int error) = 0;
    // The peer of a leg that watches for it (watchHangup) ended its connection while the leg
    // could not read yet. Only owners that ask for it need it.
    virtual void notifyOnPeerHangup(int, QString) {}
};
