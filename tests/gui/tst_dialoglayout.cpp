// Tests of the dialog-unit layout: the conversion itself, and that in every window the texts
// fit their controls and no two controls overlap (the fonts are stand-ins for the Windows ones).
#include "GuiFixture.h"

#include "ui/CAboutDlg.h"
#include "ui/CConDlg.h"
#include "ui/CConnectServiceDlg.h"
#include "ui/CConnectServiceEntryDlg.h"
#include "ui/CControlDlg.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPropatyDlg.h"
#include "ui/CPublicServiceDlg.h"
#include "ui/CPublicServiceEntryDlg.h"
#include "ui/CPublicServiceSessionDlg.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"
#include "ui/ToolkitTranslations.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>

#include <memory>

namespace {
// Measures real windows, since the outcome depends on the installed fonts. The helpers walk a
// shown window and compare each control's geometry with its text, its parent and its siblings;
// describe() names the offender in the failure message. The tests build a window, wait until it is
// exposed so that its layout has settled, and then call the helpers or compare edges directly. The
// unit conversion is tested apart from any window, and the message box tests work on a box filled
// in by MessageBox::prepare().
QString describe(const QWidget* w) {
    return QStringLiteral("%1 '%2' at %3,%4 %5x%6")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
        .arg(w->x())
        .arg(w->y())
        .arg(w->width())
        .arg(w->height());
}

// The width the control's text needs, or 0 for controls without a text of their own.
int textWidth(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        // Returning 0 also switches off the height check, because textHeight() asks this function
        // first.
        if (label->text().isEmpty() || !label->pixmap().isNull())
            return 0;
        // Font metrics would count the tags as characters, so rich text is laid out in a document
        // without margin and its fractional width is rounded up.
        if (label->textFormat() == Qt::RichText) {
            QTextDocument doc;
            doc.setDefaultFont(label->font());
            doc.setDocumentMargin(0);
            doc.setHtml(label->text());
            return qCeil(doc.idealWidth());
        }
        // The text is measured as one line, so a label that wraps would still have to be wide
        // enough for all of it.
        return label->fontMetrics().horizontalAdvance(label->text()) + 2 * label->frameWidth();
    }
    // An & that marks a shortcut is counted as a character, which makes the demand slightly
    // stricter than what is drawn.
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        return button->fontMetrics().horizontalAdvance(button->text()) + 8;
    if (const auto* group = qobject_cast<const QGroupBox*>(w))
        return group->fontMetrics().horizontalAdvance(group->title()) + 8;
    return 0;
}

// One line of the control's own font is the least height accepted, however long the text is.
int textHeight(const QWidget* w) {
    return textWidth(w) > 0 ? w->fontMetrics().height() : 0;
}

// Each visible control: its text fits, it lies inside its parent, and it overlaps no sibling
// (group boxes are frames drawn behind their controls and are left out of the overlap check).
void checkLayout(QWidget* top) {
    // Works through a queue: containers met among the children are appended and checked later with
    // their own children, so nested group boxes are covered to any depth.
    QList<QWidget*> parents{top};
    while (!parents.isEmpty()) {
        QWidget* parent = parents.takeFirst();
        QList<QWidget*> controls;
        for (QObject* child : parent->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            // A child that is a window has screen coordinates and does not lie within its parent.
            // Hidden controls take no room, so neither kind is checked.
            if (!w || w->isWindow() || w->isHidden())
                continue;
            controls << w;
            // Group boxes hold controls of their own; scroll areas and edits are leaves.
            const bool container =
                !qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) &&
                !qobject_cast<QAbstractSpinBox*>(w) && !qobject_cast<QLineEdit*>(w) &&
                !w->inherits("QAbstractScrollArea");
            if (container)
                parents << w;
            // geometry() is in the parent's coordinates, hence the comparison with the parent's
            // rect(). A failing check returns from this helper only: the test is marked as failed,
            // but its caller goes on.
            QVERIFY2(parent->rect().contains(w->geometry()),
                     qPrintable(describe(w) + " outside " + describe(parent)));
            QVERIFY2(textWidth(w) <= w->width(), qPrintable(describe(w) + " cuts its text"));
            QVERIFY2(textHeight(w) <= w->height(), qPrintable(describe(w) + " is too low"));
        }
        for (int i = 0; i < controls.size(); ++i) {
            // Starting at i + 1 compares each pair once and never a control with itself.
            for (int j = i + 1; j < controls.size(); ++j) {
                if (qobject_cast<QGroupBox*>(controls[i]) || qobject_cast<QGroupBox*>(controls[j]))
                    continue;
                // Controls may touch: one covering x 0 to 9 and one starting at x 10 share no
                // pixel and do not intersect.
                QVERIFY2(!controls[i]->geometry().intersects(controls[j]->geometry()),
                         qPrintable(describe(controls[i]) + " overlaps " + describe(controls[j])));
            }
        }
    }
}
// Every list: no horizontal scroll bar while its columns fit, and every column inside the
// visible part of the list.
void checkLists(QWidget* top) {
    for (CMFCListCtrlEx* list : top->findChildren<CMFCListCtrlEx*>()) {
        QVERIFY2(!list->horizontalScrollBar()->isVisible(),
                 qPrintable(describe(list) + " shows a horizontal scroll bar"));
        const QHeaderView* header = list->horizontalHeader();
        for (int column = 0; column < list->columnCount(); ++column) {
            // The right edge in viewport coordinates: a column starting at 100 with a size of 60
            // ends at 160, so the viewport must be at least 160 wide.
            const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
            QVERIFY2(right <= list->viewport()->width(),
                     qPrintable(describe(list) + " hides column " + QString::number(column)));
        }
    }
}

