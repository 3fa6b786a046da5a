// Tests of the published service list panel and its entry dialog: every refusal and its order,
// add / change / delete through the manager, and the selection mark.
#include "GuiFixture.h"

#include "publicservice/CPublicServiceManager.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPortSpinBox.h"
#include "ui/CPublicServiceDlg.h"
#include "ui/CPublicServiceEntryDlg.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {
const QString kEmptyName = QStringLiteral("公開するサービス名が設定されていません.");
const QString kLongName = QStringLiteral("公開するサービス名は３１文字以内で設定してください.");
const QString kBadPort = QStringLiteral("ポート番号の範囲は不正です。");
const QString kDupName =
    QStringLiteral("設定したサービス名は既に登録済です.別の名前で登録してください.");
const QString kDupPort = QStringLiteral("設定したポート番号はすでに登録済です.");
const QString kDupChange = QStringLiteral("変更したデータが他のデータと重複しています.");
const QString kSelect = QStringLiteral("削除したいサービスを選択してください.");
const QString kConfirm = QStringLiteral("選択したサービスを削除しますか？");

CPublicServiceManager* manager() {
    return CPublicServiceManager::getInstance();
}

// Types into the dialog's controls as a user would, then presses `button`.
void typeEntry(CPublicServiceEntryDlg* dialog, const QString& name, const QString& port) {
    dialog->serviceNameEdit()->setText(name);
    dialog->portSpin()->clear();
    QTest::keyClicks(dialog->portSpin(), port);
}

ModalDriver::Action enter(const QString& name, int port) {
    return [name, port](QDialog* d) {
        auto* dialog = qobject_cast<CPublicServiceEntryDlg*>(d);
        QVERIFY(dialog);
        typeEntry(dialog, name, QString::number(port));
        dialog->okButton()->click();
    };
}

ModalDriver::Action cancelAfter(std::function<void(CPublicServiceEntryDlg*)> check) {
    return [check](QDialog* d) {
        auto* dialog = qobject_cast<CPublicServiceEntryDlg*>(d);
        QVERIFY(dialog);
        check(dialog);
        dialog->cancelButton()->click();
    };
}

QStringList rowTexts(const CMFCListCtrlEx* list, int row) {
    QStringList texts;
    for (int column = 0; column < list->columnCount(); ++column)
        texts << (list->item(row, column) ? list->item(row, column)->text() : QString());
    return texts;
}

QByteArray threeServices() {
    return "[SYSTEM]\nCOUNT=3\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n"
           "[SERVICE1]\nSERVICENAME=ssh\nPORT=22\n[SERVICE2]\nSERVICENAME=db\nPORT=5432\n";
}

void clickRow(CMFCListCtrlEx* list, int row, Qt::KeyboardModifiers modifiers = {}) {
    const QRect cell = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
}
} // namespace

class TestPublicServiceDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void entryChecks_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message"); // empty: accepted
        const QString n31(31, QLatin1Char('a'));
        QTest::newRow("empty name") << QString() << "80" << kEmptyName;
        QTest::newRow("empty name before bad port") << QString() << "0" << kEmptyName;
        QTest::newRow("31 characters") << n31 << "80" << QString();
        QTest::newRow("32 characters before bad port") << n31 + "b"
                                                       << "0" << kLongName;
        QTest::newRow("31 Japanese characters") << QString(31, QChar(0x3042)) << "80" << QString();
        QTest::newRow("32 Japanese characters") << QString(32, QChar(0x3042)) << "80" << kLongName;
        QTest::newRow("port 0") << "svc"
                                << "0" << kBadPort;
        QTest::newRow("port 1") << "svc"
                                << "1" << QString();
        QTest::newRow("port 65535") << "svc"
                                    << "65535" << QString();
        QTest::newRow("port 65536") << "svc"
                                    << "65536" << kBadPort;
        QTest::newRow("port 70000") << "svc"
                                    << "70000" << kBadPort;
    }
    void entryChecks() {
        QFETCH(QString, name);
        QFETCH(QString, port);
        QFETCH(QString, message);
        GuiFixture fixture;
        CPublicServiceEntryDlg dialog;
        typeEntry(&dialog, name, port);
        dialog.okButton()->click();
        if (message.isEmpty()) {
            QVERIFY(fixture.messages.isEmpty());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(dialog.serviceName, name);
            QCOMPARE(dialog.port, port.toInt());
        } else {
            QCOMPARE(fixture.messages, QStringList{message});
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
    }

    void spinStartsEmptyAndArrowsKeepToRange() {
        GuiFixture fixture;
        CPublicServiceEntryDlg dialog;
        dialog.port = 0; // the Add dialog: an empty field for the user to type a port into
        ModalDriver driver;
        driver.then([](QDialog* d) {
            auto* entry = static_cast<CPublicServiceEntryDlg*>(d);
            QCOMPARE(entry->portSpin()->text().trimmed(), QString());
            entry->portSpin()->stepDown();
            QCOMPARE(entry->portSpin()->text().trimmed(), QString());
            entry->portSpin()->stepUp(); // the first step up gives the lowest port
            QCOMPARE(entry->portSpin()->value(), 1);
            entry->portSpin()->stepDown();
            QCOMPARE(entry->portSpin()->value(), 1);
            entry->portSpin()->setValue(65535);
            entry->portSpin()->stepUp();
            QCOMPARE(entry->portSpin()->value(), 65535);
            entry->reject();
        });
        dialog.exec();
        QVERIFY(driver.done());
    }

    void addAppendsAndShows() {
        GuiFixture fixture;
        CPublicServiceDlg panel;
        ModalDriver driver;
        driver.then(enter(QStringLiteral("web"), 8080));
        panel.addButton()->click();
        QVERIFY(driver.done());
        QVERIFY(fixture.messages.isEmpty());
        QCOMPARE(manager()->getServiceCount(), 1);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("web"));
        QCOMPARE(manager()->getService(0).port, 8080);
        QCOMPARE(rowTexts(panel.serviceList(), 0), (QStringList{"web", "8080", ""}));
    }

    void addDuplicateNameComesBeforePortAndReopensWithInput() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        ModalDriver driver;
        driver.then(enter(QStringLiteral("ssh"), 8080)); // name and port both taken
        driver.then(cancelAfter([](CPublicServiceEntryDlg* dialog) {
            QCOMPARE(dialog->serviceNameEdit()->text(), QStringLiteral("ssh"));
            QCOMPARE(dialog->portSpin()->value(), 8080);
        }));
        panel.addButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(fixture.messages, QStringList{kDupName});
        QCOMPARE(manager()->getServiceCount(), 3);
        QCOMPARE(panel.serviceList()->rowCount(), 3);
    }

    void addDuplicatePortThenAnotherPort() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        ModalDriver driver;
        driver.then(enter(QStringLiteral("Web"), 22)); // differs from "web" in case only
        driver.then(enter(QStringLiteral("Web"), 8081));
        panel.addButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(fixture.messages, QStringList{kDupPort});
        QCOMPARE(manager()->getServiceCount(), 4);
        QCOMPARE(manager()->getService(3).serviceName, QStringLiteral("Web"));
        QCOMPARE(rowTexts(panel.serviceList(), 3), (QStringList{"Web", "8081", ""}));
    }

    void changeNeedsAMark() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        ModalDriver driver;
        panel.changeButton()->click();
        panel.deleteButton()->click();
        QCOMPARE(driver.shown(), 0);
        QCOMPARE(fixture.messages, (QStringList{kSelect, kSelect}));
        QCOMPARE(manager()->getServiceCount(), 3);
    }

    void changeToOwnValuesPassesAndDuplicateIsRefused() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        clickRow(panel.serviceList(), 1);
        QCOMPARE(panel.serviceList()->selectionMark(), 1);

        ModalDriver driver;
        driver.then(cancelAfter([](CPublicServiceEntryDlg* dialog) {
            QCOMPARE(dialog->serviceNameEdit()->text(), QStringLiteral("ssh"));
            QCOMPARE(dialog->portSpin()->value(), 22);
        }));
        panel.changeButton()->click();

        driver.then(enter(QStringLiteral("ssh"), 22)); // unchanged: not a duplicate of itself
        panel.changeButton()->click();
        QVERIFY(fixture.messages.isEmpty());

        driver.then(enter(QStringLiteral("db"), 2222));   // name of another entry
        driver.then(enter(QStringLiteral("ssh2"), 5432)); // port of another entry
        driver.then(enter(QStringLiteral("ssh2"), 2222));
        panel.changeButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(fixture.messages, (QStringList{kDupChange, kDupChange}));
        QCOMPARE(manager()->getService(1).serviceName, QStringLiteral("ssh2"));
        QCOMPARE(manager()->getService(1).port, 2222);
        QCOMPARE(rowTexts(panel.serviceList(), 1), (QStringList{"ssh2", "2222", ""}));
        // The rebuilt list keeps the mark and the highlight on the same row.
        QCOMPARE(panel.serviceList()->selectionMark(), 1);
        QCOMPARE(panel.serviceList()->selectedRows(), QList<int>{1});
    }

    void deleteOnlyOnYes() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        clickRow(panel.serviceList(), 0);
        fixture.answers.enqueue(MessageBox::IdNo);
        panel.deleteButton()->click();
        fixture.answers.enqueue(MessageBox::IdCancel); // closed without a choice
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), 3);
        fixture.answers.enqueue(MessageBox::IdYes);
        panel.deleteButton()->click();
        QCOMPARE(fixture.messages, (QStringList{kConfirm, kConfirm, kConfirm}));
        QCOMPARE(manager()->getServiceCount(), 2);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("ssh"));
        QCOMPARE(rowTexts(panel.serviceList(), 0), (QStringList{"ssh", "22", ""}));
    }

    void markBeyondLastRowAfterDeletingIt() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        clickRow(panel.serviceList(), 2);
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), 2);
        // The mark stays on row 2, which no longer exists; nothing is highlighted.
        QCOMPARE(panel.serviceList()->selectionMark(), 2);
        QVERIFY(panel.serviceList()->selectedRows().isEmpty());

        panel.deleteButton()->click(); // asks, then changes nothing
        QCOMPARE(fixture.messages, (QStringList{kConfirm, kConfirm}));
        QCOMPARE(manager()->getServiceCount(), 2);

        ModalDriver driver; // Change opens an empty dialog, and its OK changes nothing
        driver.then([](QDialog* d) {
            auto* dialog = static_cast<CPublicServiceEntryDlg*>(d);
            QCOMPARE(dialog->serviceNameEdit()->text(), QString());
            typeEntry(dialog, QStringLiteral("new"), QStringLiteral("1000"));
            dialog->okButton()->click();
        });
        panel.changeButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(manager()->getServiceCount(), 2);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("web"));
        QCOMPARE(manager()->getService(1).serviceName, QStringLiteral("ssh"));
    }

    void deletingTheOnlyRowClearsTheMark() {
        GuiFixture fixture(
            {{CPublicServiceManager::kFileName,
              QByteArray("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=80\n")}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        clickRow(panel.serviceList(), 0);
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), 0);
        QCOMPARE(panel.serviceList()->selectionMark(), -1);
        panel.deleteButton()->click();
        QCOMPARE(fixture.messages, (QStringList{kConfirm, kSelect}));
    }

    void severalSelectedRowsActOnTheMarkOnly() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        CMFCListCtrlEx* list = panel.serviceList();
        clickRow(list, 1);
        clickRow(list, 2, Qt::ShiftModifier);   // extends; the anchor stays on row 1
        clickRow(list, 0, Qt::ControlModifier); // adds row 0 and moves the anchor there
        QCOMPARE(list->selectedRows(), (QList<int>{0, 1, 2}));
        QCOMPARE(list->selectionMark(), 0);
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), 2);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("ssh"));
        QCOMPARE(manager()->getService(1).serviceName, QStringLiteral("db"));
    }
};

QTEST_MAIN(TestPublicServiceDlg)
#include "tst_publicservicedlg.moc"
