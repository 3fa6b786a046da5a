// Connect service list panel: display, enable on a port, change the port, disable.
#include "ui/CConnectServiceDlg.h"

#include "connectservice/CConnectServiceController.h"
#include "connectservice/CConnectServiceManager.h"
#include "platform/net/LocalPortProbe.h"
#include "ui/CConnectServiceEntryDlg.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CoalescedRefresh.h"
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
                         {QStringLiteral("利用停止"), QStringLiteral("disable")}}}),
      m_updates(new CoalescedRefresh([this] { refreshList(); }, this)) {
    serviceList()->addColumn(QStringLiteral("Node Name"), 100);
    serviceList()->addColumn(QStringLiteral("Service Name"), 100);
    serviceList()->addColumn(QStringLiteral("status"), 70);
    serviceList()->addColumn(QStringLiteral("Local Port"), 70);
    serviceList()->addColumn(QStringLiteral("Sessions"), 60);
    serviceList()->addColumn(QString(), 10);

    connect(enableButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onEnableClicked);
    connect(changeButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onChangeClicked);
    connect(disableButton(), &QPushButton::clicked, this, &CConnectServiceDlg::onDisableClicked);
    connect(serviceList(), &CMFCListCtrlEx::markedSelectionChanged, this,
            &CConnectServiceDlg::updateButtons);

    if (CConnectServiceManager* manager = CConnectServiceManager::getInstance())
        manager->addUIListener(this);
    refreshList();
}

CConnectServiceDlg::~CConnectServiceDlg() {
    if (CConnectServiceManager* manager = CConnectServiceManager::getInstance())
        manager->removeUIListener(this);
}

// Both are called from inside the manager's handling of the Center's messages and of the
// sessions' events: nothing here may cost more than a flag.
void CConnectServiceDlg::notifyOnChangeService() {
    m_updates->request();
}

void CConnectServiceDlg::notifyOnChangeSession() {
    m_updates->request();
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

// Rows are matched by the entry's names, so a change to one entry touches its row only and
// the highlight stays on the entry it was on.
void CConnectServiceDlg::refreshList() {
    const CConnectServiceManager* manager = CConnectServiceManager::getInstance();
    std::vector<ListRowModel::Row> rows;
    if (manager) {
        rows.reserve(size_t(manager->services().size()));
        for (const ConnectServiceInfo& entry : manager->services()) {
            const CConnectServiceController* controller =
                manager->controllerFor(entry.nodeName, entry.serviceName);
            // The node name's length in front keeps two different pairs of names apart.
            rows.push_back(
                {QString::number(entry.nodeName.size()) + u':' + entry.nodeName + entry.serviceName,
                 {entry.nodeName, entry.serviceName, stateLabel(entry, controller),
                  entry.localPort > 0 ? QString::number(entry.localPort) : QString(),
                  QString::number(controller ? controller->pairCount() : 0), QString()}});
        }
    }
    serviceList()->rows()->sync(std::move(rows));
    updateButtons();
}

bool CConnectServiceDlg::markedEntry(ConnectServiceInfo& entry) const {
    const CConnectServiceManager* manager = CConnectServiceManager::getInstance();
    const int mark = serviceList()->markedSelectedRow();
    // The rows may lag the manager's list by one merged update: the entry is found by the
    // names its row shows.
    if (!manager || mark < 0)
        return false;
    const QString node = serviceList()->text(mark, 0);
    const QString service = serviceList()->text(mark, 1);
    for (const ConnectServiceInfo& e : manager->services()) {
        if (e.sameService(node, service)) {
            entry = e;
            return true;
        }
    }
    return false;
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
        const bool taken = manager->enableService(entry.nodeName, entry.serviceName, dialog.port);
        // The user's own change shows at once, buttons included.
        m_updates->flushPending();
        if (!taken)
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
    m_updates->flushPending(); // the user's own change shows at once
}
