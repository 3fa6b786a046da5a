// The published service list panel: the services of the public service manager, with Add,
// Change and Delete through the entry dialog. Owns its controls; registered with the manager
// as a UI listener for its whole life.
#pragma once

#include "publicservice/CPublicServiceUIListener.h"
#include "ui/ServiceListPanel.h"

class CPublicServiceDlg : public ServiceListPanel, public CPublicServiceUIListener {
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

    QPushButton* addButton() const { return button(0); }
    QPushButton* changeButton() const { return button(1); }
    QPushButton* deleteButton() const { return button(2); }
};
