// Report list with a selection mark.
#include "ui/CMFCListCtrlEx.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>

CMFCListCtrlEx::CMFCListCtrlEx(QWidget* parent) : QTableWidget(parent) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setSortingEnabled(false);
    verticalHeader()->setVisible(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    QHeaderView* header = horizontalHeader();
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(1);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // A click shows the sort mark; rows stay in insertion order because sorting is off.
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setSortIndicator(-1, Qt::AscendingOrder);
    setColumnCount(0);
    // Without focus the selection is not shown (the highlight goes, the mark stays).
    QPalette colours = palette();
    colours.setColor(QPalette::Inactive, QPalette::Highlight,
                     colours.color(QPalette::Inactive, QPalette::Base));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Inactive, QPalette::Text));
    setPalette(colours);
}

void CMFCListCtrlEx::addColumn(const QString& heading, int width) {
    const int column = columnCount();
    setColumnCount(column + 1);
    auto* item = new QTableWidgetItem(heading);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setHorizontalHeaderItem(column, item);
    setColumnWidth(column, width);
    m_columnWidths.append(width);
    updateGeometry();
}

int CMFCListCtrlEx::columnsWidth() const {
    int width = 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
    for (int w : m_columnWidths)
        width += w;
    return width;
}

QSize CMFCListCtrlEx::minimumSizeHint() const {
    // The headings and two rows stay visible however small the window gets.
    const int height = 2 * frameWidth() + horizontalHeader()->sizeHint().height() +
                       2 * verticalHeader()->defaultSectionSize();
    return QSize(columnsWidth(), height);
}

QSize CMFCListCtrlEx::sizeHint() const {
    return m_templateSize.expandedTo(minimumSizeHint());
}

void CMFCListCtrlEx::setSelectionMark(int row) {
    if (m_selectionMark == row)
        return;
    m_selectionMark = row;
    Q_EMIT selectionMarkChanged(row);
}

void CMFCListCtrlEx::deleteAllItems() {
    clearSelection();
    setRowCount(0);
    setSelectionMark(-1);
}

void CMFCListCtrlEx::appendRow(const QStringList& texts) {
    const int row = rowCount();
    insertRow(row);
    for (int column = 0; column < texts.size() && column < columnCount(); ++column) {
        auto* item = new QTableWidgetItem(texts.at(column));
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        setItem(row, column, item);
    }
}

void CMFCListCtrlEx::selectAndShow(int row) {
    if (row < 0 || row >= rowCount() || columnCount() == 0)
        return;
    const QModelIndex index = model()->index(row, 0);
    selectionModel()->setCurrentIndex(index,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    scrollTo(index, QAbstractItemView::EnsureVisible);
}

QList<int> CMFCListCtrlEx::selectedRows() const {
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CMFCListCtrlEx::mousePressEvent(QMouseEvent* event) {
    QTableWidget::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && !(event->modifiers() & Qt::ShiftModifier))
        setSelectionMark(index.row());
}

void CMFCListCtrlEx::keyPressEvent(QKeyEvent* event) {
    const int before = currentRow();
    QTableWidget::keyPressEvent(event);
    const int after = currentRow();
    if (after >= 0 && after != before && !(event->modifiers() & Qt::ShiftModifier))
        setSelectionMark(after);
}
