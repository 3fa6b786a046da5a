// Notification-area icon.
#include "ui/CNotifyIcon.h"

#include "platform/Trace.h"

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
        m_areaSeen = false;
        // Said once per absence: the one-second check would otherwise repeat it forever.
        if (!m_missingReported)
            Trace::write("通知領域にアイコンを登録できませんでした。 err=%d\n", 0);
        m_missingReported = true;
        return false;
    }
    m_missingReported = false;
    if (!m_areaSeen && m_icon.isVisible())
        m_icon.hide(); // the area is new: register afresh
    m_areaSeen = true;
    m_icon.show();
    return true;
}

void CNotifyIcon::refresh() {
    if (!m_icon.isVisible() || !m_areaSeen || !areaAvailable())
        add();
}

void CNotifyIcon::remove() {
    m_icon.hide();
}
