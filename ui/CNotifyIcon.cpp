// Notification-area icon.
#include "ui/CNotifyIcon.h"

#include "platform/base/Trace.h"

#include <QMenu>

namespace {
std::optional<bool> g_areaOverride;
}

CNotifyIcon::CNotifyIcon(QObject* parent) : QObject(parent) {
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT showRequested();
            });
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &CNotifyIcon::add);
}

CNotifyIcon::~CNotifyIcon() {
    remove();
}

bool CNotifyIcon::areaAvailable() {
    if (g_areaOverride)
        return *g_areaOverride;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CNotifyIcon::setAreaAvailableForTesting(std::optional<bool> available) {
    g_areaOverride = available;
}

void CNotifyIcon::setup(const QIcon& icon, const QString& tip, QMenu* menu) {
    m_icon.setIcon(icon);
    m_icon.setToolTip(tip);
    m_icon.setContextMenu(menu);
}

bool CNotifyIcon::add() {
    if (!areaAvailable()) {
        // Said once per absence: the one-second look would otherwise repeat it.
        if (!m_missingReported)
            // Fixed wording: tools that read the traces match this text.
            Trace::write("通知領域にアイコンを登録できませんでした。 err=%d\n", 0);
        m_missingReported = true;
        if (!m_retry.isActive())
            m_retry.start();
        return false;
    }
    m_missingReported = false;
    m_retry.stop();
    m_icon.show();
    return true;
}

void CNotifyIcon::remove() {
    m_retry.stop();
    m_icon.hide();
}

void CNotifyIcon::setToolTip(const QString& tip) {
    if (m_icon.toolTip() != tip)
        m_icon.setToolTip(tip);
}

void CNotifyIcon::showMessage(const QString& title, const QString& text) {
    ++m_messageCount;
    m_lastMessage = text;
    m_icon.showMessage(title, text, QSystemTrayIcon::Warning);
}
