// Tests of the published service list panel and its entry dialog: every refusal and its order,
// add / change / delete through the manager, and the selection mark.
#include "GuiFixture.h"

#include "publicservice/CPublicServiceManager.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPortSpinBox.h"
#include "ui/CPublicServiceDlg.h"
#include "ui/CPublicServiceEntryDlg.h"
#include "ui/CoalescedRefresh.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {
// These texts are compared whole with what the message box was given. The punctuation is part of
// that: some end with a half-width full stop, others with a full-width mark, and the length limit
// is written in full-width digits.
const QString kEmptyName = QStringLiteral("公開するサービス名が設定されていません.");
const QString kLongName = QStringLiteral("公開するサービス名は３１文字以内で設定してください.");
const QString kBadPort = QStringLiteral("ポート番号の範囲は不正です。");
const QString kDupName =
    QStringLiteral("設定したサービス名は既に登録済です.別の名前で登録してください.");
const QString kDupPort = QStringLiteral("設定したポート番号はすでに登録済です.");
// A change has this one message for a taken name and a taken port alike, while adding has a
// separate message for each.
const QString kDupChange = QStringLiteral("変更したデータが他のデータと重複しています.");
const QString kConfirm = QStringLiteral("選択したサービスを削除しますか？");

CPublicServiceManager* manager() {
    return CPublicServiceManager::getInstance();
}

// Types into the dialog's controls as a user would, then presses `button`.
void typeEntry(CPublicServiceEntryDlg* dialog, const QString& name, const QString& port) {
    // The port is typed key by key because the entry tests also need text outside the valid range,
    // such as "0" or "70000". The field is cleared first, or the digits would join the port
    // already shown. Pressing OK or Cancel is left to the caller.
    dialog->serviceNameEdit()->setText(name);
    dialog->portSpin()->clear();
    QTest::keyClicks(dialog->portSpin(), port);
}

// The values are captured by copy because the action runs later, once the dialog is open. If
// another kind of dialog turns up, the cast gives null and QVERIFY leaves the lambda before
// anything is clicked.
ModalDriver::Action enter(const QString& name, int port) {
    return [name, port](QDialog* d) {
        auto* dialog = qobject_cast<CPublicServiceEntryDlg*>(d);
        QVERIFY(dialog);
        typeEntry(dialog, name, QString::number(port));
        dialog->okButton()->click();
    };
}

// Used to look at what a dialog opens with and then leave without a change. A failed comparison in
// `check` returns from `check` only, so Cancel is still pressed and the dialog does not stay open.
ModalDriver::Action cancelAfter(std::function<void(CPublicServiceEntryDlg*)> check) {
    return [check](QDialog* d) {
        auto* dialog = qobject_cast<CPublicServiceEntryDlg*>(d);
        QVERIFY(dialog);
        check(dialog);
        dialog->cancelButton()->click();
    };
}

// The row as it reads once a merged update that waits has run.
QStringList rowTexts(const CPublicServiceDlg& panel, int row) {
    panel.updates()->flushPending();
    QStringList texts;
    for (int column = 0; column < panel.serviceList()->columnCount(); ++column)
        texts << panel.serviceList()->text(row, column);
    return texts;
}

// The tests rely on this order and these values: row 0 is web on 8080, row 1 is ssh on 22, row 2
// is db on 5432. COUNT has to agree with the number of SERVICE sections when an entry is added
// here.
QByteArray threeServices() {
    return "[SYSTEM]\nCOUNT=3\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n"
           "[SERVICE1]\nSERVICENAME=ssh\nPORT=22\n[SERVICE2]\nSERVICENAME=db\nPORT=5432\n";
}

// visualRect() is in viewport coordinates, so the click goes to the viewport and not to the list
// itself. The tests show the panel first, so that the rows have been laid out when they are
// clicked.
void clickRow(CMFCListCtrlEx* list, int row, Qt::KeyboardModifiers modifiers = {}) {
    const QRect cell = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, cell.center());
}
} // namespace

