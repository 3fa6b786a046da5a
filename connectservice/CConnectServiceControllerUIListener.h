// What a connect-service controller tells its manager: its sessions changed. Owns nothing.
#pragma once

class CConnectServiceControllerUIListener {
public:
    virtual ~CConnectServiceControllerUIListener() = default;
    virtual void notifyOnChangeController() = 0;
};
