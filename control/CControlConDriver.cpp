// Connection switch, automatic reconnection and message drain.
#include "control/CControlConDriver.h"

#include "control/CControlConManager.h"
#include "protocol/CTcpControlStream.h"

CControlConDriver::CControlConDriver(CControlConUIListener* observer) : m_observer(observer) {
    // Single-shot because each tick re-arms itself with its own delay: 500 ms before the first,
    // 30000 ms before later ones.
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { autoConnect(); });
    if (CControlConManager* manager = CControlConManager::getInstance()) {
        manager->setUiListener(this);
        m_registered = true;
    }
}

CControlConDriver::~CControlConDriver() {
    stop();
}

void CControlConDriver::start() {
    m_timer.start(kFirstAttemptMs);
}

void CControlConDriver::stop() {
    m_timer.stop();
    if (!m_registered)
        return;
    // Cleared first, so the destructor's call after an explicit stop() returns early and
    // autoConnect() no longer re-arms the timer.
    m_registered = false;
    CControlConManager* manager = CControlConManager::getInstance();
    // Another listener may have taken the slot since; only our own pointer is cleared.
    if (manager && manager->uiListener() == this)
        manager->setUiListener(nullptr);
    if (manager && manager->notifyWindow() == this)
        manager->setNotifyWindow(nullptr);
}

void CControlConDriver::connectNow() {
    CControlConManager* manager = CControlConManager::getInstance();
    if (!manager || manager->state() != ControlConnectionState::Disconnected)
        return;
    // Must precede connectPeer(): a numeric host can create the stream inside that call, and the
    // manager fixes the window for frame announcements at that moment.
    manager->setNotifyWindow(this);
    manager->connectPeer();
}

void CControlConDriver::autoConnect() {
    if (m_online)
        connectNow();
    // Re-armed even while the switch is off, so a later setOnlineQuietly(true) takes effect at the
    // next tick.
    if (m_registered)
        m_timer.start(kRetryMs);
}

void CControlConDriver::setOnline(bool on) {
    m_online = on;
    CControlConManager* manager = CControlConManager::getInstance();
    if (!manager)
        return;
    if (on)
        connectNow();
    else if (manager->state() != ControlConnectionState::Disconnected)
        manager->endConnect();
}

// Restarting replaces the time left: a loss 29 s into a period puts the next attempt 30 s away,
// not 1 s.
void CControlConDriver::notifyOnChangeStatus() {
    CControlConManager* manager = CControlConManager::getInstance();
    // A lost or closed connection waits a full retry period before the next attempt.
    if (manager && manager->state() == ControlConnectionState::Disconnected && m_registered)
        m_timer.start(kRetryMs);
    if (m_observer)
        m_observer->notifyOnChangeStatus();
}

void CControlConDriver::notifyOnChangeSetting() {
    if (m_observer)
        m_observer->notifyOnChangeSetting();
}

void CControlConDriver::onMessage(unsigned message, qintptr, qintptr) {
    if (message != WM_CONTROL_MESSAGE)
        return;
    if (CControlConManager* manager = CControlConManager::getInstance())
        manager->dispatchMessages();
}
