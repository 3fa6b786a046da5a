// Log manager singleton.
#include "platform/base/CMsgLogManager.h"

// Calls the listener directly, before returning; without one the text is dropped.
void CMsgLogManager::putMessage(const QString& text) {
    if (m_listener)
        m_listener->notifyOnMessage(text);
}
