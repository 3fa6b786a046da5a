// Status log window.
#include "ui/CStatusLogDlg.h"

#include "ui/DialogUnits.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

// Shows a list of timed status texts as read-only lines. The dialog keeps no history: the caller
// hands over the complete list through setEntries(), which formats each entry with line() and
// replaces the whole text.
CStatusLogDlg::CStatusLogDlg(QWidget* parent) : QDialog(parent), m_view(new QPlainTextEdit(this)) {
    setWindowTitle(QStringLiteral("状態の履歴"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    m_view->setObjectName(QStringLiteral("statusLog"));
    m_view->setReadOnly(true);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setMinimumSize(du.size(320, 120));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("閉じる"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(du.x(6), du.y(6), du.x(6), du.y(6));
    column->addWidget(m_view, 1);
    column->addWidget(buttons);
}

// Static, so that the main window can use the same format for its status tooltip.
QString CStatusLogDlg::line(const Entry& entry) {
    return entry.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("  ") +
           entry.text;
}

void CStatusLogDlg::setEntries(const QList<Entry>& entries) {
    QStringList lines;
    lines.reserve(entries.size());
    for (const Entry& entry : entries)
        lines << line(entry);
    m_view->setPlainText(lines.join(u'\n'));
    // Replacing the text resets the scroll position, so the view is moved to the end, where the
    // newest entry is.
    m_view->verticalScrollBar()->setValue(m_view->verticalScrollBar()->maximum());
}