// A copy of the sizes in list order, so that states before and after a resize can be compared
// index by index.
QList<QSize> sizesOf(const QList<QWidget*>& widgets) {
    QList<QSize> sizes;
    for (const QWidget* w : widgets)
        sizes << w->size();
    return sizes;
}
} // namespace

class TestDialogLayout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void conversionUsesBaseUnits() {
        const QFont font = DialogUnits::templateFont(QStringLiteral("MS Shell Dlg"), 8);
        const DialogUnits du(font);
        QVERIFY(du.baseX() > 0);
        QCOMPARE(du.baseY(), QFontMetrics(font).height());
        // Four horizontal units make one base width and eight vertical units one base height.
        QCOMPARE(du.x(4), du.baseX());
        QCOMPARE(du.y(8), du.baseY());
        // These values divide evenly, so rounding plays no part: 40 / 4 gives 10 base widths and
        // 16 / 8 gives 2 base heights.
        QCOMPARE(du.rect(4, 8, 40, 16),
                 QRect(du.baseX(), du.baseY(), 10 * du.baseX(), 2 * du.baseY()));
    }

    // Rounded to the nearest pixel, halves away from zero, as the toolkit's MulDiv does.
    void conversionRounds_data() {
        QTest::addColumn<int>("dlu");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        // Base units 7 x 15: x = dlu * 7 / 4, y = dlu * 15 / 8.
        QTest::newRow("1") << 1 << 2 << 2; // 1.75, 1.875
        // The exact half in x decides here: 3.5 must become 4.
        QTest::newRow("2") << 2 << 4 << 4; // 3.5, 3.75
        QTest::newRow("3") << 3 << 5 << 6; // 5.25, 5.625
        // The exact half in y: 7.5 must become 8.
        QTest::newRow("4") << 4 << 7 << 8; // 7, 7.5
        QTest::newRow("-1") << -1 << -2 << -2;
        // x is -3.5 and must become -4; rounding halves upwards would give -3.
        QTest::newRow("-2") << -2 << -4 << -4;
    }
    void conversionRounds() {
        QFETCH(int, dlu);
        QFETCH(int, x);
        QFETCH(int, y);
        // Base units given directly keep the expected numbers independent of any font.
        const DialogUnits du(7, 15);
        QCOMPARE(du.x(dlu), x);
        QCOMPARE(du.y(dlu), y);
    }

    void japaneseFontStandsInForWindowsFonts() {
        if (QFontDatabase::families().contains(QStringLiteral("MS UI Gothic")))
            QSKIP("the Windows font is installed");
        const QFont font = DialogUnits::templateFont(QStringLiteral("MS UI Gothic"), 9);
        if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK JP")))
            QSKIP("fonts-noto-cjk is not installed");
        QCOMPARE(font.families().value(0), QStringLiteral("Noto Sans CJK JP"));
        // A font object can carry a family name without having the glyphs, so a character the
        // windows need is looked up as well.
        QVERIFY(QFontMetrics(font).inFont(QChar(0x63A5))); // 接
    }

    void everyWindowFitsItsTexts_data() {
        // The number picks the window in the switch of the test function; the two must be kept in
        // step.
        QTest::addColumn<int>("which");
        QTest::newRow("main window") << 0;
        QTest::newRow("settings dialog") << 1;
        QTest::newRow("entry dialog") << 2;
        QTest::newRow("About box") << 3;
        QTest::newRow("connect service dialog") << 4;
    }
    void everyWindowFitsItsTexts() {
        QFETCH(int, which);
        // Declared before the window, so it is destroyed after it.
        GuiFixture fixture;
        std::unique_ptr<QWidget> window;
        switch (which) {
        case 0:
            window = std::make_unique<CWharfkeepDlg>();
            break;
        case 1:
            window = std::make_unique<CPropatyDlg>();
            break;
        case 2:
            window = std::make_unique<CPublicServiceEntryDlg>();
            break;
        case 3:
            window = std::make_unique<CAboutDlg>();
            break;
        // Row 4 lands here, and so would any new row whose number has no case of its own.
        default:
            window = std::make_unique<CConnectServiceEntryDlg>();
            break;
        }
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        checkLayout(window.get());
    }

    // The main window at its default size, grown, and shrunk as far as it goes: texts fit,
    // nothing overlaps, lists show all their columns; growing gives the room to the lists
    // while the buttons and the connection panel keep their size.
    void mainWindowLayout_data() {
        QTest::addColumn<QSize>("change");
        QTest::newRow("default size") << QSize(0, 0);
        QTest::newRow("grown") << QSize(240, 180);
        // Far more than any window has to give; the clamp in the test turns it into the minimum
        // size.
        QTest::newRow("shrunk to the minimum") << QSize(-2000, -2000);
    }
    void mainWindowLayout() {
        QFETCH(QSize, change);
        GuiFixture fixture;
        CWharfkeepDlg window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Ties the "default size" row to the size hint, before anything is resized.
        QCOMPARE(window.size(), window.sizeHint());
        const QList<QWidget*> lists{window.container()->servicePanel()->serviceList(),
                                    window.container()->connectServicePanel()->serviceList(),
                                    window.container()->sessionPanel()->sessionList()};
        // The controls that must not change: the connection panel and every push button below the
        // container, wherever it is nested.
        QList<QWidget*> fixed{window.container()->connectionPanel()};
        for (QPushButton* button : window.container()->findChildren<QPushButton*>())
            fixed << button;
        // Both snapshots must be taken before the resize, or the comparisons would have nothing to
        // differ from.
        const QList<QSize> listsBefore = sizesOf(lists);
        const QList<QSize> fixedBefore = sizesOf(fixed);

        // Clamped in each direction: a window 800 wide would come to -1200 and gets its minimum
        // width instead.
        window.resize((window.size() + change).expandedTo(window.minimumSize()));
        // The layout may follow the resize later, so this waits until the container reaches the
        // bottom margin. QRect::bottom() is the last row inside, hence the + 1: bottom 590 and
        // margin 9 make a height of 600.
        QTRY_COMPARE(window.container()->geometry().bottom() + 1 +
                         window.layout()->contentsMargins().bottom(),
                     window.height());
        checkLayout(&window);
        checkLists(&window);
        QCOMPARE(sizesOf(fixed), fixedBefore);
        for (int i = 0; i < lists.size(); ++i) {
            // Only the "grown" row has a positive change, and it grows both ways. The other rows
            // demand nothing of the list sizes beyond what checkLists() asks.
            if (change.width() > 0) {
                QVERIFY(lists[i]->width() > listsBefore[i].width());
                QVERIFY(lists[i]->height() > listsBefore[i].height());
            }
        }
        // Nothing is left below the panels: the session list reaches the container's margin.
        const CControlDlg* container = window.container();
        // Both sides are in the container's coordinates and count the row just past the edge.
        QCOMPARE(container->sessionPanel()->geometry().bottom() + 1 +
                     container->layout()->contentsMargins().bottom(),
                 container->contentsRect().bottom() + 1);
    }

    // A message box keeps at least as much room right of its text as left of it.
    void messageBoxMarginsAreEven_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("buttons");
        QTest::newRow("short") << QStringLiteral("接続中は設定変更はできません.")
                               << int(MessageBox::Ok);
        QTest::newRow("long")
            << QStringLiteral("設定したサービス名は既に登録済です.別の名前で登録してください.")
            << int(MessageBox::Ok);
        QTest::newRow("question") << QStringLiteral("選択したサービスを削除しますか？")
                                  << int(MessageBox::YesNo);
    }
    void messageBoxMarginsAreEven() {
        QFETCH(QString, text);
        QFETCH(int, buttons);
        QMessageBox box;
        MessageBox::prepare(box, text, MessageBox::Buttons(buttons));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // The name Qt itself gives the text label inside a QMessageBox; the comparison of its text
        // confirms that the right label was found.
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        QCOMPARE(label->text(), text);
        // Where the text begins, measured from the box's left edge: the label's position plus the
        // offset of its contents.
        const int left = label->geometry().left() + label->contentsRect().left();
        // The box may wrap a long text; the widest line counts.
        const QRect lines = label->fontMetrics().boundingRect(
            QRect(0, 0, label->contentsRect().width(), 10000), Qt::TextWordWrap, text);
        // What remains after the widest line: a box 400 wide with left 60 and lines of 250 leaves
        // 90.
        const int right = box.width() - left - lines.width();
        // One pixel of difference is allowed for rounding: with left 60, a right side of 59 still
        // passes.
        QVERIFY2(right >= left - 1,
                 qPrintable(QStringLiteral("left %1, right %2").arg(left).arg(right)));
        box.accept();
    }

    // Each box says what it is about with its icon, carries the main window's title, and its
    // standard buttons read in Japanese.
    void messageBoxIconTitleAndButtons_data() {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QStringList>("buttonTexts");
        // With ForButtons the icon follows the buttons: Ok alone gives the warning, YesNo the
        // question. The last two rows use Ok as well, but name the kind, which then decides.
        QTest::newRow("refusal") << int(MessageBox::Ok) << int(MessageBox::ForButtons)
                                 << int(QMessageBox::Warning) << QStringList{"OK"};
        QTest::newRow("question") << int(MessageBox::YesNo) << int(MessageBox::ForButtons)
                                  << int(QMessageBox::Question)
                                  << QStringList{"はい(&Y)", "いいえ(&N)"};
        QTest::newRow("failure") << int(MessageBox::Ok) << int(MessageBox::Critical)
                                 << int(QMessageBox::Critical) << QStringList{"OK"};
        QTest::newRow("information") << int(MessageBox::Ok) << int(MessageBox::Information)
                                     << int(QMessageBox::Information) << QStringList{"OK"};
    }
    void messageBoxIconTitleAndButtons() {
        QFETCH(int, buttons);
        QFETCH(int, kind);
        QFETCH(int, icon);
        QFETCH(QStringList, buttonTexts);
        // Installed before the box gets its buttons, so that their texts are looked up in the
        // translation.
        QVERIFY(ToolkitTranslations::install());
        QMessageBox box;
        MessageBox::prepare(box, QStringLiteral("text"), MessageBox::Buttons(buttons),
                            MessageBox::Kind(kind));
        QCOMPARE(box.windowTitle(), QStringLiteral("Skerrylink Server Agent"));
        QCOMPARE(int(box.icon()), icon);
        QStringList texts;
        for (QAbstractButton* button : box.buttons())
            texts << button->text();
        // The platform's style may order the buttons differently, so both lists are sorted and
        // only the set of texts counts.
        texts.sort();
        buttonTexts.sort();
        QCOMPARE(texts, buttonTexts);
    }

    // OK and キャンセル side by side on one line, clear of the bottom edge.
    void dialogButtonsShareOneLine_data() {
        QTest::addColumn<int>("which");
        // The numbers are those of everyWindowFitsItsTexts(); the main window and the About box
        // are not part of this check.
        QTest::newRow("settings dialog") << 1;
        QTest::newRow("entry dialog") << 2;
        QTest::newRow("connect service dialog") << 4;
    }
    void dialogButtonsShareOneLine() {
        QFETCH(int, which);
        GuiFixture fixture;
        std::unique_ptr<QWidget> window;
        if (which == 1)
            window = std::make_unique<CPropatyDlg>();
        else if (which == 2)
            window = std::make_unique<CPublicServiceEntryDlg>();
        else
            window = std::make_unique<CConnectServiceEntryDlg>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* ok = window->findChild<QPushButton*>(QStringLiteral("ok"));
        auto* cancel = window->findChild<QPushButton*>(QStringLiteral("cancel"));
        // Both are found by object name and dereferenced below, so a renamed button must stop the
        // test here.
        QVERIFY(ok && cancel);
        QCOMPARE(ok->geometry().top(), cancel->geometry().top());
        QCOMPARE(ok->height(), cancel->height());
        // Strictly less, so the two buttons share no column of pixels and OK stands on the left.
        QVERIFY(ok->geometry().right() < cancel->geometry().left());
        // Counts the free rows below the button: in a window 200 high the last row is 199, so a
        // button ending at row 189 leaves 10.
        const int bottomGap = window->height() - 1 - ok->geometry().bottom();
        // The least gap grows with the button and is an integer division: a height of 23 asks for
        // 7.
        QVERIFY2(bottomGap >= ok->height() / 3, qPrintable(QString::number(bottomGap)));
    }
};

// Widgets need a full application object, unlike tests that only start processes.
QTEST_MAIN(TestDialogLayout)
#include "tst_dialoglayout.moc"
