// The main window: status label, home page link and the container of the four panels, the
// notification-area icon and its menu. Closing only hides it; the program ends through
// "終了", the end of the desktop session or a termination signal.
// Owns the container, the icon, the menus, the status history and its window.
#pragma once

#include "platform/base/CMsgLogManagerListener.h"
#include "platform/settings/ProfileFile.h"
#include "ui/CNotifyIcon.h"
#include "ui/CStatusLogDlg.h"
#include "ui/LiveSessionWatch.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>

class CControlDlg;
class QLabel;
class QMenu;
class QPushButton;

class CWharfkeepDlg : public QDialog, public CMsgLogManagerListener {
    Q_OBJECT
public:
    explicit CWharfkeepDlg(QWidget* parent = nullptr);
    ~CWharfkeepDlg() override;

    // A status text from the log manager, with the reason the connection manager gives for it:
    // shown until a newer one replaces it, and kept in the status history.
    void notifyOnMessage(const QString& text) override;
    // The recent status texts, oldest first, at most kMaxHistory.
    const QList<CStatusLogDlg::Entry>& history() const { return m_history; }
    // Opens the status log (or brings it forward) over the main window.
    void showStatusLog();
    CStatusLogDlg* statusLog() const { return m_statusLog.data(); }

    // The connection state, the switch, the node name or the sessions changed: the icon and its
    // tooltip follow, and a lost connection is announced next to the icon while the window is
    // out of sight.
    void updateConnectionState();

    // Shows the window again (restored if it was minimised) and brings it to the front.
    void showMainWindow();
    // A single click on the icon: hides a shown window, shows a hidden or minimised one.
    void toggleMainWindow();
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
    QPushButton* logButton() const { return m_logButton; }
    CNotifyIcon& notifyIcon() { return m_notifyIcon; }
    QMenu* trayMenu() const { return m_trayMenu; }

    static constexpr int kMaxHistory = 100;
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
    QPushButton* m_logButton = nullptr;
    QPointer<CStatusLogDlg> m_statusLog;
    QList<CStatusLogDlg::Entry> m_history;
    LiveSessionWatch m_sessions;
    QMenu* m_trayMenu = nullptr;
    QMenu* m_systemMenu = nullptr;
    CNotifyIcon m_notifyIcon;
    ProfileFile::Snapshot m_clientFile; // "WINDOW" as last read or written
    QTimer m_modalCloser;
    bool m_wasConnected = false;
    bool m_ending = false;
    bool m_destroyed = false;
};
