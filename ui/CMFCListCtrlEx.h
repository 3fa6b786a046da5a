// The report-style list of the service and session panels (a QTableWidget): fixed columns, grid
// lines, whole-row selection, header sort marks that never reorder rows, and the list's selection
// mark. Owns its rows.
#pragma once

#include "ui/ListUpdateClock.h"

#include <QTableWidget>

class CMFCListCtrlEx : public QTableWidget {
    Q_OBJECT
public:
    explicit CMFCListCtrlEx(QWidget* parent = nullptr);

    // Adds a left-aligned column of `width` pixels (an empty heading is allowed). The last
    // column takes whatever room is left, so the rows always reach the right edge.
    void addColumn(const QString& heading, int width);

    // The size the list has at the window's default size (its template rectangle). The list
    // never asks for less than its columns need: no horizontal scroll bar while they fit.
    void setTemplateSize(QSize size) {
        m_templateSize = size;
        updateGeometry();
    }
    // The width every column needs, with the frame and room for a vertical scroll bar.
    int columnsWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The selection mark: the row that last received the selection anchor (a click or a key
    // press without Shift). It outlives the highlight; -1 means none. Removing every row
    // resets it; setting it to a row that does not exist is allowed and kept.
    int selectionMark() const { return m_selectionMark; }
    void setSelectionMark(int row);

    // Removes every row (and so the mark).
    void deleteAllItems();
    // Appends a row of plain texts.
    void appendRow(const QStringList& texts);
    // Gives `row` the selected state and the current-item focus, and scrolls it fully into view.
    void selectAndShow(int row);
    // Rows whose selected state is set, in ascending order.
    QList<int> selectedRows() const;

    // Carries the mark across a rebuild of all rows: remember it, then `rebuild`, then mark
    // and select the same row index again when there is at least one row.
    template <typename Fn>
    void rebuild(Fn&& fillRows) {
        const ListUpdateClock clock;
        const int mark = m_selectionMark;
        setUpdatesEnabled(false);
        deleteAllItems();
        fillRows();
        if (mark >= 0 && rowCount() > 0) {
            setSelectionMark(mark);
            selectAndShow(mark);
        }
        setUpdatesEnabled(true);
    }

Q_SIGNALS:
    void selectionMarkChanged(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_selectionMark = -1;
    QList<int> m_columnWidths;
    QSize m_templateSize;
};
