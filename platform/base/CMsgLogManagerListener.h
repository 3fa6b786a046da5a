// Receiver of the short status texts of the control channel (the main window's status label).
#pragma once

#include <QString>

class CMsgLogManagerListener {
public:
    virtual ~CMsgLogManagerListener() = default;
    virtual void notifyOnMessage(const QString& text) = 0;
};
