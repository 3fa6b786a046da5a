// The log manager: forwards one-line status texts to whoever shows them.
// Does not own its listener.
#pragma once

#include "platform/base/CMsgLogManagerListener.h"
#include "platform/base/Singleton.h"

class CMsgLogManager : public Singleton<CMsgLogManager> {
public:
    static void destroyInstance() { destroy(); }

    void setListener(CMsgLogManagerListener* listener) { m_listener = listener; }
    CMsgLogManagerListener* listener() const { return m_listener; }
    void putMessage(const QString& text);

private:
    friend class Singleton<CMsgLogManager>;
    CMsgLogManager() = default;
    CMsgLogManagerListener* m_listener = nullptr;
};
