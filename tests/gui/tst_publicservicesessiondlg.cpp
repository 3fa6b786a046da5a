// Tests of the session list panel: rows rebuilt from the manager's live sessions, their state
// labels, and the selection mark across rebuilds.
#include "GuiFixture.h"

#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPublicServiceSessionDlg.h"

#include <QTcpServer>
#include <QTest>

namespace {
CPublicServiceManager* manager() {
    return CPublicServiceManager::getInstance();
}

QStringList rowTexts(const CMFCListCtrlEx* list, int row) {
    QStringList texts;
    for (int column = 0; column < list->columnCount(); ++column)
        texts << (list->item(row, column) ? list->item(row, column)->text() : QString());
    return texts;
}

CenterHost loopbackCenter() {
    return CenterHost{QStringLiteral("127.0.0.1"), SocketAddress::loopbackV4(1)};
}

QByteArray oneService() {
    return "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n";
}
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
        QTest::newRow("7") << 7 << QStringLiteral("未定義");
        QTest::newRow("-1") << -1 << QStringLiteral("未定義");
    }
    void stateLabels() {
        QFETCH(int, status);
        QFETCH(QString, label);
        QCOMPARE(CConnectPair::statusLabel(status), label);
    }

    void headingsAndEmptyStart() {
        GuiFixture fixture;
        CPublicServiceSessionDlg panel;
        CMFCListCtrlEx* list = panel.sessionList();
        QStringList headings;
        for (int column = 0; column < list->columnCount(); ++column)
            headings << list->horizontalHeaderItem(column)->text();
        QCOMPARE(headings,
                 (QStringList{"Service Name", "Port", "SessionID", "status", "reqNode", ""}));
        QCOMPARE(list->rowCount(), 0);
    }

    void liveSessionIsShownAndFollowsItsState() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, oneService()}});
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        CPublicServiceSessionDlg panel;
        manager()->openSession(7, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                               QStringLiteral("node-B"));
        QCOMPARE(panel.sessionList()->rowCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(rowTexts(panel.sessionList(), 0),
                                  (QStringList{"web", "8080", "7", "B-Side Wait", "node-B", ""}),
                                  5000);
    }

    void sessionThatFailsAtOnceLeavesNoRow() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, oneService()}});
        CPublicServiceSessionDlg panel;
        // Port 0 is no relay port: the Center leg fails inside openSession.
        manager()->openSession(8, QStringLiteral("web"), loopbackCenter(), 0,
                               QStringLiteral("node-B"));
        QCOMPARE(manager()->getSessionCount(), 0);
        QCOMPARE(panel.sessionList()->rowCount(), 0);
    }

    void markIsCarriedByRowIndex() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, oneService()}});
        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        CPublicServiceSessionDlg panel;
        CMFCListCtrlEx* list = panel.sessionList();
        // Nothing to mark in an empty list, whatever was remembered.
        list->setSelectionMark(0);
        panel.refreshList();
        QCOMPARE(list->selectionMark(), -1);
        QVERIFY(list->selectedRows().isEmpty());

        for (int id = 1; id <= 2; ++id)
            manager()->openSession(id, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                                   QStringLiteral("node-B"));
        QCOMPARE(list->rowCount(), 2);
        list->setSelectionMark(1);
        manager()->openSession(3, QStringLiteral("web"), loopbackCenter(), relay.serverPort(),
                               QStringLiteral("node-C"));
        QCOMPARE(list->rowCount(), 3);
        QCOMPARE(list->selectionMark(), 1);
        QCOMPARE(list->selectedRows(), QList<int>{1});
        QCOMPARE(list->item(1, 2)->text(), QStringLiteral("2"));
    }
};

QTEST_MAIN(TestPublicServiceSessionDlg)
#include "tst_publicservicesessiondlg.moc"
