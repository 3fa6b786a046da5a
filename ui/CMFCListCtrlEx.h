// The report-style list of the service and session panels (a QTableView over a ListRowModel):
// columns of template widths that share out any extra width of the window, grid lines,
// whole-row selection, header sort marks that never reorder rows, and the list's selection
// mark. Owns its model.
#pragma once

#include "ui/ListRowModel.h"

#include <QPersistentModelIndex>
#include <QTableView>

class CMFCListCtrlEx : public QTableView {
    Q_OBJECT
public:
    explicit CMFCListCtrlEx(QWidget* parent = nullptr);

    // Adds a left-aligned column of `width` pixels (an empty heading is allowed). Columns
    // share the list's width in proportion to their widths: a wider list widens all of them.
    // Only `Required` columns count towards the list's smallest size; below the sum of every
    // column's width all of them narrow alike, so the list never needs a horizontal scroll bar.
    enum class Column { Required, Extra };
    void addColumn(const QString& heading, int width, Column kind = Column::Required);

    // The size the list has at the window's default size (its template rectangle). The list
    // never asks for less than its columns need: no horizontal scroll bar while they fit.
    void setTemplateSize(QSize size) {
        m_templateSize = size;
        updateGeometry();
    }
    // The width the required columns need, with the frame and room for a vertical scroll bar.
    int columnsWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    ListRowModel* rows() const { return m_model; }
    int rowCount() const { return m_model->rowCount(); }
    int columnCount() const { return m_model->columnCount(); }
    QString text(int row, int column) const { return m_model->text(row, column); }
    QString heading(int column) const;

    // The selection mark: the row that last received the selection anchor (a click or a key
    // press without Shift). It outlives the highlight and moves with its row when rows above
    // it come or go; -1 means none. It goes when its row is removed; setting it to a row that
    // does not exist clears it.
    int selectionMark() const;
    void setSelectionMark(int row);
    // The marked row when it is also selected (highlighted), else -1: the row that buttons
    // acting on "the selected row" act on.
    int markedSelectedRow() const;

    // Gives `row` the selected state and the current-item focus, and scrolls it fully into view.
    void selectAndShow(int row);
    // Rows whose selected state is set, in ascending order.
    QList<int> selectedRows() const;

Q_SIGNALS:
    void selectionMarkChanged(int row);
    // The mark or the selection changed: markedSelectedRow() may have changed.
    void markedSelectionChanged();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitColumns();
    void checkMark();

    ListRowModel* m_model;
    QPersistentModelIndex m_mark;
    int m_lastMark = -1;
    QList<int> m_columnWidths;
    int m_requiredWidth = 0;
    QSize m_templateSize;
};
