// What the connect service manager tells an observer: its entries or its sessions changed.
// Owns nothing.
#pragma once

class CConnectServiceUIListener {
public:
    virtual ~CConnectServiceUIListener() = default;
    // The entry list changed.
    virtual void notifyOnChangeService() = 0;
    // A controller was added or removed, or one of its sessions changed.
    virtual void notifyOnChangeSession() = 0;
};
