// The report-style list of the service and session panels: fixed columns, grid lines, whole-row
// selection, header sort marks that never reorder rows, and the list's selection mark.
// Owns its rows.
#pragma once

#include <QTableWidget>

class CMFCListCtrlEx : public QTableWidget {
    Q_OBJECT
public:
    explicit CMFCListCtrlEx(QWidget* parent = nullptr);

    // Adds a left-aligned column of `width` pixels (an empty heading is allowed).
    void addColumn(const QString& heading, int width);

    // The selection mark: the row that last received the selection anchor (a click or a key
    // press without Shift). It outlives the highlight; -1 means none. Removing every row
    // resets it; setting it to a row that does not exist is allowed and kept.
    int selectionMark() const { return m_selectionMark; }
    void setSelectionMark(int row) { m_selectionMark = row; }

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
        const int mark = m_selectionMark;
        setUpdatesEnabled(false);
        deleteAllItems();
        fillRows();
        if (mark >= 0 && rowCount() > 0) {
            m_selectionMark = mark;
            selectAndShow(mark);
        }
        setUpdatesEnabled(true);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_selectionMark = -1;
};
