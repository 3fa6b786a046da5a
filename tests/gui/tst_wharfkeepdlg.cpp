// Tests of the main window: status texts and their history, the icon's states, clicks and
// tooltip, hiding instead of closing, the tray menu's Exit, the end-of-session save, a missing
// settings file written whole, the About box and the home page address.
#include "GuiFixture.h"

#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/settings/ProfileFile.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"
#include "ui/CAboutDlg.h"
#include "ui/CConDlg.h"
#include "ui/CControlDlg.h"
#include "ui/CNotifyIcon.h"
#include "ui/CStatusLogDlg.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/HomePage.h"

#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {
// Flattens the menu into its display order with "-" for a separator, so one list comparison checks
// texts, order and separators together.
QStringList menuTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Counts the timer events the whole application receives: each one is a wake-up.
class TimerEventCounter : public QObject {
public:
    // A filter on the application object sees the events of all objects in the main thread, so a
    // timer started anywhere in the GUI is counted from this construction on.
    TimerEventCounter() { qApp->installEventFilter(this); }
    ~TimerEventCounter() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer)
            ++count;
        // The event is passed on, not swallowed: the timers still do their work, and the count is
        // taken from an undisturbed program.
        return QObject::eventFilter(watched, event);
    }
};

// Settings for a centre on this machine at the given port. ONLINE=0 leaves the switch off at
// start, so a test decides by its click when the first attempt begins.
QByteArray centerSettings(quint16 port) {
    return "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(port) +
           "\nONLINE=0\n";
}

// Returns the first action with exactly this text, or null if there is none. The tests trigger the
// result directly, so the text given must match the menu's to the letter.
QAction* menuAction(const QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}
} // namespace

class TestWharfkeepDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row. The forced answer is static
    // and would otherwise carry over into the next test; nullopt removes it.
    void cleanup() { CNotifyIcon::setAreaAvailableForTesting(std::nullopt); }

    // A status text stays until a newer one replaces it; every text goes into the history
    // with its time, the oldest leaving once the history is full.
    void statusTextStaysAndIsKeptInTheHistory() {
        GuiFixture fixture;
        CWharfkeepDlg dialog;
        QLabel* label = dialog.messageLabel();
        const QDateTime before = QDateTime::currentDateTime();
        // This text takes the whole way through the message manager to the dialog as its listener;
        // the notifyOnMessage() calls further down enter the dialog directly. Either way the label
        // has changed by the time the call returns, without an event loop.
        CMsgLogManager::getInstance()->putMessage(QStringLiteral("Centerに接続しました"));
        QCOMPARE(label->text(), QStringLiteral("Centerに接続しました"));
        CMsgLogManager::getInstance()->putMessage(QStringLiteral("<b>second</b>"));
        QCOMPARE(label->text(), QStringLiteral("<b>second</b>"));
        // text() returns the tags unchanged even if the label renders them as bold, so the
        // comparison above cannot tell. Only the plain format makes the user see the tags as they
        // were sent.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.history().size(), 2);
        QCOMPARE(dialog.history()[0].text, QStringLiteral("Centerに接続しました"));
        // The second of slack allows for a history time coarser than this clock: with before at
        // 10:00:00.700, an entry kept as 10:00:00 still passes.
        QVERIFY(dialog.history()[0].time >= before.addSecs(-1));
        QVERIFY(dialog.history()[1].time >= dialog.history()[0].time);
        // Two texts are already in the history, so kMaxHistory more push out exactly those two.
        // The oldest one left is then "0" and the newest kMaxHistory - 1.
        for (int i = 0; i < CWharfkeepDlg::kMaxHistory; ++i)
            dialog.notifyOnMessage(QString::number(i));
        QCOMPARE(dialog.history().size(), CWharfkeepDlg::kMaxHistory);
        QCOMPARE(dialog.history().first().text, QStringLiteral("0"));
        QCOMPARE(label->text(), QString::number(CWharfkeepDlg::kMaxHistory - 1));
    }

    // Longer than the 3 s a text used to last, and nothing wakes to clear it.
    void statusTextOutlastsTheOldCountdown() {
        GuiFixture fixture;
        CWharfkeepDlg dialog;
        dialog.notifyOnMessage(QStringLiteral("text"));
        // qWait() keeps processing events, so a timer that clears the label would get its chance
        // to fire. Merely sleeping would prove nothing.
        QTest::qWait(3500);
        QCOMPARE(dialog.messageLabel()->text(), QStringLiteral("text"));
    }

    // A failed attempt says why, in the label and in the log window, which follows new texts
    // while it is open.
    void failedConnectionShowsItsReasonAndTheLogListsIt() {
        // Nothing is expected to listen on this port, so the attempt fails by itself and no
        // scripted centre is needed.
        GuiFixture fixture({{ClientSettings::kFileName, centerSettings(TestNet::freePort())}});
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        dialog.container()->connectionPanel()->connectSwitch()->click();
        // The first text in the history marks the end of the attempt. The 5 s are only an upper
        // limit; the wait ends as soon as a text arrives.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.history().isEmpty(), 5000);
        const QString reason = CControlConManager::getInstance()->statusReason();
        // Without this check an empty reason would let a label ending in " ()" pass the comparison
        // below.
        QVERIFY(!reason.isEmpty());
        QVERIFY2(dialog.messageLabel()->text().endsWith(QStringLiteral(" (") + reason + u')'),
                 qPrintable(dialog.messageLabel()->text()));
        QCOMPARE(dialog.notifyIcon().state(), CNotifyIcon::State::Failed);
        // The log opens after the text has arrived, so it must fill itself from the existing
        // history. The text "later" then tests the other path, adding a line to an open log.
        dialog.logButton()->click();
        QVERIFY(dialog.statusLog());
        QVERIFY(dialog.statusLog()->isVisible());
        // The whole view equals the line of the last entry, which holds only if the failed attempt
        // left exactly one text in the history.
        QCOMPARE(dialog.statusLog()->view()->toPlainText(),
                 CStatusLogDlg::line(dialog.history().last()));
        QVERIFY(CStatusLogDlg::line(dialog.history().last())
                    .endsWith(QStringLiteral("  ") + dialog.messageLabel()->text()));
        dialog.notifyOnMessage(QStringLiteral("later"));
        const QStringList lines = dialog.statusLog()->view()->toPlainText().split(u'\n');
        // Each entry takes one line, so the number of lines shows that the new text was added once
        // and the earlier one is still there.
        QCOMPARE(lines.size(), dialog.history().size());
        QCOMPARE(lines.last(), CStatusLogDlg::line(dialog.history().last()));
        QVERIFY(lines.last().contains(QStringLiteral("  later")));
    }

    void closeEscapeAndEnterHideTheWindow_data() {
        // 0 closes the window, 1 presses Escape and 2 presses Return. Both keys would end an
        // ordinary QDialog, so the window has to treat them itself.
        QTest::addColumn<int>("how");
        QTest::newRow("close") << 0;
        QTest::newRow("escape") << 1;
        QTest::newRow("enter") << 2;
    }
    void closeEscapeAndEnterHideTheWindow() {
        QFETCH(int, how);
        GuiFixture fixture;
        // Hiding needs an icon that can bring the window back, so the area is forced to be there.
        // The case without one has its own test below.
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        QSignalSpy ended(&dialog, &CWharfkeepDlg::dialogEnded);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        if (how == 0)
            dialog.close();
        else
            QTest::keyClick(&dialog, how == 1 ? Qt::Key_Escape : Qt::Key_Return);
        QVERIFY(!dialog.isVisible());
        // Hiding must not count as the end of the dialog: the signal belongs to the real ending,
        // as trayMenuAndExit() checks.
        QCOMPARE(ended.count(), 0);
        // MAINPANEL brings it back.
        menuAction(dialog.trayMenu(), QStringLiteral("MAINPANEL"))->trigger();
        QVERIFY(dialog.isVisible());
    }

    void withoutANotificationAreaCloseMinimises() {
        GuiFixture fixture;
        CNotifyIcon::setAreaAvailableForTesting(false);
        CWharfkeepDlg dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.close();
        // Qt counts a minimised window as visible, so both checks are needed. This one rules out a
        // hidden window that no icon could bring back, the next one a close that did nothing at
        // all.
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.isMinimized());
        QVERIFY(!dialog.notifyIcon().isShown());
        dialog.showMainWindow();
        QVERIFY(!dialog.isMinimized());
    }

    void trayIconFollowsTheNotificationArea() {
        GuiFixture fixture;
        CNotifyIcon::setAreaAvailableForTesting(false);
        CWharfkeepDlg dialog;
        QVERIFY(!dialog.notifyIcon().isShown());
        QVERIFY(dialog.notifyIcon().retryActive());
        CNotifyIcon::setAreaAvailableForTesting(true); // a panel with a tray has started
        // The change of the forced answer sends no signal. The icon has to find it through its own
        // retry, which is why this waits instead of comparing at once.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.notifyIcon().isShown(), 5000);
        // Shown: nothing looks for the notification area any more.
        QVERIFY(!dialog.notifyIcon().retryActive());
    }

    void iconTimerRunsOnlyWhileThereIsWork() {
        GuiFixture fixture;
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        QVERIFY(dialog.notifyIcon().isShown());
        // The area was there at construction, so the icon is shown at once and no retry is left
        // running. In the test above the retry runs first and stops on success.
        QVERIFY(!dialog.notifyIcon().retryActive());
    }

    void idleWindowWakesAtMostOnceASecond() {
        GuiFixture fixture;
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Past the connection driver's first tick (the switch is off: it only re-arms).
        QTRY_COMPARE_WITH_TIMEOUT(dialog.container()->connectionPanel()->driver().timerInterval(),
                                  CControlConDriver::kRetryMs, 5000);
        QTest::qWait(200); // what showing the window set off settles
        // Created only now, so the timer events that showing the window caused are not counted.
        TimerEventCounter counter;
        QTest::qWait(2000);
        // Two seconds at one wake-up a second give the limit of 2. A third event means that
        // something runs on a shorter interval; the message then shows the count.
        QVERIFY2(counter.count <= 2, qPrintable(QString::number(counter.count)));
    }

    void tooltipShowsNodeAndConnection() {
        // Declared first because its port goes into the settings file. It is therefore destroyed
        // last, after the dialog and the fixture that may still be connected to it.
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, centerSettings(center.port())},
                            {CPublicServiceManager::kFileName,
                             "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n"}});
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        // Checked without waiting: the tooltip has to be complete as soon as the dialog is
        // constructed, node name and zero count included.
        QCOMPARE(dialog.notifyIcon().toolTip(),
                 QStringLiteral("Skerrylink Server Agent\nnode-A OFFLINE\nセッション: 0"));
        dialog.container()->connectionPanel()->connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            dialog.notifyIcon().toolTip(),
            QStringLiteral("Skerrylink Server Agent\nnode-A ONLINE\nセッション: 0"), 5000);
        // Live sessions are counted, a burst of them merged into one update.
        QTcpServer relay;
        // Port 0 lets the system choose a free port, which serverPort() then hands to both
        // sessions.
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        for (int id = 1; id <= 2; ++id)
            CPublicServiceManager::getInstance()->openSession(
                id, QStringLiteral("web"),
                CenterHost{QStringLiteral("127.0.0.1"), SocketAddress::loopbackV4(1)},
                relay.serverPort(), QStringLiteral("node-B"));
        // Only the final count matters here. The update is deferred, so the tooltip may still show
        // 0 when the loop ends, and a direct comparison would fail.
        QTRY_COMPARE_WITH_TIMEOUT(
            dialog.notifyIcon().toolTip(),
            QStringLiteral("Skerrylink Server Agent\nnode-A ONLINE\nセッション: 2"), 5000);
        // The answer has to be queued before the click, since the click itself raises the
        // question. Going offline does not end the sessions, so the count stays at 2.
        fixture.answers.enqueue(MessageBox::IdYes); // asked: the two are live
        dialog.container()->connectionPanel()->connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            dialog.notifyIcon().toolTip(),
            QStringLiteral("Skerrylink Server Agent\nnode-A OFFLINE\nセッション: 2"), 5000);
        QCOMPARE(dialog.notifyIcon().messageCount(), 0); // switched off, not lost
        // The name is set in the manager alone; refreshSetting() then carries it to the tooltip.
        // The tags have to appear as typed, since a node name is plain text.
        CControlConManager::getInstance()->setNodeName(QStringLiteral("<b>node-B</b>"));
        dialog.container()->connectionPanel()->refreshSetting();
        QCOMPARE(dialog.notifyIcon().toolTip(),
                 QStringLiteral("Skerrylink Server Agent\n<b>node-B</b> OFFLINE\nセッション: 2"));
    }

    void oneNotificationPerLossWhileHidden() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, centerSettings(center.port())}});
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        CControlConManager* manager = CControlConManager::getInstance();
        // Lost while the window is shown: the status text says it, no notification.
        dialog.show();
        dialog.container()->connectionPanel()->connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Connected, 5000);
        // The centre closes its end, so the agent sees a lost connection and not one the user
        // switched off.
        center.closeAgent();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Disconnected, 5000);
        QCOMPARE(dialog.notifyIcon().messageCount(), 0);

        // Lost while hidden: one notification, and none for the failed retries after it.
        manager->connectPeer();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Connected, 5000);
        // Hidden while still connected, so the window is already out of sight when the loss
        // arrives.
        dialog.hide();
        center.closeAgent();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Disconnected, 5000);
        QCOMPARE(dialog.notifyIcon().messageCount(), 1);
        QCOMPARE(dialog.notifyIcon().lastMessage(), QStringLiteral("Centerと切断しました"));
        // From here on the attempts go to a port where no centre answers, so they fail without
        // ever being connected.
        manager->setPort(TestNet::freePort());
        // Each failed retry ends in Disconnected again, yet the count stays at 1: what is
        // announced is the loss of an established connection, not every arrival in that state.
        for (int retry = 0; retry < 3; ++retry) {
            manager->connectPeer();
            QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Disconnected, 5000);
        }
        QCOMPARE(dialog.notifyIcon().messageCount(), 1);

        // Back and lost again: the next loss is announced.
        manager->setPort(center.port());
        manager->connectPeer();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Connected, 5000);
        // The connection was established again just before, so this is a new loss and raises the
        // count from 1 to 2.
        center.closeAgent();
        QTRY_COMPARE_WITH_TIMEOUT(manager->state(), ControlConnectionState::Disconnected, 5000);
        QCOMPARE(dialog.notifyIcon().messageCount(), 2);
    }

    // A single click shows a hidden or minimised window and hides a shown one; a double click
    // (which the toolkit reports after the single click of its first press) leaves it shown.
    void singleClickTogglesTheWindow() {
        GuiFixture fixture;
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        // Emitting the icon's own signal takes the place of a real click, so the test does not
        // depend on a desktop that shows the tray.
        QSystemTrayIcon* icon = dialog.notifyIcon().systemTrayIcon();
        dialog.hide();
        Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
        QVERIFY(dialog.isVisible());
        Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!dialog.isVisible());
        // A minimised window is visible to Qt but not to the user. A toggle that looked at
        // isVisible() alone would hide it here instead of restoring it.
        dialog.showMinimized();
        Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.isMinimized());
        Q_EMIT icon->activated(QSystemTrayIcon::Trigger);
        // The window was shown, so the Trigger before this has just hidden it. The double click
        // must show it again rather than toggle, or the result would depend on the state before.
        Q_EMIT icon->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(dialog.isVisible());
        // The context menu's button does not toggle.
        Q_EMIT icon->activated(QSystemTrayIcon::Context);
        QVERIFY(dialog.isVisible());
    }

    // Online, offline and failed: each has its own icon, told apart in grey too.
    void iconStatesDifferWithoutColour() {
        const QIcon base(QStringLiteral(":/wharfkeep.png"));
        QList<QImage> looks;
        // The icons are compared in grey, so two states that differ in hue but hardly in
        // brightness would fail.
        for (const CNotifyIcon::State state :
             {CNotifyIcon::State::Offline, CNotifyIcon::State::Online, CNotifyIcon::State::Failed})
            looks << CNotifyIcon::stateIcon(base, state)
                         .pixmap(32, 32)
                         .toImage()
                         .convertToFormat(QImage::Format_Grayscale8);
        for (int a = 0; a < looks.size(); ++a) {
            // Starting at a + 1 compares each pair once and no icon with itself: for three states
            // these are 0-1, 0-2 and 1-2.
            for (int b = a + 1; b < looks.size(); ++b) {
                // Counts the pixels whose grey values lie more than 40 of 255 levels apart; each
                // comparison adds 0 or 1. Fainter differences, such as smoothed edges, do not
                // count.
                int differing = 0;
                for (int y = 0; y < 32; ++y)
                    for (int x = 0; x < 32; ++x)
                        differing +=
                            qAbs(qGray(looks[a].pixel(x, y)) - qGray(looks[b].pixel(x, y))) > 40;
                // 20 of the 1024 pixels are enough, about 2 percent, so a small mark on the common
                // base icon passes. A failure names the pair and its count.
                QVERIFY2(differing >= 20, qPrintable(QStringLiteral("states %1 and %2: %3 pixels")
                                                         .arg(a)
                                                         .arg(b)
                                                         .arg(differing)));
            }
        }
    }

    void iconFollowsTheConnection() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, centerSettings(center.port())}});
        CNotifyIcon::setAreaAvailableForTesting(true);
        CWharfkeepDlg dialog;
        QCOMPARE(dialog.notifyIcon().state(), CNotifyIcon::State::Offline);
        dialog.container()->connectionPanel()->connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog.notifyIcon().state(), CNotifyIcon::State::Online, 5000);
        dialog.container()->connectionPanel()->connectSwitch()->click();
        // Switching off by hand has to end in Offline, not Failed, which is kept for an attempt
        // that went wrong. No session is live, so no question is asked and no answer is queued.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.notifyIcon().state(), CNotifyIcon::State::Offline, 5000);
    }

    void trayMenuAndExit() {
        GuiFixture fixture;
        CWharfkeepDlg dialog;
        // text() keeps the mnemonic marker, so "(&A)" belongs to the expected text although the
        // menu draws it without the ampersand.
        QCOMPARE(menuTexts(dialog.trayMenu()),
                 (QStringList{"MAINPANEL", "バージョン情報 Wharfkeep(&A)...", "-", "終了"}));
        QSignalSpy ended(&dialog, &CWharfkeepDlg::dialogEnded);
        menuAction(dialog.trayMenu(), QStringLiteral("終了"))->trigger();
        QCOMPARE(ended.count(), 1);
        QVERIFY(dialog.isEnding());
        // Once ending, closing is no longer refused.
        dialog.show();
        // close() returns whether the window accepted it. Before the ending it would be refused
        // and the window hidden or minimised instead.
        QVERIFY(dialog.close());
    }

    void endingClosesAnOpenModalBox() {
        GuiFixture fixture;
        CWharfkeepDlg dialog;
        ModalDriver driver;
        // The step is set up before the box opens, because runAboutBox() blocks in its own event
        // loop. The ending therefore comes from inside that loop, while the box is still open.
        driver.then([&dialog](QDialog*) { dialog.endDialog(); });
        dialog.runAboutBox(); // returns only because the ending closed it
        // Proves that the box was really shown. Without it the test would also pass if
        // runAboutBox() returned at once.
        QCOMPARE(driver.shown(), 1);
        QVERIFY(dialog.isEnding());
    }

    void endOfSessionSavesAllSettings() {
        GuiFixture fixture(
            {{ClientSettings::kFileName, QByteArray("[SYSTEM]\nNODENAME=node-A\nONLINE=0\n")}});
        CWharfkeepDlg dialog;
        CPublicServiceManager::getInstance()->addService(
            PublicServiceInfo{QStringLiteral("web"), 8080});
        // The file says ONLINE=0, so the 1 read back below can only come from the switch's
        // position at the time of saving.
        dialog.container()->connectionPanel()->connectSwitch()->setChecked(true);
        dialog.endSession();
        const QString client = fixture.filePath(ClientSettings::kFileName);
        // The default of -1 tells a missing key from a stored 0 in all these checks.
        QCOMPARE(ProfileFile::readInt(client, "SYSTEM", "ONLINE", -1), 1);
        QCOMPARE(ProfileFile::readString(client, "SYSTEM", "NODENAME", {}), "node-A");
        // Connection values the session did not change are not written, defaults included, to
        // a file that was there at start.
        QCOMPARE(ProfileFile::readString(client, "SYSTEM", "HOSTNAME", "none"), "none");
        QCOMPARE(ProfileFile::readInt(client, "SYSTEM", "PORT", -1), -1);
        const QString services = fixture.filePath(CPublicServiceManager::kFileName);
        // The count is 1 while the section is SERVICE0: the sections are numbered from zero.
        QCOMPARE(ProfileFile::readInt(services, "SYSTEM", "COUNT", -1), 1);
        QCOMPARE(ProfileFile::readString(services, "SERVICE0", "SERVICENAME", {}), "web");
        // An empty list is saved too, as an explicit COUNT=0. A file left unwritten would give -1.
        QCOMPARE(ProfileFile::readInt(fixture.filePath(CConnectServiceManager::kFileName), "SYSTEM",
                                      "COUNT", -1),
                 0);
    }

    // A connection settings file missing at start is written at the end with every key's
    // default, whatever was written to it first.
    void missingSettingsFileIsWrittenWithItsDefaults_data() {
        QTest::addColumn<QString>("writtenFirst");
        QTest::newRow("nothing") << QString();
        QTest::newRow("the window's place") << QStringLiteral("WINDOW");
        QTest::newRow("a key by hand") << QStringLiteral("HOMEPAGE");
    }
    void missingSettingsFileIsWrittenWithItsDefaults() {
        QFETCH(QString, writtenFirst);
        GuiFixture fixture;
        const QString client = fixture.filePath(ClientSettings::kFileName);
        // The case depends on the file being absent when the dialog is constructed, so this is
        // checked and not assumed.
        QVERIFY(!QFile::exists(client));
        {
            CWharfkeepDlg dialog;
            // The file comes into being while the program runs. Its presence at the end therefore
            // does not show that it was there at start, and the defaults must still be added
            // around the new key.
            if (writtenFirst == "HOMEPAGE")
                QVERIFY(ProfileFile::writeString(client, "SYSTEM", "HOMEPAGE", "https://a.b/"));
            // Decides what reaches the file first. Ending the panels early writes "ONLINE" before
            // the place; without it destroyWindow() starts with the place. It also has to cope
            // with panels that are already gone.
            if (writtenFirst != "WINDOW")
                dialog.container()->destroyPanels(); // "ONLINE" before the window's place
            dialog.destroyWindow();
        }
        // The dialog has left its scope by now, so the singletons are destroyed after their user.
        // The file is read only after both endings, as either may write keys.
        QVERIFY(CWharfkeepApp::destroySingletons().isEmpty());
        QCOMPARE(ProfileFile::readString(client, "SYSTEM", "NODENAME", "none"),
                 ClientSettings::defaultNodeName());
        QCOMPARE(ProfileFile::readString(client, "SYSTEM", "HOSTNAME", "none"), "localhost");
        QCOMPARE(ProfileFile::readInt(client, "SYSTEM", "PORT", -1), 55000);
        QCOMPARE(ProfileFile::readInt(client, "SYSTEM", "ONLINE", -1), 0);
        // The width depends on fonts and layout, so only its presence with a sensible value is
        // checked.
        QVERIFY(ProfileFile::readInt(client, "WINDOW", "WIDTH", -1) > 0);
        if (writtenFirst == "HOMEPAGE")
            QCOMPARE(ProfileFile::readString(client, "SYSTEM", "HOMEPAGE", {}), "https://a.b/");
    }

    void destroyWindowWithdrawsAndWritesOnline() {
        GuiFixture fixture({{ClientSettings::kFileName, QByteArray("[SYSTEM]\nONLINE=1\n")}});
        CWharfkeepDlg dialog;
        dialog.container()->connectionPanel()->connectSwitch()->setChecked(false);
        dialog.destroyWindow();
        QCOMPARE(dialog.container()->connectionPanel(), nullptr);
        // The dialog object still exists at this point, but it must no longer be the listener: a
        // later text would otherwise reach a window whose panels are gone.
        QCOMPARE(CMsgLogManager::getInstance()->listener(), nullptr);
        QCOMPARE(ProfileFile::readInt(fixture.filePath(ClientSettings::kFileName), "SYSTEM",
                                      "ONLINE", -1),
                 0);
    }

    // Size and place are kept in the connection settings file and taken at the next start;
    // a size below what the layout needs, or a place no screen shows, is not.
    void windowPlacementIsRemembered() {
        GuiFixture fixture;
        QSize chosen;
        {
            CWharfkeepDlg dialog;
            // Adding to the size the layout gave keeps the choice above the minimum and different
            // from the default, so finding it again proves that it was read from the file.
            chosen = dialog.size() + QSize(120, 90);
            dialog.resize(chosen);
            dialog.move(37, 41);
            dialog.destroyWindow();
        }
        const QString client = fixture.filePath(ClientSettings::kFileName);
        QCOMPARE(ProfileFile::readInt(client, "WINDOW", "WIDTH", -1), chosen.width());
        QCOMPARE(ProfileFile::readInt(client, "WINDOW", "HEIGHT", -1), chosen.height());
        {
            CWharfkeepDlg dialog;
            QCOMPARE(dialog.size(), chosen);
            QCOMPARE(dialog.pos(), QPoint(37, 41));
        }
        // The stored TOP of 41 stays, so an unchecked place would be (-50000, 41), off every
        // screen. The 10 by 10 size must give way to the smallest size the layout allows.
        ProfileFile::writeString(client, "WINDOW", "WIDTH", "10");
        ProfileFile::writeString(client, "WINDOW", "HEIGHT", "10");
        ProfileFile::writeString(client, "WINDOW", "LEFT", "-50000");
        {
            CWharfkeepDlg dialog;
            QCOMPARE(dialog.size(), dialog.minimumSizeHint());
            QVERIFY(dialog.pos() != QPoint(-50000, 41));
        }
    }

    // The place and size are written only where the window changed them since the file was
    // read or last written, and never over a value edited on disk meanwhile.
    void windowPlacementWrittenOnlyWhenChanged_data() {
        QTest::addColumn<bool>("moved");
        QTest::addColumn<bool>("savedBeforeTheEdit");
        QTest::addColumn<bool>("saved");
        // Has two uses: the value that LEFT must have at the end and, unless it is "60", the value
        // written to the file as the edit by hand.
        QTest::addColumn<QString>("left");
        QTest::newRow("moved") << true << false << true << "60";
        // The window still stands at 30 as it was read, so there is nothing to write: the save
        // succeeds and the 7 on disk stays.
        QTest::newRow("unchanged, edited by hand") << false << false << true << "7";
        // The window went from 30 to 60 while the file went from 30 to 7. Both sides changed, so
        // the save is refused and returns false.
        QTest::newRow("moved, edited by hand") << true << false << false << "7";
        // The first save writes 60 and makes it the new base. The edit to 7 follows, but the
        // window has not moved since, so the second save has nothing to write and returns true.
        QTest::newRow("moved and saved, then edited by hand") << true << true << true << "7";
    }
    void windowPlacementWrittenOnlyWhenChanged() {
        QFETCH(bool, moved);
        QFETCH(bool, savedBeforeTheEdit);
        QFETCH(bool, saved);
        QFETCH(QString, left);
        GuiFixture fixture;
        const QString client = fixture.filePath(ClientSettings::kFileName);
        QSize size;
        {
            // A first window writes the starting values, LEFT 30 and TOP 40, which the second one
            // then reads as its base.
            CWharfkeepDlg first;
            size = first.size();
            first.move(30, 40);
            QVERIFY(first.saveWindowPlacement());
        }
        CWharfkeepDlg dialog;
        QCOMPARE(dialog.pos(), QPoint(30, 40));
        QCOMPARE(dialog.size(), size);
        if (moved)
            dialog.move(60, 80);
        if (savedBeforeTheEdit)
            QVERIFY(dialog.saveWindowPlacement());
        const bool edited = left != "60";
        if (edited)
            QVERIFY(ProfileFile::writeString(client, "WINDOW", "LEFT", left));
        QCOMPARE(dialog.saveWindowPlacement(), saved);
        QCOMPARE(ProfileFile::readString(client, "WINDOW", "LEFT", {}), left);
        // A refused save writes none of the four values.
        QCOMPARE(ProfileFile::readInt(client, "WINDOW", "TOP", -1), moved && saved ? 80 : 40);
        QCOMPARE(ProfileFile::readInt(client, "WINDOW", "WIDTH", -1), size.width());
        QCOMPARE(ProfileFile::readInt(client, "WINDOW", "HEIGHT", -1), size.height());
    }

    void aboutBox() {
        QCOMPARE(CAboutDlg::getProductVersionText(), QStringLiteral("Ver.:1.1.3.125"));
        // Worked out once: the same text object on every call.
        QCOMPARE(&CAboutDlg::getProductVersionText(), &CAboutDlg::getProductVersionText());
        CAboutDlg about;
        QCOMPARE(about.windowTitle(), QStringLiteral("Skerrylink Server Agent"));
        QCOMPARE(about.versionLabel()->text(),
                 QStringLiteral("Skerrylink Server Agent Ver.:1.1.3.125 "));
    }

    void versionLineReplacesSeparators() {
        // A comma becomes "-" and a semicolon becomes "."; blanks stay. "1, 1; 3,125" thus gives
        // "1- 1. 3-125".
        QCOMPARE(CAboutDlg::versionLine(QStringLiteral("Ver.:1, 1; 3,125")),
                 QStringLiteral("Skerrylink Server Agent Ver.:1- 1. 3-125 "));
        // With no version the two blanks around it remain, so the line ends in two.
        QCOMPARE(CAboutDlg::versionLine(QString()), QStringLiteral("Skerrylink Server Agent  "));
    }

    void homePageOnlyOverTheWeb_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("openable");
        QTest::newRow("default") << QString::fromLatin1(HomePage::kDefaultAddress) << true;
        QTest::newRow("http") << "http://example.com/x" << true;
        // QUrl turns the scheme into lower case while parsing, so the spelling in the setting
        // makes no difference.
        QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // A bare path has no scheme at all and must be refused like a wrong one.
        QTest::newRow("program") << "/usr/bin/xterm" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        // The scheme is right here, so this row shows that a host is required as well.
        QTest::newRow("no host") << "http://" << false;
        QTest::newRow("empty") << QString() << false;
    }
    void homePageOnlyOverTheWeb() {
        // Strict mode makes QUrl reject a malformed address instead of repairing it, so the check
        // gets the address as it was typed.
        QFETCH(QString, address);
        QFETCH(bool, openable);
        QCOMPARE(HomePage::isOpenable(QUrl(address, QUrl::StrictMode)), openable);
    }

    void homePageAddressIsASetting() {
        GuiFixture fixture({{ClientSettings::kFileName,
                             QByteArray("[SYSTEM]\nHOMEPAGE=https://example.org/a\n")}});
        QCOMPARE(HomePage::address(), QUrl(QStringLiteral("https://example.org/a")));
    }
};

// Creates the application object that the widgets need and runs the tests. The class with Q_OBJECT
// is defined in this source file, so its generated moc code has to be included after it.
QTEST_MAIN(TestWharfkeepDlg)
#include "tst_wharfkeepdlg.moc"
