// The rows of one report list as a table model: plain texts under fixed headings, brought up to
// date from a fresh copy of the rows with one signal per changed stretch of rows (inserted,
// removed or changed), never by a reset, so the view keeps its selection and scroll place and
// repaints only what changed. Owns its rows.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>

#include <vector>

class ListRowModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        // What makes the row the same row across updates (for sync()); unique in a list.
        QString key;
        QStringList texts;
    };

    explicit ListRowModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Appends a column under `heading`; rows get an empty text there.
    void addColumn(const QString& heading);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    QString text(int row, int column) const;
    const Row& row(int index) const { return m_rows[size_t(index)]; }
    // The row with `key`, or -1.
    int rowOfKey(const QString& key) const;

    // Rows matched by key: rows whose key is gone are removed, new keys inserted where `fresh`
    // has them, rows whose texts differ changed. Rows keep their relative order as far as
    // `fresh` does (a row that moved is removed and inserted again).
    void sync(std::vector<Row> fresh);
    // Rows matched by place: the rows both lists start and end with stay; what lies between is
    // changed in place row by row, and the rest inserted or removed there. Suits a list whose
    // entries change, come and go one at a time and have no key of their own.
    void syncInPlace(std::vector<Row> fresh);
    // Replaces the texts of columns `first`.. of every row from `texts(row)` and announces one
    // change over those columns of the rows that differ.
    template <typename Fn>
    void refreshColumns(int first, Fn&& texts) {
        int top = -1, bottom = -1;
        for (int r = 0; r < int(m_rows.size()); ++r) {
            QStringList& cells = m_rows[size_t(r)].texts;
            const QStringList now = texts(r);
            bool changed = false;
            for (int c = 0; c < now.size() && first + c < cells.size(); ++c) {
                if (cells[first + c] != now[c]) {
                    cells[first + c] = now[c];
                    changed = true;
                }
            }
            if (changed) {
                top = top < 0 ? r : top;
                bottom = r;
            }
        }
        if (top >= 0)
            Q_EMIT dataChanged(index(top, first), index(bottom, columnCount() - 1),
                               {Qt::DisplayRole});
    }

private:
    void removeRange(int first, int last);
    void insertRange(int at, std::vector<Row>::iterator from, std::vector<Row>::iterator to);
    void changeRow(int at, Row&& fresh);
    void reindex();

    QStringList m_headings;
    std::vector<Row> m_rows;
    QHash<QString, int> m_keyRow;
};
