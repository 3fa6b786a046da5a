// The log manager: forwards one-line status texts to whoever shows them.
// Does not own its listener.
#pragma once

#include "platform/base/CMsgLogManagerListener.h"

class CMsgLogManager {
public:
    static CMsgLogManager* getInstance();
    static void destroyInstance();

    void setListener(CMsgLogManagerListener* listener) { m_listener = listener; }
    CMsgLogManagerListener* listener() const { return m_listener; }
    void putMessage(const QString& text);

private:
    CMsgLogManager() = default;
    CMsgLogManagerListener* m_listener = nullptr;
};
