// Connect service list panel: display, enable on a port, change the port, disable.
#include "ui/CConnectServiceDlg.h"

#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "platform/net/LocalPortProbe.h"
#include "ui/CConnectServiceEntryDlg.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/MessageBox.h"

#include <QPushButton>

namespace {
const QString kPortRegistered = QStringLiteral("設定したポート番号はすでに登録済です.");
const QString kPortBusy = QStringLiteral("設定したポート番号は他のプログラムが使用中です.");
const QString kGone = QStringLiteral("選択したサービスは現在利用できません.");
const QString kConfirmStop = QStringLiteral("選択したサービスの利用を停止しますか？");
} // namespace

CConnectServiceDlg::CConnectServiceDlg(QWidget* parent)
    : ServiceListPanel(parent, QStringLiteral("他ノードから利用するサービス登録"),
                       QStringLiteral("connectServiceList"), QSize(282, 65),
                       {{{QStringLiteral("利用開始"), QStringLiteral("enable")},
                         {QStringLiteral("ポート変更"), QStringLiteral("changePort")},
                         {QStringLiteral("利用停止"), QStringLiteral("disable")}}}) {
    serviceList()->addColumn(QStringLiteral("Node Name"), 100);
    serviceList()->addColumn(QStringLiteral("Service Name"), 100);
    serviceList()->addColumn(QStringLiteral("status"), 70);
    serviceList()->addColumn(QStringLiteral("Local Port"), 70);
    serviceList()->addColumn(QStringLiteral("Sessions"), 60);
    serviceList()->addColumn(QString(), 10);

    connect(enableButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onEnableClicked);
    connect(changeButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onChangeClicked);
    connect(disableButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onDisableClicked);
    connect(serviceList(), &CMFCListCtrlEx::selectionMarkChanged, this,
            &CConnectServiceDlg::updateButtons);

    if (CConnectServiceManager* manager = CConnectServiceManager::getInstance())
        manager->addUIListener(this);
    refreshList();
}

CConnectServiceDlg::~CConnectServiceDlg() {
    if (CConnectServiceManager* manager = CConnectServiceManager::getInstance())
        manager->removeUIListener(this);
}

void CConnectServiceDlg::notifyOnChangeService() {
    refreshList();
}

void CConnectServiceDlg::notifyOnChangeSession() {
    refreshList();
}

QString CConnectServiceDlg::stateLabel(const ConnectServiceInfo& entry,
                                       const CConnectServiceController* controller) {
    switch (entry.state) {
    case Offered:
        return QStringLiteral("未使用");
    case Enabled:
        return QStringLiteral("待機中");
    case Running:
        return controller && controller->listening ? QStringLiteral("受付中")
                                                   : QStringLiteral("受付不可");
    default:
        return QStringLiteral("未定義");
    }
}

void CConnectServiceDlg::refreshList() {
    const CConnectServiceManager* manager = CConnectServiceManager::getInstance();
    serviceList()->rebuild([this, manager] {
        if (!manager)
            return;
        for (const ConnectServiceInfo& entry : manager->services()) {
            const CConnectServiceController* controller =
                manager->controllerFor(entry.nodeName, entry.serviceName);
            serviceList()->appendRow(
                {entry.nodeName, entry.serviceName, stateLabel(entry, controller),
                 entry.localPort > 0 ? QString::number(entry.localPort) : QString(),
                 QString::number(controller ? controller->pairCount() : 0), QString()});
        }
    });
    updateButtons();
}

bool CConnectServiceDlg::markedEntry(ConnectServiceInfo& entry) const {
    const CConnectServiceManager* manager = CConnectServiceManager::getInstance();
    const int mark = serviceList()->selectionMark();
    if (!manager || mark < 0 || mark >= manager->services().size())
        return false;
    entry = manager->services().at(mark);
    return true;
}

void CConnectServiceDlg::updateButtons() {
    ConnectServiceInfo entry;
    const bool marked = markedEntry(entry);
    enableButton()->setEnabled(marked && entry.state == Offered);
    changeButton()->setEnabled(marked && entry.state != Offered);
    disableButton()->setEnabled(marked && entry.state != Offered);
}

void CConnectServiceDlg::onEnableClicked() {
    ConnectServiceInfo entry;
    if (markedEntry(entry) && entry.state == Offered)
        choosePort(entry);
}

void CConnectServiceDlg::onChangeClicked() {
    ConnectServiceInfo entry;
    if (markedEntry(entry) && entry.state != Offered)
        choosePort(entry);
}

void CConnectServiceDlg::choosePort(const ConnectServiceInfo& entry) {
    CConnectServiceEntryDlg dialog(this);
    dialog.nodeName = entry.nodeName;
    dialog.serviceName = entry.serviceName;
    dialog.port = entry.localPort;
    while (dialog.exec() == QDialog::Accepted) {
        // The dialog ran its own loop: the program may be ending, and the Center may have
        // changed the list meanwhile. The entry is found again by its names.
        CConnectServiceManager* manager = CConnectServiceManager::getInstance();
        if (!manager)
            return;
        if (manager->isPortTaken(dialog.port, entry.nodeName, entry.serviceName)) {
            MessageBox::show(this, kPortRegistered);
            continue;
        }
        const CConnectServiceController* own =
            manager->controllerFor(entry.nodeName, entry.serviceName);
        const bool ownPort = own && own->listening && own->localPort == dialog.port;
        if (!ownPort && !LocalPortProbe::canListen(dialog.port)) {
            MessageBox::show(this, kPortBusy);
            continue;
        }
        if (!manager->enableService(entry.nodeName, entry.serviceName, dialog.port))
            MessageBox::show(this, kGone);
        return;
    }
}

void CConnectServiceDlg::onDisableClicked() {
    ConnectServiceInfo entry;
    if (!markedEntry(entry) || entry.state == Offered)
        return;
    // Only an explicit Yes stops it: live sessions of the service end with it.
    if (MessageBox::show(this, kConfirmStop, MessageBox::YesNo) != MessageBox::IdYes)
        return;
    if (CConnectServiceManager* manager = CConnectServiceManager::getInstance())
        manager->disableService(entry.nodeName, entry.serviceName);
}
