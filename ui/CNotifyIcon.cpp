// Notification-area icon.
#include "ui/CNotifyIcon.h"

#include "platform/base/Trace.h"

#include <QMenu>
#include <QPainter>
#include <QPainterPath>

namespace {
// Keeps one tray icon in step with the desktop and the agent's state. `setup()` supplies the
// picture, tooltip and menu; `add()` shows the icon or starts a timer that calls `add()` again
// until a notification area turns up, and `remove()` ends both. State changes redraw the badge
// over the stored picture, and clicks leave as signals. The override below is shared by all
// instances and stands in for the desktop's answer.
std::optional<bool> g_areaOverride;
}

CNotifyIcon::CNotifyIcon(QObject* parent) : QObject(parent) {
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A double click arrives after the single click of its first press: the
                // window toggles once, then is wanted shown whatever that did.
                if (reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT showRequested();
                else if (reason == QSystemTrayIcon::Trigger)
                    Q_EMIT toggleRequested();
            });
    // Only the interval is set here; the timer first runs when `add()` finds no notification area.
    m_retry.setInterval(kRetryMs);
    connect(&m_retry, &QTimer::timeout, this, &CNotifyIcon::add);
}

CNotifyIcon::~CNotifyIcon() {
    remove();
}

bool CNotifyIcon::areaAvailable() {
    // Tests whether an override is set, not its value, so an override of false is returned as
    // false.
    if (g_areaOverride)
        return *g_areaOverride;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CNotifyIcon::setAreaAvailableForTesting(std::optional<bool> available) {
    g_areaOverride = available;
}

void CNotifyIcon::setup(const QIcon& icon, const QString& tip, QMenu* menu) {
    m_base = icon;
    // Draws with the current state, so a state set before `setup()` is not lost.
    m_icon.setIcon(stateIcon(m_base, m_state));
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
        // On a retry the timer is already running and is left alone; only the first failure starts
        // it.
        if (!m_retry.isActive())
            m_retry.start();
        return false;
    }
    // Cleared on success, so a later `add()` that finds the area gone is traced again.
    m_missingReported = false;
    m_retry.stop();
    m_icon.show();
    return true;
}

void CNotifyIcon::remove() {
    // Without this stop, a pending retry would show the icon again after its removal.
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

void CNotifyIcon::setState(State state) {
    if (state == m_state)
        return;
    m_state = state;
    m_icon.setIcon(stateIcon(m_base, m_state));
}

QIcon CNotifyIcon::stateIcon(const QIcon& base, State state) {
    QIcon icon;
    // Each size gets its own badge, so line widths suit that size instead of being scaled from one
    // drawing.
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The badge covers the lower right, its outline dark on any panel colour.
        const qreal side = size * 0.56;
        const QRectF badge(size - side, size - side, side, side);
        // The minimum keeps marks visible on small icons: at 16 pixels 16/12 is 1.33, so 1.5 is
        // used; at 48 the line is 4.
        const qreal line = qMax(1.5, size / 12.0);
        QPen outline(QColor(20, 20, 20), qMax(1.0, size / 20.0));
        QPen mark(Qt::white, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        const QRectF inner = badge.adjusted(side * 0.26, side * 0.26, -side * 0.26, -side * 0.26);
        switch (state) {
        case State::Online: {
            painter.setPen(outline);
            painter.setBrush(QColor(0, 150, 60));
            painter.drawEllipse(badge.adjusted(1, 1, -1, -1));
            QPainterPath check;
            check.moveTo(inner.left(), inner.center().y());
            check.lineTo(inner.left() + inner.width() * 0.4, inner.bottom());
            check.lineTo(inner.right(), inner.top());
            painter.setPen(mark);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(check);
            break;
        }
        case State::Offline: {
            // An empty ring: nothing is connected, nothing is wrong.
            const QRectF ring = badge.adjusted(line, line, -line, -line);
            painter.setBrush(Qt::NoBrush);
            // The dark stroke is twice as wide as the light one drawn over it, leaving a dark rim
            // on both sides of the ring.
            painter.setPen(QPen(QColor(20, 20, 20), line * 2));
            painter.drawEllipse(ring);
            painter.setPen(QPen(QColor(235, 235, 235), line));
            painter.drawEllipse(ring);
            break;
        }
        case State::Failed: {
            painter.setPen(outline);
            painter.setBrush(QColor(200, 30, 30));
            painter.drawRect(badge.adjusted(1, 1, -1, -1));
            painter.setPen(mark);
            painter.drawLine(inner.topLeft(), inner.bottomRight());
            painter.drawLine(inner.topRight(), inner.bottomLeft());
            break;
        }
        }
        // Painting must be finished before the pixmap is handed to the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
