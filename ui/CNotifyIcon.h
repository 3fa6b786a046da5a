// The agent's icon in the desktop's notification area, with its menu; shown only where a
// notification area exists and put back when one appears again. Owns the tray icon, not the
// menu.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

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
    bool add();
    // The one-second check: adds the icon when it is missing, and again when the
    // notification area has come back after it was gone.
    void refresh();
    void remove();

    bool isShown() const { return m_icon.isVisible(); }
    // Whether the desktop has a notification area now.
    static bool areaAvailable();
    // Tests stand in for the desktop: true or false, or nullopt to ask the desktop again.
    static void setAreaAvailableForTesting(std::optional<bool> available);

Q_SIGNALS:
    // A double click on the icon: the main window is wanted.
    void showRequested();

private:
    QSystemTrayIcon m_icon;
    bool m_areaSeen = false;
    bool m_missingReported = false;
};
