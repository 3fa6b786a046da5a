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

    // What the icon shows beside the agent's picture: each state its own shape (a check in a
    // circle, an empty ring, a cross in a square), so that it is told apart without colour.
    enum class State { Offline, Online, Failed };

    void setup(const QIcon& icon, const QString& tip, QMenu* menu);
    void setState(State state);
    State state() const { return m_state; }
    // The agent's picture with the badge of `state` drawn on its lower right corner.
    static QIcon stateIcon(const QIcon& base, State state);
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
    // The toolkit's icon, for tests that stand in for the desktop's clicks.
    QSystemTrayIcon* systemTrayIcon() { return &m_icon; }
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
    // A single left click: the main window is shown if hidden, hidden if shown.
    void toggleRequested();

private:
    QSystemTrayIcon m_icon;
    QIcon m_base;
    State m_state = State::Offline;
    QTimer m_retry;
    bool m_missingReported = false;
    int m_messageCount = 0;
    QString m_lastMessage;
};
