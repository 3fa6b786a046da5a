// Log manager singleton.
#include "app/CMsgLogManager.h"

#include "app/AppLifetime.h"

namespace {
CMsgLogManager* g_instance = nullptr;
}

CMsgLogManager* CMsgLogManager::getInstance() {
    // After shutdown begins no new instance is made, so a call following destroyInstance() returns
    // null.
    if (!g_instance && !AppLifetime::shuttingDown())
        g_instance = new CMsgLogManager;
    return g_instance;
}

void CMsgLogManager::destroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void CMsgLogManager::putMessage(const QString& text) {
    // Without a listener the text is dropped, not queued.
    if (m_listener)
        m_listener->notifyOnMessage(text);
}
