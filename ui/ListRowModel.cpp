// Report list rows: the model side of the lists, and the two ways of bringing them up to date.
#include "ui/ListRowModel.h"

#include <algorithm>
#include <iterator>

// Keeps a flat table of texts and turns a fresh copy of the list into small row signals. sync()
// pairs rows by key, syncInPlace() by their texts at both ends; both edit through removeRange(),
// insertRange() and changeRow(), which do the announcing, and finish with reindex() so that
// rowOfKey() finds the new places. data() reads its cells through text().
void ListRowModel::addColumn(const QString& heading) {
    const int column = int(m_headings.size());
    beginInsertColumns(QModelIndex(), column, column);
    m_headings.append(heading);
    endInsertColumns();
}

int ListRowModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ListRowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_headings.size());
}

QVariant ListRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    if (role == Qt::DisplayRole)
        return text(index.row(), index.column());
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

QVariant ListRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= m_headings.size())
        return {};
    if (role == Qt::DisplayRole)
        return m_headings.at(section);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags ListRowModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

QString ListRowModel::text(int row, int column) const {
    if (row < 0 || row >= int(m_rows.size()))
        return {};
    const QStringList& texts = m_rows[size_t(row)].texts;
    // A row may hold fewer texts than there are headings, for instance after addColumn(); the
    // missing cells read as empty.
    return column >= 0 && column < texts.size() ? texts.at(column) : QString();
}

int ListRowModel::rowOfKey(const QString& key) const {
    return m_keyRow.value(key, -1);
}

void ListRowModel::sync(std::vector<Row> fresh) {
    QHash<QString, int> place;
    place.reserve(qsizetype(fresh.size()));
    for (int i = 0; i < int(fresh.size()); ++i)
        place.insert(fresh[size_t(i)].key, i);
    // Keep the rows still there whose order agrees with `fresh`; remove the others, from the
    // bottom, a stretch at a time.
    std::vector<bool> keep(m_rows.size());
    int last = -1;
    for (size_t r = 0; r < m_rows.size(); ++r) {
        const int p = place.value(m_rows[r].key, -1);
        // A row stays only if its new place lies after that of the last kept row; a vanished key
        // gives -1 and never passes. Old A B C against fresh C A B gives places 1, 2, 0: A and B
        // stay, C is removed and inserted again at the top.
        keep[r] = p > last;
        if (keep[r])
            last = p;
    }
    // Going from the bottom up keeps the indexes in `keep` valid for the rows above each removed
    // stretch.
    for (int r = int(m_rows.size()) - 1; r >= 0;) {
        if (keep[size_t(r)]) {
            --r;
            continue;
        }
        int top = r;
        while (top > 0 && !keep[size_t(top - 1)])
            --top;
        removeRange(top, r);
        r = top - 1;
    }
    // What is left is in fresh's order: change those rows, insert the new ones between.
    int at = 0;
    for (size_t i = 0; i < fresh.size();) {
        if (at < int(m_rows.size()) && m_rows[size_t(at)].key == fresh[i].key) {
            changeRow(at++, std::move(fresh[i++]));
            continue;
        }
        size_t end = i + 1;
        const QString next = at < int(m_rows.size()) ? m_rows[size_t(at)].key : QString();
        // The stretch of new rows ends at the next kept row. For rows A B and fresh A X Y B, X and
        // Y go in together at row 1, then B is matched at row 3.
        while (end < fresh.size() && (at >= int(m_rows.size()) || fresh[end].key != next))
            ++end;
        const int count = int(end - i);
        insertRange(at, fresh.begin() + qsizetype(i), fresh.begin() + qsizetype(end));
        at += count;
        i = end;
    }
    reindex();
}

void ListRowModel::syncInPlace(std::vector<Row> fresh) {
    const auto same = [](const Row& a, const Row& b) { return a.texts == b.texts; };
    size_t head = 0;
    while (head < m_rows.size() && head < fresh.size() && same(m_rows[head], fresh[head]))
        ++head;
    size_t tail = 0;
    // The tail may not reach into the head, or a row would count twice: old a a against fresh a
    // gives head 1 and tail 0, and row 1 is removed.
    while (tail < m_rows.size() - head && tail < fresh.size() - head &&
           same(m_rows[m_rows.size() - 1 - tail], fresh[fresh.size() - 1 - tail]))
        ++tail;
    const size_t oldMiddle = m_rows.size() - head - tail;
    const size_t newMiddle = fresh.size() - head - tail;
    // Old a b c d against fresh a x d leaves middles of 2 and 1 rows: b is changed to x, then row
    // 2 is removed.
    const size_t common = std::min(oldMiddle, newMiddle);
    for (size_t i = 0; i < common; ++i)
        changeRow(int(head + i), std::move(fresh[head + i]));
    if (oldMiddle > common)
        removeRange(int(head + common), int(head + oldMiddle - 1));
    else if (newMiddle > common)
        insertRange(int(head + common), fresh.begin() + qsizetype(head + common),
                    fresh.begin() + qsizetype(head + newMiddle));
    reindex();
}

void ListRowModel::removeRange(int first, int last) {
    // Qt needs the announcement before the rows change and the matching end call after; `last` is
    // inclusive here, hence the + 1 in the erase.
    beginRemoveRows(QModelIndex(), first, last);
    m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
    endRemoveRows();
}

void ListRowModel::insertRange(int at, std::vector<Row>::iterator from,
                               std::vector<Row>::iterator to) {
    // The range must hold at least one row, since Qt expects an inclusive last row not before the
    // first.
    beginInsertRows(QModelIndex(), at, at + int(to - from) - 1);
    // The texts are moved out of the caller's list, so those entries must not be read afterwards.
    m_rows.insert(m_rows.begin() + at, std::make_move_iterator(from), std::make_move_iterator(to));
    endInsertRows();
}

void ListRowModel::changeRow(int at, Row&& fresh) {
    Row& row = m_rows[size_t(at)];
    // The key is taken over even when the texts are equal, in which case no signal is sent.
    row.key = std::move(fresh.key);
    if (row.texts == fresh.texts)
        return;
    row.texts = std::move(fresh.texts);
    Q_EMIT dataChanged(index(at, 0), index(at, columnCount() - 1), {Qt::DisplayRole});
}

void ListRowModel::reindex() {
    // Insertions and removals shift the rows below them, so the map is rebuilt whole; if a key
    // occurs twice, the lower row wins.
    m_keyRow.clear();
    m_keyRow.reserve(qsizetype(m_rows.size()));
    for (int r = 0; r < int(m_rows.size()); ++r)
        m_keyRow.insert(m_rows[size_t(r)].key, r);
}
