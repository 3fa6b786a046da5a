// Main window, status texts, notification-area icon and the end of the program.
#include "ui/CWharfkeepDlg.h"

#include "app/CWharfkeepApp.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProfileFile.h"
#include "publicservice/CPublicServiceManager.h"
#include "ui/CAboutDlg.h"
#include "ui/CConDlg.h"
#include "ui/CControlDlg.h"
#include "ui/DialogUnits.h"
#include "ui/HomePage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace {
// Runs the main window: it shows status messages, reflects the connection in the notification-area
// icon, and controls how the program ends. Messages arrive through notifyOnMessage(), while
// connection, switch and session signals all lead to updateConnectionState(), which works out the
// state afresh. Closing the window only puts it out of sight; endDialog() is the real end, sets
// m_ending and emits dialogEnded(). destroyWindow() then saves the placement and takes the parts
// down in order, once.
const QString kTitle = QStringLiteral("Skerrylink Server Agent");
const QString kAboutItem = QStringLiteral("バージョン情報 Wharfkeep(&A)...");
const QString kConnectionLost = QStringLiteral("Centerと切断しました");

// An empty path means there is no connection manager; the window placement is then not read.
QString clientIniPath() {
    const CControlConManager* manager = CControlConManager::getInstance();
    return manager ? manager->iniPath() : QString();
}
} // namespace

// The order matters: the labels and the container exist before anything can report to them, the
// menus before the icon that takes one, and the log listener is set once the message label is
// ready.
CWharfkeepDlg::CWharfkeepDlg(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(kTitle);
    const QIcon icon(QStringLiteral(":/wharfkeep.png"));
    setWindowIcon(icon);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS UI Gothic"), 9);

    m_messageLabel = new QLabel(this);
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    // Plain text keeps any markup characters in a status message from being interpreted.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // The label paints its palette's Window colour only with this set.
    m_messageLabel->setAutoFillBackground(true);
    QPalette colours = m_messageLabel->palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(kMessageColor));
    m_messageLabel->setPalette(colours);
    m_messageLabel->setMinimumWidth(du.x(120));
    m_messageLabel->setFixedHeight(du.y(12));
    m_messageLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_homePageLink = new QLabel(QStringLiteral("<a href=\"home\">Powered By Glenbarrow</a>"), this);
    m_homePageLink->setObjectName(QStringLiteral("homePageLink"));
    m_homePageLink->setTextFormat(Qt::RichText);
    m_homePageLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
    m_homePageLink->setFocusPolicy(Qt::TabFocus);
    // Takes the larger of the template size and the text's own size, so the link is not cut off
    // with a wider font.
    m_homePageLink->setFixedSize(du.size(78, 10).expandedTo(m_homePageLink->sizeHint()));
    connect(m_homePageLink, &QLabel::linkActivated, this, [] { HomePage::open(); });

    m_logButton = new QPushButton(QStringLiteral("履歴"), this);
    m_logButton->setObjectName(QStringLiteral("logButton"));
    m_logButton->setToolTip(QStringLiteral("状態の履歴を表示します"));
    // Buttons in a QDialog are autoDefault unless told otherwise. With it off, keyPressEvent()
    // treats Enter on this button like Enter elsewhere in the window.
    m_logButton->setAutoDefault(false);
    m_logButton->setFixedHeight(m_messageLabel->height());
    connect(m_logButton, &QPushButton::clicked, this, &CWharfkeepDlg::showStatusLog);

    m_container = new CControlDlg(this);

    // Status label and link on one line, the container below taking every extra pixel. The
    // margins are the template's 4 units at the sides (kept below too) and 2 above; the
    // container starts one unit under the label.
    auto* top = new QHBoxLayout;
    top->setSpacing(du.x(6));
    top->addWidget(m_messageLabel, 1);
    top->addWidget(m_logButton, 0, Qt::AlignTop);
    top->addWidget(m_homePageLink, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(du.x(4), du.y(2), du.x(4), du.x(4));
    column->setSpacing(du.y(1));
    column->addLayout(top);
    column->addWidget(m_container, 1);
    // The layout's preferred size is the default, which stays when no usable size was saved.
    resize(sizeHint());
    restoreWindowPlacement();

    buildMenus();
    m_notifyIcon.setup(icon, kTitle, m_trayMenu);
    m_notifyIcon.add();
    connect(&m_notifyIcon, &CNotifyIcon::showRequested, this, &CWharfkeepDlg::showMainWindow);
    connect(&m_notifyIcon, &CNotifyIcon::toggleRequested, this, &CWharfkeepDlg::toggleMainWindow);
    if (CConDlg* panel = m_container->connectionPanel()) {
        connect(panel, &CConDlg::statusChanged, this, &CWharfkeepDlg::updateConnectionState);
        connect(panel, &CConDlg::settingChanged, this, &CWharfkeepDlg::updateConnectionState);
        connect(panel->connectSwitch(), &QPushButton::toggled, this,
                &CWharfkeepDlg::updateConnectionState);
    }
    connect(&m_sessions, &LiveSessionWatch::countMayHaveChanged, this,
            &CWharfkeepDlg::updateConnectionState);
    // The signals report changes only, so the icon and tooltip get their first state here.
    updateConnectionState();

    if (CMsgLogManager* log = CMsgLogManager::getInstance())
        log->setListener(this);

    // With an interval of 0 the timer fires on each pass of the event loop, including the loop of
    // a modal box. endDialog() starts it.
    m_modalCloser.setInterval(0);
    connect(&m_modalCloser, &QTimer::timeout, this, &CWharfkeepDlg::closeModalBoxes);
}

