// What the control connection manager tells the connection panel (or the headless driver).
#pragma once

class CControlConUIListener {
public:
    virtual ~CControlConUIListener() = default;
    virtual void notifyOnChangeStatus() = 0;
    virtual void notifyOnChangeSetting() {}
};
