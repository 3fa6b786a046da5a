// Tests of the session list panel: rows that follow the manager's live sessions one row at a
// time, their state labels, the bytes and age of a session that relays, bursts of changes
// merged into a few updates, the highlight across other sessions' changes, and the once-a-second
// tick that runs only while the panel is visible.
#include "GuiFixture.h"

#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "support/LoopbackListener.h"
#include "support/TestNet.h"
#include "ui/CControlDlg.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPublicServiceSessionDlg.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/CoalescedRefresh.h"
#include "ui/TrafficGraph.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
// Both sides of each test meet at this one instance: the test opens and closes sessions here, and
// the panel, which is constructed without being handed a manager, has to show them.
CPublicServiceManager* manager() {
    return CPublicServiceManager::getInstance();
}

// The default of five covers columns 0 to 4, Service Name to reqNode, and stops short of the byte
// and time columns, whose texts change while a session relays.
QStringList rowTexts(const CMFCListCtrlEx* list, int row, int columns = 5) {
    QStringList texts;
    for (int column = 0; column < columns; ++column)
        texts << list->text(row, column);
    return texts;
}

// Column 2 is SessionID. The IDs come back in row order, so a comparison with an expected list
// checks the order of the rows as well as their number.
QStringList sessionIds(const CMFCListCtrlEx* list) {
    QStringList ids;
    for (int row = 0; row < list->rowCount(); ++row)
        ids << list->text(row, 2);
    return ids;
}

// The tests pass the port of their own listener to openSession as a separate argument, so the 1 in
// this address is not the port they listen on.
CenterHost loopbackCenter() {
    return CenterHost{QStringLiteral("127.0.0.1"), SocketAddress::loopbackV4(1)};
}

// Settings text with a single service. Its name, web, is the one the tests pass to openSession,
// and the port is what the row shows in its Port column, 8080 in most of the tests.
QByteArray serviceOn(quint16 port) {
    return "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=" + QByteArray::number(port) +
           "\n";
}

// The three columns are counted from the panel's own constant and rely on Received, Sent and Time
// standing side by side in that order, which headingsAndEmptyStart checks.
constexpr int kReceived = CPublicServiceSessionDlg::kFirstLiveColumn;
constexpr int kSent = kReceived + 1;
constexpr int kTime = kReceived + 2;
} // namespace

class TestPublicServiceSessionDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stateLabels_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("0") << 0 << QStringLiteral("初期化");
        QTest::newRow("1") << 1 << QStringLiteral("A-Side Wait");
        QTest::newRow("2") << 2 << QStringLiteral("A-Side Wait Connect");
        QTest::newRow("3") << 3 << QStringLiteral("B-Side Wait");
        QTest::newRow("4") << 4 << QStringLiteral("B-Side Wait Connect");
        QTest::newRow("5") << 5 << QStringLiteral("Wait Start");
        QTest::newRow("6") << 6 << QStringLiteral("接続");
        // 7 and -1 lie just outside the known range of 0 to 6, one on each side, and both must
        // give the label for an undefined state.
        QTest::newRow("7") << 7 << QStringLiteral("未定義");
        QTest::newRow("-1") << -1 << QStringLiteral("未定義");
    }
    void stateLabels() {
        QFETCH(int, status);
        QFETCH(QString, label);
        QCOMPARE(CConnectPair::statusLabel(status), label);
    }

    // One table feeds two formatters: isBytes selects bytesText for a byte count or durationText
    // for a time in milliseconds.
    void cellTexts_data() {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<bool>("isBytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0 B") << qint64(0) << true << "0 B";
        QTest::newRow("1023 B") << qint64(1023) << true << "1023 B";
        QTest::newRow("1 KiB") << qint64(1024) << true << "1.0 KiB";
        // 3 << 19 is 1,572,864, which is 1.5 times 1,048,576.
        QTest::newRow("1.5 MiB") << qint64(3 << 19) << true << "1.5 MiB";
        // The 5 is widened before the shift because 5 << 30 is 5,368,709,120, more than a 32-bit
        // int can hold.
        QTest::newRow("5 GiB") << (qint64(5) << 30) << true << "5.0 GiB";
        // Part seconds are cut off, not rounded: 999 ms is still 0:00.
        QTest::newRow("under a second") << qint64(999) << false << "0:00";
        QTest::newRow("7 s") << qint64(7000) << false << "0:07";
        QTest::newRow("12 min 34 s") << qint64(754000) << false << "12:34";
        // 3723 s is 3600 + 120 + 3. From one hour on, the minutes are padded to two digits, while
        // below an hour the leading figure is not, as in 0:07.
        QTest::newRow("1 h 2 min 3 s") << qint64(3723000) << false << "1:02:03";
    }
    void cellTexts() {
        QFETCH(qint64, value);
        QFETCH(bool, isBytes);
        QFETCH(QString, text);
        QCOMPARE(isBytes ? CPublicServiceSessionDlg::bytesText(quint64(value))
                         : CPublicServiceSessionDlg::durationText(value),
                 text);
    }

    // The description's headings first, as they were; the new columns after them.
    void headingsAndEmptyStart() {
        // Locals are destroyed in reverse order, so declaring the fixture first keeps it alive
        // until the panel is gone. The other tests with a panel keep this order too.
        GuiFixture fixture;
        CPublicServiceSessionDlg panel;
        CMFCListCtrlEx* list = panel.sessionList();
        QStringList headings;
        for (int column = 0; column < list->columnCount(); ++column)
            headings << list->heading(column);
        // This order fixes the column numbers used in the other tests: SessionID at 2, status at
        // 3, Received at 5. The ninth column has an empty heading.
        QCOMPARE(headings, (QStringList{"Service Name", "Port", "SessionID", "status", "reqNode",
                                        "Received", "Sent", "Time", ""}));
        QCOMPARE(list->rowCount(), 0);
    }

    void liveSessionIsShownAndFollowsItsState() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, serviceOn(8080)}});
        // The test sends nothing from the relay's end. A listener that accepts the connection is
        // enough to bring the session to B-Side Wait.
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        CPublicServiceSessionDlg panel;
        manager()->openSession(7, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                               QStringLiteral("node-B"));
        // The row may appear before the connection to the relay is up, so its arrival and its
        // final state are awaited separately. Both waits run the event loop, which the connection
        // and the list's update need.
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->rowCount(), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rowTexts(panel.sessionList(), 0),
                                  (QStringList{"web", "8080", "7", "B-Side Wait", "node-B"}), 5000);
        QCOMPARE(panel.sessionList()->text(0, kReceived), QStringLiteral("0 B"));
        QCOMPARE(panel.sessionList()->text(0, kTime), QStringLiteral("0:00"));
    }

    // Opened and failed before the list caught up: one merged update, and no row ever came.
    void sessionThatFailsAtOnceLeavesNoRow() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, serviceOn(8080)}});
        CPublicServiceSessionDlg panel;
        // Uses up any update still outstanding from construction, so that the spies made next
        // count only what openSession causes.
        panel.updates()->flushPending();
        QSignalSpy inserted(panel.sessionList()->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy refreshed(panel.updates(), &CoalescedRefresh::refreshed);
        // Port 0 is no relay port: the Center leg fails inside openSession.
        manager()->openSession(8, QStringLiteral("web"), loopbackCenter(), 0,
                               QStringLiteral("node-B"));
        // Checked before the event loop runs again: the manager has already dropped the session,
        // while the list's update is still to come.
        QCOMPARE(manager()->getSessionCount(), 0);
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(panel.sessionList()->rowCount(), 0);
        // An empty list alone would also fit a row that was inserted and then removed. The spy
        // rules that out.
        QCOMPARE(inserted.size(), 0);
    }

    // A session that relays: bytes each way and its age appear and grow once a second while
    // the panel is shown, and the graph gets the node's traffic.
    void bytesAndAgeOfARelayingSession() {
        // The service has to listen before the fixture is made, because the settings text contains
        // the port the system picked for it.
        QTcpServer service;
        QVERIFY(service.listen(QHostAddress::LocalHost, 0));
        GuiFixture fixture({{CPublicServiceManager::kFileName, serviceOn(service.serverPort())}});
        LoopbackListener relay;
        CPublicServiceSessionDlg panel;
        // The panel is shown before any traffic flows because the byte and time cells depend on
        // the tick, which does not run for a hidden panel.
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QVERIFY(panel.tickRunning());
        manager()->openSession(5, QStringLiteral("web"), loopbackCenter(), relay.port(),
                               QStringLiteral("node-B"));
        // The relay's end of the session's connection. Through it the test plays the Center: what
        // it writes must come out at the service, and the other way round.
        QTcpSocket* center = relay.next();
        QVERIFY(center);
        // connectSessionBSide must wait until the session is ready for its local leg. Note the two
        // kinds of number: sessionInfo takes a position, 0 for the only session, and
        // connectSessionBSide takes the session ID, 5.
        QTRY_COMPARE_WITH_TIMEOUT(manager()->sessionInfo(0).status,
                                  int(CConnectPair::WaitingForLocal), 5000);
        manager()->connectSessionBSide(5);
        QVERIFY(service.waitForNewConnection(5000));
        // The session opened this connection to the published port, so this socket is the
        // service's end of the local leg.
        QTcpSocket* local = service.nextPendingConnection();
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->text(0, 3), QStringLiteral("接続"), 5000);

        center->write(QByteArray(3000, 'q'));
        QCOMPARE(TestNet::readExactly(*local, 3000).size(), 3000);
        local->write("answer");
        QCOMPARE(TestNet::readExactly(*center, 6), QByteArray("answer"));
        // Received counts bytes from the Center towards the service: 3000 / 1024 is 2.93, shown as
        // 2.9 KiB. The six bytes of the answer go the other way and count as Sent.
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->text(0, kReceived),
                                  QStringLiteral("2.9 KiB"), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->text(0, kSent), QStringLiteral("6 B"), 5000);
        // No bytes move during this wait, so it is time passing, not traffic or a change of state,
        // that brings the cell to 0:02.
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->text(0, kTime), QStringLiteral("0:02"),
                                  5000);
        center->write(QByteArray(2000, 'r'));
        QCOMPARE(TestNet::readExactly(*local, 2000).size(), 2000);
        // The counter adds up over the session: 3000 + 2000 = 5000 bytes, and 5000 / 1024 is 4.88,
        // shown as 4.9 KiB.
        QTRY_COMPARE_WITH_TIMEOUT(panel.sessionList()->text(0, kReceived),
                                  QStringLiteral("4.9 KiB"), 5000);
        // The graph has had a second with the traffic in it.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.trafficGraph()->samples().empty() &&
                                     *std::max_element(panel.trafficGraph()->samples().begin(),
                                                       panel.trafficGraph()->samples().end()) > 0,
                                 5000);
        // The total covers both directions: 3000 + 2000 bytes received and 6 sent.
        QCOMPARE(manager()->trafficTotal(), quint64(5006));
    }

    // N sessions opened in one go are one or two updates of the list, not N; so is their end.
    void burstIsMerged_data() {
        QTest::addColumn<int>("sessions");
        QTest::newRow("1") << 1;
        QTest::newRow("40") << 40;
        QTest::newRow("300") << 300;
    }
    void burstIsMerged() {
        QFETCH(int, sessions);
        GuiFixture fixture({{CPublicServiceManager::kFileName, serviceOn(8080)}});
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        // Nothing takes the connections from this server, so they all stay pending. Qt's default
        // limit is 30, which the rows with 40 and 300 sessions would exceed.
        relay.setMaxPendingConnections(sessions + 1);
        CPublicServiceSessionDlg panel;
        panel.updates()->flushPending();
        QSignalSpy refreshed(panel.updates(), &CoalescedRefresh::refreshed);
        QSignalSpy inserted(panel.sessionList()->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy resets(panel.sessionList()->model(), &QAbstractItemModel::modelReset);
        // Started before the first openSession so that the limit below covers the whole burst. If
        // 250 ms have passed, 250 / 100 + 2 = 4 updates are allowed, however many sessions there
        // are.
        QElapsedTimer clock;
        clock.start();
        QStringList expected;
        for (int id = 1; id <= sessions; ++id) {
            manager()->openSession(id, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                                   QStringLiteral("node-B"));
            expected << QString::number(id);
        }
        QTRY_COMPARE_WITH_TIMEOUT(sessionIds(panel.sessionList()), expected, 5000);
        // Every leg connects: a change of each session, merged too.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.updates()->pending() &&
                                     panel.sessionList()->text(sessions - 1, 3) ==
                                         QStringLiteral("B-Side Wait"),
                                 10000);
        // At most one update per 100 ms, plus the one at the start.
        QVERIFY2(
            refreshed.size() <= clock.elapsed() / CoalescedRefresh::kIntervalMs + 2,
            qPrintable(
                QStringLiteral("%1 updates in %2 ms").arg(refreshed.size()).arg(clock.elapsed())));
        // One rowsInserted signal can cover a run of rows, so an update that brings many sessions
        // must not announce them one at a time.
        QVERIFY(inserted.size() <= refreshed.size());
        // A model reset makes a Qt view drop its selection, so rows have to come in by insertion
        // even in a large burst.
        QCOMPARE(resets.size(), 0);

        refreshed.clear();
        clock.restart();
        manager()->closeUnconnectedSessions();
        QVERIFY(refreshed.wait(5000));
        // The count can be exact here, unlike in the opening phase, where connections complete
        // over time: a single call ends all the sessions, and one update must cover them.
        QCOMPARE(refreshed.size(), 1);
        QCOMPARE(panel.sessionList()->rowCount(), 0);
    }

    // Sessions before and after the highlighted one end or start: the highlight stays on its
    // session, the rows around it come and go one by one, and nothing resets the model.
    void highlightStaysWithItsSession() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, serviceOn(8080)}});
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        CPublicServiceSessionDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        CMFCListCtrlEx* list = panel.sessionList();
        for (int id = 1; id <= 3; ++id)
            manager()->openSession(id, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                                   QStringLiteral("node-B"));
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 3, 5000);
        // The selection mark and the selected rows are separate state, so both are set, on row 1,
        // which holds session 2, and both are checked at the end.
        list->setSelectionMark(1);
        list->selectAndShow(1);
        // Clears the updates left from opening the three sessions before the spies start to count.
        panel.updates()->flushPending();
        QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
        QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);

        // Session 1 ends (no PublicLocalOpen will come for it: it is taken down as lost).
        CConnectPair* first = const_cast<CConnectPair*>(manager()->getSession(0));
        manager()->notifyOnClosePair(first, 1, LegSide::ASide);
        // Opened straight after session 1 ends, so that the list may meet both changes in one
        // update and still has to report one removal and one insertion.
        manager()->openSession(4, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                               QStringLiteral("node-C"));
        QTRY_COMPARE_WITH_TIMEOUT(sessionIds(list), (QStringList{"2", "3", "4"}), 5000);
        QCOMPARE(removed.size(), 1);
        // Argument 1 of rowsRemoved and rowsInserted is the first row affected. Session 1 leaves
        // row 0, sessions 2 and 3 move up to rows 0 and 1, and session 4 therefore arrives at row
        // 2.
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 2);
        QCOMPARE(resets.size(), 0);
        // Session 2 has moved from row 1 to row 0, and the mark and the selection have to move
        // with it. A highlight tied to the row number would now be on session 3.
        QCOMPARE(list->selectionMark(), 0);
        QCOMPARE(list->selectedRows(), QList<int>{0});
        QCOMPARE(list->text(0, 2), QStringLiteral("2"));
    }

    // The tick runs while the panel can be seen, in the main window too, and stops with it.
    void tickRunsOnlyWhileVisible_data() {
        QTest::addColumn<bool>("inMainWindow");
        QTest::addColumn<bool>("minimise"); // out of sight by minimising instead of hiding
        QTest::newRow("panel hidden") << false << false;
        QTest::newRow("main window hidden") << true << false;
        QTest::newRow("main window minimised") << true << true;
    }
    void tickRunsOnlyWhileVisible() {
        QFETCH(bool, inMainWindow);
        QFETCH(bool, minimise);
        GuiFixture fixture;
        std::unique_ptr<CWharfkeepDlg> window;
        std::unique_ptr<CPublicServiceSessionDlg> own;
        QWidget* top = nullptr;
        CPublicServiceSessionDlg* panel = nullptr;
        // Only one of the two owners is filled. top is the window to show and hide, and panel is
        // where the tick is observed; for a panel on its own they are the same widget.
        if (inMainWindow) {
            window = std::make_unique<CWharfkeepDlg>();
            top = window.get();
            panel = window->container()->sessionPanel();
        } else {
            own = std::make_unique<CPublicServiceSessionDlg>();
            top = panel = own.get();
        }
        QVERIFY(!panel->tickRunning());
        top->show();
        QVERIFY(QTest::qWaitForWindowExposed(top));
        QVERIFY(panel->tickRunning());
        if (minimise) {
            top->showMinimized();
        } else {
            top->hide();
            // Checked only after hiding, because Qt still reports a minimised window as visible.
            // The tick therefore cannot go by isVisible() alone.
            QVERIFY(!panel->isVisible());
        }
        // There is no wait before this check: the tick must have stopped by the time hide() or
        // showMinimized() returns.
        QVERIFY(!panel->tickRunning());
        if (minimise)
            top->showNormal();
        else
            top->show();
        QVERIFY(panel->tickRunning());
        // The main window is taken down explicitly before its unique_ptr deletes it, and while the
        // fixture still exists. The panel on its own has no such step.
        if (window)
            window->destroyWindow();
    }
};

// The Q_OBJECT class is defined in this .cpp file, so its moc output has to be included after the
// class.
QTEST_MAIN(TestPublicServiceSessionDlg)
#include "tst_publicservicesessiondlg.moc"