// Covers the case where destroyWindow() was not called before; a second call does nothing.
CWharfkeepDlg::~CWharfkeepDlg() {
    destroyWindow();
}

void CWharfkeepDlg::buildMenus() {
    m_trayMenu = new QMenu(this);
    m_trayMenu->setTitle(QStringLiteral("TRAY"));
    m_trayMenu->addAction(QStringLiteral("MAINPANEL"), this, &CWharfkeepDlg::showMainWindow);
    m_trayMenu->addAction(kAboutItem, this, &CWharfkeepDlg::runAboutBox);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(QStringLiteral("終了"), this, [this] { endDialog(QDialog::Accepted); });

    // The window manager's own menu cannot take the About item: a right click in the
    // window and F1 offer it instead.
    m_systemMenu = new QMenu(this);
    m_systemMenu->addAction(kAboutItem, this, &CWharfkeepDlg::runAboutBox);
    m_systemMenu->addAction(QStringLiteral("状態の履歴(&L)..."), this,
                            &CWharfkeepDlg::showStatusLog);
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &CWharfkeepDlg::runAboutBox);
}

void CWharfkeepDlg::notifyOnMessage(const QString& text) {
    // The connection manager says why just before it puts the text.
    const CControlConManager* manager = CControlConManager::getInstance();
    const QString reason = manager ? manager->statusReason() : QString();
    // A text "A" with the reason "B" is shown and logged as "A (B)"; without a reason the text
    // stands alone.
    const QString shown = reason.isEmpty() ? text : text + QStringLiteral(" (") + reason + u')';
    const QDateTime now = QDateTime::currentDateTime();
    m_messageLabel->setText(shown);
    m_messageLabel->setToolTip(CStatusLogDlg::line({now, shown}));
    m_history.append({now, shown});
    // The oldest entries go first, so the history stays at kMaxHistory or below however long the
    // program runs.
    while (m_history.size() > kMaxHistory)
        m_history.removeFirst();
    if (m_statusLog)
        m_statusLog->setEntries(m_history);
}

