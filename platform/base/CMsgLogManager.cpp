// Log manager singleton.
#include "platform/base/CMsgLogManager.h"

#include "platform/base/AppLifetime.h"

namespace {
CMsgLogManager* g_instance = nullptr;
}

CMsgLogManager* CMsgLogManager::getInstance() {
    return AppLifetime::instance(g_instance, [] { return new CMsgLogManager; });
}

void CMsgLogManager::destroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void CMsgLogManager::putMessage(const QString& text) {
    if (m_listener)
        m_listener->notifyOnMessage(text);
}
