// What the public service manager tells the service list and the session list panels.
#pragma once

class CPublicServiceUIListener {
public:
    virtual ~CPublicServiceUIListener() = default;
    virtual void notifyOnChangeService() {}
    virtual void notifyOnChangeSession() {}
};