void CWharfkeepDlg::showStatusLog() {
    if (m_ending)
        return;
    if (!m_statusLog) {
        m_statusLog = new CStatusLogDlg(this);
        // The log window is destroyed when closed, but m_history belongs to the main window, so a
        // log opened later still gets the earlier entries.
        m_statusLog->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_statusLog->setEntries(m_history);
    m_statusLog->show();
    m_statusLog->raise();
    m_statusLog->activateWindow();
}

// Derives everything from the current state, so it may be called by any signal, in any order and
// repeatedly. m_wasConnected is the one value carried over from the previous call.
void CWharfkeepDlg::updateConnectionState() {
    const CControlConManager* manager = CControlConManager::getInstance();
    const bool connected = manager && manager->isConnected();
    const QString nodeName = manager ? manager->nodeName() : QString();
    const CConDlg* panel = m_container ? m_container->connectionPanel() : nullptr;
    const bool switchOn = panel && panel->connectSwitch()->isChecked();
    // Failed: the switch wants a connection and the latest attempt said why it has none.
    const bool failed = switchOn && !connected && manager && !manager->statusReason().isEmpty();
    m_notifyIcon.setState(connected ? CNotifyIcon::State::Online
                          : failed  ? CNotifyIcon::State::Failed
                                    : CNotifyIcon::State::Offline);
    // The title stays on the first line, so the tooltip is never read as rich text.
    m_notifyIcon.setToolTip(QStringLiteral("%1\n%2 %3\nセッション: %4")
                                .arg(kTitle, nodeName,
                                     connected ? QStringLiteral("ONLINE")
                                     : failed  ? QStringLiteral("OFFLINE (接続できません)")
                                               : QStringLiteral("OFFLINE"))
                                .arg(LiveSessionWatch::count()));
    // A connection that was up and went down while the switch stays on is a loss; the
    // retries that follow never connect, so one loss gives one notification.
    if (m_wasConnected && !connected && switchOn && (!isVisible() || isMinimized()))
        m_notifyIcon.showMessage(kTitle, kConnectionLost);
    // Stored after the comparison above. When the connection drops, the first call sees true and
    // then false; the following calls see false twice and stay silent.
    m_wasConnected = connected;
}

// A minimised window needs showNormal(), because show() alone would leave it minimised. Raising
// and activating also bring forward a window that was merely covered.
void CWharfkeepDlg::showMainWindow() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void CWharfkeepDlg::toggleMainWindow() {
    if (isVisible() && !isMinimized())
        hideOrMinimise();
    else
        showMainWindow();
}

// Hiding is possible only where a notification area can offer the window again. Without one it is
// minimised, so the user can still reach it.
void CWharfkeepDlg::hideOrMinimise() {
    if (CNotifyIcon::areaAvailable())
        hide();
    else
        showMinimized();
}

void CWharfkeepDlg::closeEvent(QCloseEvent* event) {
    if (m_ending) {
        event->accept();
        return;
    }
    // The close request is refused and the window put away instead, so the program keeps running
    // until endDialog() has set m_ending.
    event->ignore();
    hideOrMinimise();
}

void CWharfkeepDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto* button = qobject_cast<QPushButton*>(focusWidget());
    // Enter on a focused push button presses it; anywhere else it is the dialog's OK.
    if (enter && !(button && button->autoDefault()) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CWharfkeepDlg::contextMenuEvent(QContextMenuEvent* event) {
    // popup() returns at once, unlike exec(), so no nested event loop runs here.
    m_systemMenu->popup(event->globalPos());
}

void CWharfkeepDlg::runAboutBox() {
    if (m_ending)
        return;
    // The tray menu can open the box while the main window is hidden; it then gets no parent.
    CAboutDlg about(isVisible() ? this : nullptr);
    about.exec();
}

void CWharfkeepDlg::endDialog(int result) {
    if (m_ending)
        return;
    // Set before anything is closed, so that a second call returns early and no About box or
    // status log can be opened while the program is ending.
    m_ending = true;
    Trace::write("CWharfkeepDlg::endDialog() result=%d\n", result);
    closeModalBoxes();
    // One pass is not always enough: dismissing the duplicate-name message in
    // CPublicServiceDlg::onAddClicked() makes its loop show the entry dialog again. The timer
    // repeats the closing until destroyWindow() stops it.
    m_modalCloser.start();
    Q_EMIT dialogEnded(result);
}

void CWharfkeepDlg::closeModalBoxes() {
    // A box left open would keep its own loop running under the dialog's, and the program
    // could not end; each one reopened by its caller is closed on the next round.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        auto* box = qobject_cast<QDialog*>(modal);
        if (!box || box == this)
            break;
        // If the same box is still the active one after reject(), the loop stops rather than
        // spinning forever; the timer tries again later.
        box->reject();
        if (QApplication::activeModalWidget() == modal)
            break;
    }
}

void CWharfkeepDlg::restoreWindowPlacement() {
    const QString path = clientIniPath();
    if (path.isEmpty())
        return;
    // The snapshot is kept as a member because saveWindowPlacement() writes through it later.
    m_clientFile = ProfileFile::Snapshot(path);
    const ClientSettings::WindowPlacement placement =
        ClientSettings::readWindowPlacement(m_clientFile);
    const QRect available = screen() ? screen()->availableVirtualGeometry() : QRect();
    if (placement.size.width() > 0 && placement.size.height() > 0) {
        // The saved size is raised to the minimum, cut to the screen area, then raised again so
        // that the minimum wins on a small screen. With a minimum of 400 x 300 and an area of 1000
        // x 700, a saved 1200 x 200 becomes 1200 x 300 and then 1000 x 300.
        QSize size = placement.size.expandedTo(minimumSizeHint());
        if (available.isValid())
            size = size.boundedTo(available.size()).expandedTo(minimumSizeHint());
        resize(size);
    }
    if (!placement.position)
        return;
    // Only a place where the title bar can still be reached (a screen may have gone since).
    const QRect titleBar(*placement.position, QSize(width(), fontMetrics().height() * 2));
    if (!available.isValid() || available.intersects(titleBar))
        move(*placement.position);
}

// Returns false only when a save was tried and failed. Having no settings file counts as success,
// so destroyWindow() does not note it as unsaved.
bool CWharfkeepDlg::saveWindowPlacement() {
    if (m_clientFile.path().isEmpty())
        return true; // no settings file in use
    // pos() and size() are the counterparts of the move() and resize() calls used when restoring.
    return ClientSettings::saveWindowPlacement(m_clientFile, pos(), size());
}

// Saves the placement, settings, both service lists and the online state without closing or
// stopping anything, so the window remains usable afterwards. Each part that does not exist is
// passed over.
void CWharfkeepDlg::endSession() {
    Trace::write("CWharfkeepDlg::endSession()\n");
    saveWindowPlacement();
    if (CControlConManager* control = CControlConManager::getInstance())
        control->saveSettings();
    if (CPublicServiceManager* services = CPublicServiceManager::getInstance())
        services->saveServices();
    if (m_container && m_container->connectionPanel())
        m_container->connectionPanel()->saveOnline();
    if (CConnectServiceManager* connects = CConnectServiceManager::getInstance())
        connects->saveServices();
}

void CWharfkeepDlg::destroyWindow() {
    if (m_destroyed)
        return;
    // Set at the start, so that a call made again during the teardown, or later from the
    // destructor, returns at once.
    m_destroyed = true;
    m_modalCloser.stop();
    if (!saveWindowPlacement())
        CWharfkeepApp::noteUnsaved(QLatin1String(ClientSettings::kFileName));
    // Stopped before the panels go, because its signal leads to updateConnectionState(), which
    // reads the connection panel.
    m_sessions.stop();
    if (m_statusLog)
        m_statusLog->close();
    if (m_container)
        m_container->destroyPanels();
    CMsgLogManager* log = CMsgLogManager::getInstance();
    // The listener is cleared only if it is still this window, so one set by someone else in the
    // meantime is left in place.
    if (log && log->listener() == this)
        log->setListener(nullptr);
    m_notifyIcon.remove();
    hide();
}
