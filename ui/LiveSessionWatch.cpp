// Live session count and its merged change notices.
#include "ui/LiveSessionWatch.h"

#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "publicservice/CPublicServiceManager.h"

// Session events from both managers end in a single outgoing signal. Each event reaches
// notifyOnChangeSession(), which at most arms a single-shot timer, and the timer's timeout emits
// countMayHaveChanged() without a number. The number comes from count(), which is static and adds
// up the managers' current figures on each call, so it does not depend on a watch being
// registered. stop() ends the flow and also runs from the destructor.
LiveSessionWatch::LiveSessionWatch(QObject* parent) : QObject(parent) {
    m_merge.setSingleShot(true);
    m_merge.setInterval(kMergeMs);
    connect(&m_merge, &QTimer::timeout, this, &LiveSessionWatch::countMayHaveChanged);
    if (CPublicServiceManager* services = CPublicServiceManager::getInstance())
        services->addUIListener(this);
    if (CConnectServiceManager* connects = CConnectServiceManager::getInstance())
        connects->addUIListener(this);
    m_registered = true;
}

LiveSessionWatch::~LiveSessionWatch() {
    stop();
}

// A notice still waiting in the timer is dropped, not delivered early.
void LiveSessionWatch::stop() {
    m_merge.stop();
    if (!m_registered)
        return;
    m_registered = false;
    if (CPublicServiceManager* services = CPublicServiceManager::getInstance())
        services->removeUIListener(this);
    if (CConnectServiceManager* connects = CConnectServiceManager::getInstance())
        connects->removeUIListener(this);
}

int LiveSessionWatch::count() {
    int sessions = 0;
    if (const CPublicServiceManager* services = CPublicServiceManager::getInstance())
        sessions += services->getSessionCount();
    if (const CConnectServiceManager* connects = CConnectServiceManager::getInstance())
        for (int i = 0; i < connects->getControllerCount(); ++i)
            if (const CConnectServiceController* controller = connects->getController(i))
                sessions += controller->pairCount();
    return sessions;
}

// Starting a running timer would restart it, and steady events could then postpone the notice
// forever. Events at 0, 50 and 150 ms give one notice at about 200 ms.
void LiveSessionWatch::notifyOnChangeSession() {
    // Once per session event, on the loop that also relays the bytes: only the timer is
    // touched here.
    if (m_registered && !m_merge.isActive())
        m_merge.start();
}
