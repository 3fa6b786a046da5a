// The status log: the recent status texts of the main window, each with the time it came,
// newest last. A window of its own beside the main window, not modal; it follows the history
// while open. Owns its list widget, not the history.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QList>

class QPlainTextEdit;

class CStatusLogDlg : public QDialog {
    Q_OBJECT
public:
    struct Entry {
        QDateTime time;
        QString text;
    };

    explicit CStatusLogDlg(QWidget* parent = nullptr);

    // Shows `entries` (oldest first) and keeps the newest in view.
    void setEntries(const QList<Entry>& entries);
    // One line as the log shows it: "2026-12-18 04:40:12  text".
    static QString line(const Entry& entry);

    QPlainTextEdit* view() const { return m_view; }

private:
    QPlainTextEdit* m_view;
};
