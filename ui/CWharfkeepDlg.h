// The main window: status label, home page link and the container of the four panels, the
// notification-area icon and its menu. Closing only hides it; the program ends through
// "終了", the end of the desktop session or a termination signal.
// Owns the container, the icon, the menus and the status-text timer.
#pragma once

#include "platform/base/CMsgLogManagerListener.h"
#include "platform/settings/ProfileFile.h"
#include "ui/CNotifyIcon.h"

#include <QDialog>
#include <QTimer>

class CControlDlg;
class QLabel;
class QMenu;

class CWharfkeepDlg : public QDialog, public CMsgLogManagerListener {
    Q_OBJECT
public:
    explicit CWharfkeepDlg(QWidget* parent = nullptr);
    ~CWharfkeepDlg() override;

    // A status text from the log manager: shown for 30 ticks of 100 ms; a newer text replaces
    // it and starts the count again.
    void notifyOnMessage(const QString& text) override;
    // One tick of the status-text countdown (the 100 ms timer calls it).
    void messageTick();
    int messageTicks() const { return m_messageTicks; }
    bool messageTimerActive() const { return m_messageTimer.isActive(); }

    // The connection state or the node name changed: the icon's tooltip follows, and a lost
    // connection is announced next to the icon while the window is out of sight.
    void updateConnectionState();

    // Shows the window again (restored if it was minimised) and brings it to the front.
    void showMainWindow();
    // Close, Escape and Enter: hide behind the notification-area icon, or minimise where the
    // desktop has no notification area (the window could not be brought back otherwise).
    void hideOrMinimise();
    void accept() override { hideOrMinimise(); }
    void reject() override { hideOrMinimise(); }

    // "終了": the dialog ends with `result`; dialogEnded() tells whoever runs it. Any modal
    // box still open is closed so that the program can end.
    void endDialog(int result = QDialog::Accepted);
    bool isEnding() const { return m_ending; }
    // The end of the desktop session: writes the connection settings, the published services,
    // the connection switch and the connect services.
    void endSession();
    // Takes the window down in order: the panels first (each withdraws from its manager, the
    // connection panel writes "ONLINE"), then the timers, the log registration and the icon.
    void destroyWindow();

    void runAboutBox();

    // The window's place and size ("WINDOW" section of the connection settings file): read
    // at start (a place no screen shows any more is not taken), written when the window is
    // taken down and at the end of the desktop session, only where they differ from the file
    // as last read or written and never over a value edited on disk since (false, after an
    // "Error:" trace; at the window's end the file then counts as unsaved).
    void restoreWindowPlacement();
    bool saveWindowPlacement();

    CControlDlg* container() const { return m_container; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QLabel* homePageLink() const { return m_homePageLink; }
    CNotifyIcon& notifyIcon() { return m_notifyIcon; }
    QMenu* trayMenu() const { return m_trayMenu; }

    static constexpr int kMessageTicks = 30;
    static constexpr int kMessageTickMs = 100;
    static constexpr QRgb kMessageColor = 0xFFE6E6E6; // RGB(230,230,230)

Q_SIGNALS:
    void dialogEnded(int result);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildMenus();
    void closeModalBoxes();

    CControlDlg* m_container = nullptr;
    QLabel* m_messageLabel = nullptr;
    QLabel* m_homePageLink = nullptr;
    QMenu* m_trayMenu = nullptr;
    QMenu* m_systemMenu = nullptr;
    CNotifyIcon m_notifyIcon;
    ProfileFile::Snapshot m_clientFile; // "WINDOW" as last read or written
    QTimer m_messageTimer;
    QTimer m_modalCloser;
    int m_messageTicks = 0;
    bool m_wasConnected = false;
    bool m_ending = false;
    bool m_destroyed = false;
};