// Each test creates the fixture before the panel or dialog, so the messages, answers and service
// file are in place when the panel is built, and the fixture is destroyed after it. The tests then
// compare three views of the same action: the messages shown, the manager's services and the rows
// of the list.
class TestPublicServiceDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void entryChecks_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message"); // empty: accepted
        const QString n31(31, QLatin1Char('a'));
        QTest::newRow("empty name") << QString() << "80" << kEmptyName;
        // Both inputs are wrong, and one message is expected: the name is checked before the port.
        QTest::newRow("empty name before bad port") << QString() << "0" << kEmptyName;
        QTest::newRow("31 characters") << n31 << "80" << QString();
        QTest::newRow("32 characters before bad port") << n31 + "b"
                                                       << "0" << kLongName;
        // The limit counts characters, not bytes: 31 of these take 93 bytes in UTF-8 and still
        // pass, and one more is refused.
        QTest::newRow("31 Japanese characters") << QString(31, QChar(0x3042)) << "80" << QString();
        QTest::newRow("32 Japanese characters") << QString(32, QChar(0x3042)) << "80" << kLongName;
        QTest::newRow("port 0") << "svc"
                                << "0" << kBadPort;
        QTest::newRow("port 1") << "svc"
                                << "1" << QString();
        QTest::newRow("port 65535") << "svc"
                                    << "65535" << QString();
        // The first value above the highest port, 65535; port 0 above is its counterpart below the
        // lowest.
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
        // The dialog is never executed. Clicking OK runs its checks directly, and the outcome is
        // read from result() and the public fields.
        CPublicServiceEntryDlg dialog;
        typeEntry(&dialog, name, port);
        dialog.okButton()->click();
        if (message.isEmpty()) {
            QVERIFY(fixture.messages.isEmpty());
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            // On acceptance the input has been copied to the dialog's public fields, which is
            // where the caller picks it up.
            QCOMPARE(dialog.serviceName, name);
            QCOMPARE(dialog.port, port.toInt());
        } else {
            QCOMPARE(fixture.messages, QStringList{message});
            // Rejected is also the value a new QDialog starts with, so a refused entry shows as a
            // result that was never set to Accepted.
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
    }

    void spinStartsEmptyAndArrowsKeepToRange() {
        GuiFixture fixture;
        CPublicServiceEntryDlg dialog;
        dialog.port = 0; // the Add dialog: an empty field for the user to type a port into
        ModalDriver driver;
        // The action is queued before exec(), because exec() returns only once the dialog has
        // closed.
        driver.then([](QDialog* d) {
            auto* entry = static_cast<CPublicServiceEntryDlg*>(d);
            QCOMPARE(entry->portSpin()->text().trimmed(), QString());
            // Stepping down from the empty field must leave it empty and not put a number there.
            entry->portSpin()->stepDown();
            QCOMPARE(entry->portSpin()->text().trimmed(), QString());
            entry->portSpin()->stepUp(); // the first step up gives the lowest port
            QCOMPARE(entry->portSpin()->value(), 1);
            entry->portSpin()->stepDown();
            QCOMPARE(entry->portSpin()->value(), 1);
            // At the upper end a step stays at 65535; it neither passes the limit nor wraps round
            // to 1.
            entry->portSpin()->setValue(65535);
            entry->portSpin()->stepUp();
            QCOMPARE(entry->portSpin()->value(), 65535);
            // Closes the dialog, without which exec() below would not return.
            entry->reject();
        });
        dialog.exec();
        QVERIFY(driver.done());
    }

    void addAppendsAndShows() {
        GuiFixture fixture;
        CPublicServiceDlg panel;
        ModalDriver driver;
        // Queued before the click, since click() comes back only after the modal dialog has been
        // dealt with.
        driver.then(enter(QStringLiteral("web"), 8080));
        panel.addButton()->click();
        QVERIFY(driver.done());
        QVERIFY(fixture.messages.isEmpty());
        QCOMPARE(manager()->getServiceCount(), 1);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("web"));
        QCOMPARE(manager()->getService(0).port, 8080);
        // The third column holds no text, so its empty string belongs to each expected row.
        QCOMPARE(rowTexts(panel, 0), (QStringList{"web", "8080", ""}));
    }

    void addDuplicateNameComesBeforePortAndReopensWithInput() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        ModalDriver driver;
        // The name belongs to row 1 and the port to row 0. Only the message about the name is
        // expected, and the dialog then opens again with the refused input, which the second
        // action checks before cancelling.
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
        // The expected refusal is the one for the port, which shows that "Web" did not count as a
        // duplicate of "web". The second try keeps the name and takes a free port, so the service
        // is appended as number 3.
        driver.then(enter(QStringLiteral("Web"), 22)); // differs from "web" in case only
        driver.then(enter(QStringLiteral("Web"), 8081));
        panel.addButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(fixture.messages, QStringList{kDupPort});
        QCOMPARE(manager()->getServiceCount(), 4);
        QCOMPARE(manager()->getService(3).serviceName, QStringLiteral("Web"));
        QCOMPARE(rowTexts(panel, 3), (QStringList{"Web", "8081", ""}));
    }

    // Change and Delete act on the marked row and are enabled only while it is highlighted.
    void changeAndDeleteNeedTheMarkedRowSelected_data() {
        // The clicks are carried out from left to right: "1 c1" is a plain click on row 1 followed
        // by a Ctrl click on it, which takes its highlight off again.
        QTest::addColumn<QString>("clicks"); // row numbers, "c" for Ctrl, "e" for empty space
        QTest::addColumn<bool>("enabled");
        QTest::newRow("nothing clicked") << QString() << false;
        QTest::newRow("a row") << "1" << true;
        QTest::newRow("another row") << "1 2" << true;
        QTest::newRow("the row again with Ctrl") << "1 c1" << false;
        QTest::newRow("space below the rows") << "1 e" << false;
    }
    void changeAndDeleteNeedTheMarkedRowSelected() {
        QFETCH(QString, clicks);
        QFETCH(bool, enabled);
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        // The extra height leaves empty space below the three rows, which the "e" click needs.
        panel.resize(panel.sizeHint() + QSize(0, 200));
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        CMFCListCtrlEx* list = panel.serviceList();
        for (const QString& click : clicks.split(u' ', Qt::SkipEmptyParts)) {
            if (click == u"e") {
                // Three pixels above the lower edge of the viewport, below the last row.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                                  QPoint(5, list->viewport()->height() - 3));
                continue;
            }
            const bool ctrl = click.startsWith(u'c');
            // The "c" is cut off before the conversion, so "c1" clicks row 1 with Ctrl held.
            clickRow(list, click.mid(ctrl ? 1 : 0).toInt(),
                     ctrl ? Qt::ControlModifier : Qt::KeyboardModifiers());
        }
        QCOMPARE(panel.changeButton()->isEnabled(), enabled);
        QCOMPARE(panel.deleteButton()->isEnabled(), enabled);
        QVERIFY(panel.addButton()->isEnabled());
        ModalDriver driver;
        // Both buttons are clicked in every case. click() on a disabled button does nothing, so
        // the counts below show whether the button really acted and not just how it looked.
        panel.changeButton()->click();
        // With No as the answer the three services remain even when Delete is enabled, so the same
        // final count holds for all cases.
        fixture.answers.enqueue(MessageBox::IdNo);
        panel.deleteButton()->click();
        QCOMPARE(driver.shown(), enabled ? 1 : 0);
        QCOMPARE(fixture.messages, enabled ? QStringList{kConfirm} : QStringList{});
        QCOMPARE(manager()->getServiceCount(), 3);
    }

    // Another service changing, coming or going is a change of its own row: the highlighted
    // service stays highlighted, on the row it has moved to, and the model is never reset.
    void highlightStaysWithItsServiceThroughOtherChanges() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        CMFCListCtrlEx* list = panel.serviceList();
        clickRow(list, 1); // ssh
        // The spies are created after the panel has filled its list, so they record only the
        // changes made below.
        QSignalSpy resets(list->model(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(list->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);

        // The changes go straight to the manager, as if they came from elsewhere. Each is followed
        // by rowTexts(), which runs the waiting update: without it the signal counts would be read
        // too early, and several changes could be merged into one.
        manager()->changeService(2, QStringLiteral("pg"), 5433);
        QCOMPARE(rowTexts(panel, 2), (QStringList{"pg", "5433", ""}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 2);
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 2);
        // Row 0 goes, so the highlighted ssh moves from row 1 to row 0 and pg from row 2 to row 1.
        manager()->deleteService(0);
        QCOMPARE(rowTexts(panel, 0), (QStringList{"ssh", "22", ""}));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        // The new service is appended as row 2, behind ssh and pg, so the highlighted row does not
        // move again.
        manager()->addService(PublicServiceInfo{QStringLiteral("web"), 8080});
        QCOMPARE(rowTexts(panel, 2), (QStringList{"web", "8080", ""}));
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 2);

        QCOMPARE(resets.size(), 0);
        // The click was on row 1, but ssh is now on row 0; highlight and mark must both have
        // followed it.
        QCOMPARE(list->selectedRows(), QList<int>{0});
        QCOMPARE(list->selectionMark(), 0);
        QVERIFY(panel.changeButton()->isEnabled());
        ModalDriver driver;
        // The name in the dialog proves that Change uses the new row number. With the old number 1
        // it would open pg.
        driver.then(cancelAfter([](CPublicServiceEntryDlg* dialog) {
            QCOMPARE(dialog->serviceNameEdit()->text(), QStringLiteral("ssh"));
        }));
        panel.changeButton()->click();
        QVERIFY(driver.done());
    }

    void changeToOwnValuesPassesAndDuplicateIsRefused() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        clickRow(panel.serviceList(), 1);
        QCOMPARE(panel.serviceList()->selectionMark(), 1);

        ModalDriver driver;
        // The dialog must open with the values of the marked row. Cancelling it leaves them as
        // they are for the next steps.
        driver.then(cancelAfter([](CPublicServiceEntryDlg* dialog) {
            QCOMPARE(dialog->serviceNameEdit()->text(), QStringLiteral("ssh"));
            QCOMPARE(dialog->portSpin()->value(), 22);
        }));
        panel.changeButton()->click();

        // The entry being changed has to be left out of the duplicate check, or pressing OK
        // without an edit would be refused.
        driver.then(enter(QStringLiteral("ssh"), 22)); // unchanged: not a duplicate of itself
        panel.changeButton()->click();
        QVERIFY(fixture.messages.isEmpty());

        // Three actions serve a single press of Change: the first two entries collide with db on
        // 5432, each refusal opens the dialog again, and the third entry is free and is accepted.
        driver.then(enter(QStringLiteral("db"), 2222));   // name of another entry
        driver.then(enter(QStringLiteral("ssh2"), 5432)); // port of another entry
        driver.then(enter(QStringLiteral("ssh2"), 2222));
        panel.changeButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(fixture.messages, (QStringList{kDupChange, kDupChange}));
        QCOMPARE(manager()->getService(1).serviceName, QStringLiteral("ssh2"));
        QCOMPARE(manager()->getService(1).port, 2222);
        QCOMPARE(rowTexts(panel, 1), (QStringList{"ssh2", "2222", ""}));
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
        // The answer must be queued before the click, because the question is asked and answered
        // within it.
        fixture.answers.enqueue(MessageBox::IdNo);
        panel.deleteButton()->click();
        fixture.answers.enqueue(MessageBox::IdCancel); // closed without a choice
        panel.deleteButton()->click();
        // Checked before the Yes below, so that a deletion after No or Cancel cannot go unnoticed.
        QCOMPARE(manager()->getServiceCount(), 3);
        fixture.answers.enqueue(MessageBox::IdYes);
        panel.deleteButton()->click();
        QCOMPARE(fixture.messages, (QStringList{kConfirm, kConfirm, kConfirm}));
        QCOMPARE(manager()->getServiceCount(), 2);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("ssh"));
        // The former row 1 has moved up and now stands first.
        QCOMPARE(rowTexts(panel, 0), (QStringList{"ssh", "22", ""}));
    }

    // The marked row deleted: nothing is marked or highlighted, and Change and Delete wait for
    // another choice.
    void deletingTheMarkedRowLeavesNothingToActOn_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("row");
        // No row moves into the freed place here, so a mark left at 2 would point past the end of
        // the list.
        QTest::newRow("last of three") << threeServices() << 2;
        // Here ssh moves into the freed row 0 and must not take over the mark, or a second press
        // of Delete would remove a service nobody chose.
        QTest::newRow("first of three") << threeServices() << 0;
        QTest::newRow("the only row")
            << QByteArray("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=80\n") << 0;
    }
    void deletingTheMarkedRowLeavesNothingToActOn() {
        QFETCH(QByteArray, file);
        QFETCH(int, row);
        GuiFixture fixture({{CPublicServiceManager::kFileName, file}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const int before = manager()->getServiceCount();
        clickRow(panel.serviceList(), row);
        // No answer is queued, yet the deletion is expected, so the test depends on the fixture's
        // message box confirming by default.
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), before - 1);
        // The list follows the manager through an update that may still be waiting, so it is run
        // before the rows and the mark are read.
        panel.updates()->flushPending();
        QCOMPARE(panel.serviceList()->rowCount(), before - 1);
        QCOMPARE(panel.serviceList()->selectionMark(), -1);
        QVERIFY(panel.serviceList()->selectedRows().isEmpty());
        QVERIFY(!panel.changeButton()->isEnabled());
        QVERIFY(!panel.deleteButton()->isEnabled());
        panel.deleteButton()->click(); // disabled: neither asks nor deletes
        // A single question in total: the press on the disabled button added none.
        QCOMPARE(fixture.messages, QStringList{kConfirm});
        QCOMPARE(manager()->getServiceCount(), before - 1);
    }

    // A click on a heading shows the sort mark there; the rows keep the manager's order.
    void headingClickShowsTheMarkOnly() {
        GuiFixture fixture({{CPublicServiceManager::kFileName, threeServices()}});
        CPublicServiceDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QHeaderView* header = panel.serviceList()->horizontalHeader();
        // Before the first click no column carries the mark.
        QCOMPARE(header->sortIndicatorSection(), -1);
        // The second click on the same heading is the one that would normally reverse the order,
        // so the rows are compared after both.
        for (int click = 0; click < 2; ++click) {
            // Five pixels inside the left edge of the first heading, in the coordinates of the
            // header's viewport.
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionViewportPosition(0) + 5, 5));
            QCOMPARE(header->sortIndicatorSection(), 0);
            QCOMPARE(rowTexts(panel, 0), (QStringList{"web", "8080", ""}));
            QCOMPARE(rowTexts(panel, 2), (QStringList{"db", "5432", ""}));
        }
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
        // All three rows are highlighted, but only the marked row 0 may go: ssh and db remain, in
        // their old order.
        panel.deleteButton()->click();
        QCOMPARE(manager()->getServiceCount(), 2);
        QCOMPARE(manager()->getService(0).serviceName, QStringLiteral("ssh"));
        QCOMPARE(manager()->getService(1).serviceName, QStringLiteral("db"));
    }
};

QTEST_MAIN(TestPublicServiceDlg)
#include "tst_publicservicedlg.moc"
