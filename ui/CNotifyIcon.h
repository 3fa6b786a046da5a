// The agent's icon in the desktop's notification area, with its menu, tooltip and
// notifications; shown only where a notification area exists. Owns the tray icon and the
// timer that looks for a notification area while the icon is missing; not the menu.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <optional>

class QMenu;

class CNotifyIcon : public QObject {
    Q_OBJECT
public:
    explicit CNotifyIcon(QObject* parent = nullptr);
    // Removes the icon from the notification area.
    ~CNotifyIcon() override;

    void setup(const QIcon& icon, const QString& tip, QMenu* menu);
    // Shows the icon when the desktop has a notification area; true when it is shown.
    // Otherwise looks again every second until it can be shown. Once shown, the toolkit
    // itself puts the icon back when the notification area restarts, so nothing polls.
    bool add();
    void remove();

    void setToolTip(const QString& tip);
    QString toolTip() const { return m_icon.toolTip(); }
    // A notification next to the icon (plain text). Counted, so tests can see it.
    void showMessage(const QString& title, const QString& text);
    int messageCount() const { return m_messageCount; }
    QString lastMessage() const { return m_lastMessage; }

    bool isShown() const { return m_icon.isVisible(); }
    // Whether the one-second look for a notification area is running.
    bool retryActive() const { return m_retry.isActive(); }
    // Whether the desktop has a notification area now.
    static bool areaAvailable();
    // Tests stand in for the desktop: true or false, or nullopt to ask the desktop again.
    static void setAreaAvailableForTesting(std::optional<bool> available);

    static constexpr int kRetryMs = 1000;

Q_SIGNALS:
    // A double click on the icon: the main window is wanted.
    void showRequested();

private:
    QSystemTrayIcon m_icon;
    QTimer m_retry;
    bool m_missingReported = false;
    int m_messageCount = 0;
    QString m_lastMessage;
};
