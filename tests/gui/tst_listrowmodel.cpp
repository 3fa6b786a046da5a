// Tests of the list model's two updates: rows matched by key (what stays keeps its persistent
// indexes, what changed is announced for its own rows only, nothing resets) and rows matched by
// place (an edit, a deletion or an addition is one signal on that row).
#include "ui/ListRowModel.h"

#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QTest>

namespace {
// "a b c" -> rows keyed a, b, c, whose one text is the key with `suffix`.
std::vector<ListRowModel::Row> rowsOf(const QString& keys, const QString& suffix = QString()) {
    // Empty parts are skipped so that "" gives no rows at all instead of one row with an empty
    // key.
    std::vector<ListRowModel::Row> rows;
    for (const QString& key : keys.split(u' ', Qt::SkipEmptyParts))
        rows.push_back({key, {key + suffix}});
    return rows;
}

// The keys are joined in row order, so one string comparison covers the number of rows, their keys
// and their order.
QString keysOf(const ListRowModel& model) {
    QStringList keys;
    for (int r = 0; r < model.rowCount(); ++r)
        keys << model.row(r).key;
    return keys.join(u' ');
}
} // namespace

class TestListRowModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // `announced` counts signals, not rows: neighbouring rows that come or go together are
    // expected in a single signal.
    void syncByKey_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("changed"); // keys whose texts change
        QTest::addColumn<int>("announced");   // inserts + removals + changes announced
        QTest::newRow("nothing") << "a b c"
                                 << "a b c"
                                 << "" << 0;
        QTest::newRow("from empty") << ""
                                    << "a b c"
                                    << "" << 1;
        QTest::newRow("to empty") << "a b c"
                                  << ""
                                  << "" << 1;
        QTest::newRow("appended") << "a b"
                                  << "a b c d"
                                  << "" << 1;
        QTest::newRow("middle gone") << "a b c d"
                                     << "a d"
                                     << "" << 1;
        // The rows a, c and e do not touch each other, so their removal takes three signals.
        QTest::newRow("every other gone") << "a b c d e"
                                          << "b d"
                                          << "" << 3;
        QTest::newRow("one changed") << "a b c"
                                     << "a b c"
                                     << "b" << 1;
        // One removal (a), one insertion (x) and one change (c) make three.
        QTest::newRow("gone, new and changed") << "a b c"
                                               << "b c x"
                                               << "c" << 3;
        // A row that changes its place is expected as a removal plus an insertion, hence 2. Here c
        // goes from row 2 to row 0 while a and b stay in order.
        QTest::newRow("last moved first") << "a b c"
                                          << "c a b"
                                          << "" << 2;
        QTest::newRow("swapped") << "a b"
                                 << "b a"
                                 << "" << 2;
        // Both old rows go in one removal and both new ones come in one insertion.
        QTest::newRow("all new") << "a b"
                                 << "x y"
                                 << "" << 2;
    }
    void syncByKey() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, changed);
        QFETCH(int, announced);
        ListRowModel model;
        model.addColumn(QStringLiteral("name"));
        // The first fill happens before the spies exist, so its insertion is not counted below.
        model.sync(rowsOf(before));
        std::vector<QPersistentModelIndex> kept;
        for (int r = 0; r < model.rowCount(); ++r)
            kept.emplace_back(model.index(r, 0));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);

        std::vector<ListRowModel::Row> fresh = rowsOf(after);
        const QStringList changedKeys = changed.split(u' ', Qt::SkipEmptyParts);
        // Only the text changes, for example from "b" to "b!". The key stays, so the model has to
        // recognise the row and announce a change, not a removal and an insertion.
        for (ListRowModel::Row& row : fresh) {
            if (changedKeys.contains(row.key))
                row.texts = QStringList{row.key + u'!'};
        }
        model.sync(fresh);

        QCOMPARE(keysOf(model), after);
        for (int r = 0; r < model.rowCount(); ++r) {
            // The lookup by key has to follow the rows as they shift: after "a b c" becomes "c a
            // b", key "a" must be found at row 1, not 0.
            QCOMPARE(model.rowOfKey(model.row(r).key), r);
            QCOMPARE(model.text(r, 0),
                     model.row(r).key + (changedKeys.contains(model.row(r).key) ? "!" : ""));
        }
        // A row that is still there kept its index objects (a selection stays on it), unless
        // it had to move against the others.
        for (const QPersistentModelIndex& index : kept) {
            // The index of a row that was removed, or removed and inserted again elsewhere, has
            // become invalid and is passed over.
            if (index.isValid())
                QVERIFY(after.split(u' ').contains(model.row(index.row()).key));
        }
        QCOMPARE(resets.size(), 0);
        QCOMPARE(int(inserted.size() + removed.size() + dataChanged.size()), announced);
        // The first two arguments of dataChanged are the top left and bottom right index. Equal
        // rows mean that each signal covers one row, so no range can sweep in unchanged
        // neighbours.
        for (const QList<QVariant>& change : dataChanged) {
            QCOMPARE(change.at(0).toModelIndex().row(), change.at(1).toModelIndex().row());
            QVERIFY(changedKeys.contains(model.row(change.at(0).toModelIndex().row()).key));
        }
    }

    void syncInPlace_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("expected"); // the one signal: "+r", "-r", "~r" or none
        QTest::newRow("same") << QStringList{"a", "b"} << QStringList{"a", "b"} << "";
        QTest::newRow("added") << QStringList{"a", "b"} << QStringList{"a", "b", "c"} << "+2";
        QTest::newRow("first deleted")
            << QStringList{"a", "b", "c"} << QStringList{"b", "c"} << "-0";
        QTest::newRow("middle deleted")
            << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << "-1";
        QTest::newRow("middle edited")
            << QStringList{"a", "b", "c"} << QStringList{"a", "B", "c"} << "~1";
        // Removing row 0 or row 1 would leave the same texts. The expected signal names the second
        // twin: the first "a" still matches at its place, "b" matches at the end, and row 1 is
        // what remains.
        QTest::newRow("twin deleted")
            << QStringList{"a", "a", "b"} << QStringList{"a", "b"} << "-1";
    }
    void syncInPlace() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QString, expected);
        // All rows get an empty key, so the model can tell them apart only by place and text.
        const auto rows = [](const QStringList& texts) {
            std::vector<ListRowModel::Row> r;
            for (const QString& t : texts)
                r.push_back({QString(), {t}});
            return r;
        };
        ListRowModel model;
        model.addColumn(QStringLiteral("name"));
        // As in syncByKey, the fill comes before the spies so that only the second update is
        // recorded.
        model.syncInPlace(rows(before));
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);
        model.syncInPlace(rows(after));
        QStringList texts;
        for (int r = 0; r < model.rowCount(); ++r)
            texts << model.text(r, 0);
        QCOMPARE(texts, after);
        // The signals are written in the notation of the `expected` column. Argument 1 of
        // rowsInserted and rowsRemoved is the first row concerned; for dataChanged the row comes
        // from the top left index. Adding "c" behind "a" and "b" thus gives "+2".
        QString got;
        if (!inserted.isEmpty())
            got += QStringLiteral("+%1").arg(inserted.at(0).at(1).toInt());
        if (!removed.isEmpty())
            got += QStringLiteral("-%1").arg(removed.at(0).at(1).toInt());
        if (!dataChanged.isEmpty())
            got += QStringLiteral("~%1").arg(dataChanged.at(0).at(0).toModelIndex().row());
        QCOMPARE(got, expected);
        // The text above is built from the first signal of each kind only, so this check is what
        // catches a second signal of the same kind.
        QVERIFY(inserted.size() + removed.size() + dataChanged.size() <= 1);
    }

    // Cells are plain text whatever they hold, and left-aligned.
    void cellsArePlainText() {
        ListRowModel model;
        model.addColumn(QStringLiteral("name"));
        // The text looks like markup on purpose: it has to come back character for character, with
        // its tags.
        model.sync({{QStringLiteral("k"), {QStringLiteral("<b>web</b>")}}});
        QCOMPARE(model.data(model.index(0, 0), Qt::DisplayRole).toString(),
                 QStringLiteral("<b>web</b>"));
        QCOMPARE(model.data(model.index(0, 0), Qt::TextAlignmentRole).value<Qt::Alignment>(),
                 Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
        QCOMPARE(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("name"));
    }
};

QTEST_MAIN(TestListRowModel)
#include "tst_listrowmodel.moc"
