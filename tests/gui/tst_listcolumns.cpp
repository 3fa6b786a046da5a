// How a report list shares its width among its columns: in proportion to their own widths,
// but where there is room no heading is cut (the wide columns give way first); with too little
// room for every heading, in proportion again; the last column always reaches the right edge.
#include "ui/CMFCListCtrlEx.h"

#include <QApplication>
#include <QHeaderView>
#include <QStyle>
#include <QTest>

class TestListColumns : public QObject {
    Q_OBJECT

private:
    // Heading text plus the margins the fitting allows for it.
    static int headingWidth(const CMFCListCtrlEx& list, int column) {
        return list.horizontalHeader()->fontMetrics().horizontalAdvance(list.heading(column)) +
               3 * list.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr,
                                             list.horizontalHeader());
    }

private Q_SLOTS:
    void widthIsShared_data() {
        QTest::addColumn<double>("roomPerDeclared"); // the viewport against the declared sum
        QTest::addColumn<bool>("headingsWhole");
        QTest::newRow("wider than declared") << 1.6 << true;
        QTest::newRow("as declared") << 1.0 << true;
        QTest::newRow("a little narrower") << 0.8 << true;
        QTest::newRow("far too narrow") << 0.25 << false;
    }
    void widthIsShared() {
        QFETCH(double, roomPerDeclared);
        QFETCH(bool, headingsWhole);
        CMFCListCtrlEx list;
        // One long heading in a narrow column, short ones in wide columns, and the filler.
        const QList<QPair<QString, int>> columns = {
            {"A rather long heading", 90}, {"Id", 140}, {"Name", 140}, {"", 10}};
        int declared = 0;
        for (const auto& [heading, width] : columns) {
            list.addColumn(heading, width);
            declared += width;
        }
        list.resize(int(declared * roomPerDeclared) + 40, 200);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        const int room = list.viewport()->width();

        int sum = 0;
        for (int c = 0; c < list.columnCount(); ++c)
            sum += list.columnWidth(c);
        QVERIFY2(sum >= room - 1, qPrintable(QStringLiteral("%1 of %2").arg(sum).arg(room)));
        for (int c = 0; c + 1 < list.columnCount(); ++c) {
            const bool whole =
                list.columnWidth(c) >= std::min(headingWidth(list, c), columns[c].second);
            if (headingsWhole)
                QVERIFY2(whole, qPrintable(list.heading(c)));
        }
        if (!headingsWhole) // in proportion: the long heading's narrow column stays narrowest
            QVERIFY(list.columnWidth(0) < list.columnWidth(1));
        if (roomPerDeclared > 1.0) // room to spare goes to every column
            for (int c = 0; c + 1 < list.columnCount(); ++c)
                QVERIFY(list.columnWidth(c) >= columns[c].second);
    }
};

QTEST_MAIN(TestListColumns)
#include "tst_listcolumns.moc"
