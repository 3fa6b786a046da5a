// The published service list panel: the services of the public service manager, with Add,
// Change and Delete through the entry dialog. Owns its controls; registered with the manager
// as a UI listener for its whole life.
#pragma once

#include "publicservice/CPublicServiceUIListener.h"

#include <QWidget>

class CMFCListCtrlEx;
class QPushButton;

class CPublicServiceDlg : public QWidget, public CPublicServiceUIListener {
    Q_OBJECT
public:
    explicit CPublicServiceDlg(QWidget* parent = nullptr);
    ~CPublicServiceDlg() override;

    static QSize templateSize() { return QSize(202, 76); }

    void notifyOnChangeService() override;
    void refreshList();

    void onAddClicked();
    void onChangeClicked();
    void onDeleteClicked();

    CMFCListCtrlEx* serviceList() const { return m_list; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* changeButton() const { return m_change; }
    QPushButton* deleteButton() const { return m_delete; }

private:
    CMFCListCtrlEx* m_list;
    QPushButton* m_add;
    QPushButton* m_change;
    QPushButton* m_delete;
};
