// The connect service list panel: the other nodes' services the Center offers this node and
// those the user wants here, each with its state, local port and live sessions; the user
// starts offering one on a local port, changes the port or stops it. Owns its controls;
// registered with the connect service manager as a UI listener for its whole life. The rows
// follow the manager's changes one row at a time, merged to at most about ten updates a
// second; the buttons act on the marked row while it is selected and are disabled otherwise.
#pragma once

#include "connectservice/CConnectServiceUIListener.h"
#include "connectservice/ConnectServiceInfo.h"
#include "ui/ServiceListPanel.h"

class CConnectServiceController;
class CoalescedRefresh;

class CConnectServiceDlg : public ServiceListPanel, public CConnectServiceUIListener {
    Q_OBJECT
public:
    explicit CConnectServiceDlg(QWidget* parent = nullptr);
    ~CConnectServiceDlg() override;

    static QSize templateSize() { return QSize(346, 80); }

    void notifyOnChangeService() override;
    void notifyOnChangeSession() override;
    // Brings the rows up to date with the manager now (the merged updates call it).
    void refreshList();
    CoalescedRefresh* updates() const { return m_updates; }

    // Offered entry: ask for a port and start listening there.
    void onEnableClicked();
    // Enabled or Running entry: ask for another port and move there.
    void onChangeClicked();
    // Enabled or Running entry: after a Yes, stop listening (live sessions end).
    void onDisableClicked();

    // The state column: "未使用" offered only, "待機中" wanted but not offered now, "受付中"
    // listening, "受付不可" offered and wanted but the port could not be opened.
    static QString stateLabel(const ConnectServiceInfo& entry,
                              const CConnectServiceController* controller);

    QPushButton* enableButton() const { return button(0); }
    QPushButton* changeButton() const { return button(1); }
    QPushButton* disableButton() const { return button(2); }

private:
    // The entry under the selection mark, if the mark is on a row.
    bool markedEntry(ConnectServiceInfo& entry) const;
    void choosePort(const ConnectServiceInfo& entry);
    void updateButtons();

    CoalescedRefresh* m_updates;
};
