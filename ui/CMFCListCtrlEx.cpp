// Report list with a selection mark.
#include "ui/CMFCListCtrlEx.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

CMFCListCtrlEx::CMFCListCtrlEx(QWidget* parent)
    : QTableView(parent), m_model(new ListRowModel(this)) {
    setModel(m_model);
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
    // Without focus the highlight is dimmed, not gone: the row the buttons act on stays in
    // sight while the user presses them.
    QPalette colours = palette();
    QColor dimmed = colours.color(QPalette::Active, QPalette::Highlight);
    dimmed.setAlpha(110);
    colours.setColor(QPalette::Inactive, QPalette::Highlight, dimmed);
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Active, QPalette::Text));
    setPalette(colours);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CMFCListCtrlEx::markedSelectionChanged);
    // A row removed under the mark takes the mark with it.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &CMFCListCtrlEx::checkMark);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &CMFCListCtrlEx::checkMark);
    connect(m_model, &QAbstractItemModel::modelReset, this, &CMFCListCtrlEx::checkMark);
}

void CMFCListCtrlEx::addColumn(const QString& heading, int width, Column kind) {
    m_model->addColumn(heading);
    m_columnWidths.append(width);
    if (kind == Column::Required)
        m_requiredWidth += width;
    setColumnWidth(int(m_columnWidths.size()) - 1, width);
    updateGeometry();
    fitColumns();
}

QString CMFCListCtrlEx::heading(int column) const {
    return m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
}

int CMFCListCtrlEx::columnsWidth() const {
    return 2 * frameWidth() + verticalScrollBar()->sizeHint().width() + m_requiredWidth;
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

void CMFCListCtrlEx::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    fitColumns();
}

// The room is shared in proportion to the columns' widths, but where there is room no column
// gets less than its heading needs (up to its own width): a narrow window squeezes the wide
// columns first instead of cutting every heading. The last column takes what rounding leaves.
void CMFCListCtrlEx::fitColumns() {
    const int count = int(m_columnWidths.size());
    if (count < 2)
        return;
    const int room = viewport()->width();
    QList<int> floor(count - 1);
    int floors = 0;
    for (int c = 0; c + 1 < count; ++c) {
        // The heading's text and margins; the sort mark's room is not counted, it comes and goes.
        const QString text = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        const int heading =
            horizontalHeader()->fontMetrics().horizontalAdvance(text) +
            3 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, horizontalHeader());
        floor[c] = std::min(heading, m_columnWidths[c]);
        floors += floor[c];
    }
    // Columns held at their floor leave the rest of the room to the others, in proportion;
    // a second pass settles the ones the first pass pushed below their floor.
    QList<bool> held(count - 1, floors > room);
    QList<int> widths(count - 1);
    for (int pass = 0; pass < count; ++pass) {
        int free = room, share = 0;
        for (int c = 0; c + 1 < count; ++c) {
            if (held[c] && floors <= room)
                free -= floor[c];
            else
                share += m_columnWidths[c];
        }
        share += m_columnWidths[count - 1];
        const double scale = share > 0 ? double(std::max(free, 0)) / double(share) : 0.0;
        bool settled = true;
        for (int c = 0; c + 1 < count; ++c) {
            if (held[c] && floors <= room) {
                widths[c] = floor[c];
                continue;
            }
            widths[c] = int(m_columnWidths[c] * scale);
            if (floors <= room && widths[c] < floor[c]) {
                held[c] = true;
                settled = false;
            }
        }
        if (settled)
            break;
    }
    for (int c = 0; c + 1 < count; ++c)
        setColumnWidth(c, widths[c]);
}

int CMFCListCtrlEx::selectionMark() const {
    return m_mark.isValid() ? m_mark.row() : -1;
}

void CMFCListCtrlEx::setSelectionMark(int row) {
    m_mark = row >= 0 && row < rowCount() ? QPersistentModelIndex(m_model->index(row, 0))
                                          : QPersistentModelIndex();
    checkMark();
}

void CMFCListCtrlEx::checkMark() {
    const int now = selectionMark();
    if (now == m_lastMark)
        return;
    m_lastMark = now;
    Q_EMIT selectionMarkChanged(now);
    Q_EMIT markedSelectionChanged();
}

int CMFCListCtrlEx::markedSelectedRow() const {
    const int mark = selectionMark();
    return mark >= 0 && selectionModel()->isRowSelected(mark, QModelIndex()) ? mark : -1;
}

void CMFCListCtrlEx::selectAndShow(int row) {
    if (row < 0 || row >= rowCount() || columnCount() == 0)
        return;
    const QModelIndex index = m_model->index(row, 0);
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
    QTableView::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && !(event->modifiers() & Qt::ShiftModifier))
        setSelectionMark(index.row());
}

void CMFCListCtrlEx::keyPressEvent(QKeyEvent* event) {
    const int before = currentIndex().row();
    QTableView::keyPressEvent(event);
    const int after = currentIndex().row();
    if (after >= 0 && after != before && !(event->modifiers() & Qt::ShiftModifier))
        setSelectionMark(after);
}
