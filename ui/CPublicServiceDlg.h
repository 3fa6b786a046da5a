// The published service list panel: the services of the public service manager, with Add,
// Change and Delete through the entry dialog; Change and Delete are enabled while the marked
// row is selected. The rows follow the manager's changes one row at a time, merged to at most
// about ten updates a second. Owns its controls; registered with the manager as a UI listener
// for its whole life.
#pragma once

#include "publicservice/CPublicServiceUIListener.h"
#include "ui/ServiceListPanel.h"

class CoalescedRefresh;

class CPublicServiceDlg : public ServiceListPanel, public CPublicServiceUIListener {
    Q_OBJECT
public:
    explicit CPublicServiceDlg(QWidget* parent = nullptr);
    ~CPublicServiceDlg() override;

    static QSize templateSize() { return QSize(202, 76); }

    void notifyOnChangeService() override;
    // Brings the rows up to date with the manager now (the merged updates call it).
    void refreshList();
    CoalescedRefresh* updates() const { return m_updates; }

    void onAddClicked();
    void onChangeClicked();
    void onDeleteClicked();

    QPushButton* addButton() const { return button(0); }
    QPushButton* changeButton() const { return button(1); }
    QPushButton* deleteButton() const { return button(2); }

private:
    void updateButtons();
    // The marked row once the rows match the manager's list; -1 without one.
    int actionRow();

    CoalescedRefresh* m_updates;
};
