// Published service list panel: display, add, change and delete with duplicate checks.
#include "ui/CPublicServiceDlg.h"

#include "publicservice/CPublicServiceManager.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPublicServiceEntryDlg.h"
#include "ui/CoalescedRefresh.h"
#include "ui/MessageBox.h"

#include <QPushButton>

namespace {
// Shows the services held by CPublicServiceManager and passes the user's additions, changes and
// deletions back to it. The manager's list is the single source: notifyOnChangeService() asks
// m_updates for a refresh, and refreshList() then rebuilds the rows from the manager. Row numbers
// double as manager indexes, so Change and Delete first bring the rows up to date through
// actionRow(). After writing to the manager the click handlers flush the pending refresh instead
// of editing rows themselves.
const QString kSelectFirst = QStringLiteral("削除したいサービスを選択してください.");
}

CPublicServiceDlg::CPublicServiceDlg(QWidget* parent)
    : ServiceListPanel(parent, QStringLiteral("他ノードに公開するサービス登録"),
                       QStringLiteral("serviceList"), QSize(138, 61),
                       {{{QStringLiteral("追加"), QStringLiteral("add")},
                         {QStringLiteral("変更"), QStringLiteral("change")},
                         {QStringLiteral("削除"), QStringLiteral("delete")}}}),
      m_updates(new CoalescedRefresh([this] { refreshList(); }, this)) {
    serviceList()->addColumn(QStringLiteral("Service Name"), 100);
    serviceList()->addColumn(QStringLiteral("Local Port"), 80);
    serviceList()->addColumn(QString(), 10);

    connect(addButton(), &QPushButton::clicked, this, &CPublicServiceDlg::onAddClicked);
    connect(changeButton(), &QPushButton::clicked, this, &CPublicServiceDlg::onChangeClicked);
    connect(deleteButton(), &QPushButton::clicked, this, &CPublicServiceDlg::onDeleteClicked);
    connect(serviceList(), &CMFCListCtrlEx::markedSelectionChanged, this,
            &CPublicServiceDlg::updateButtons);

    // Registration comes before the first fill, so a change reported from here on requests a
    // refresh of its own. The manager is looked up again at each use and may be absent, which
    // leaves the list empty.
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->addUIListener(this);
    refreshList();
    updateButtons();
}

// Unregisters so that the manager does not keep a pointer to a destroyed listener.
CPublicServiceDlg::~CPublicServiceDlg() {
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->removeUIListener(this);
}

void CPublicServiceDlg::notifyOnChangeService() {
    m_updates->request();
}

// Matched by place: an edit changes its row, a deletion removes its row, and the highlight
// stays with the service it was on.
void CPublicServiceDlg::refreshList() {
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    // Without a manager the count is 0, so the loop below never dereferences the null pointer.
    const int count = manager ? manager->getServiceCount() : 0;
    std::vector<ListRowModel::Row> rows;
    rows.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const PublicServiceInfo info = manager->getService(i);
        // The first member stays empty because these rows are matched by place, not by a key. The
        // last text belongs to the untitled third column.
        rows.push_back({QString(), {info.serviceName, QString::number(info.port), QString()}});
    }
    serviceList()->rows()->syncInPlace(std::move(rows));
}

// A merged refresh may still be waiting, and until it runs a row number can point at a different
// service in the manager. Flushing first makes the returned row usable as an index for
// getService(), changeService() and deleteService().
int CPublicServiceDlg::actionRow() {
    m_updates->flushPending();
    return serviceList()->markedSelectedRow();
}

void CPublicServiceDlg::updateButtons() {
    const bool marked = serviceList()->markedSelectedRow() >= 0;
    changeButton()->setEnabled(marked);
    deleteButton()->setEnabled(marked);
}

void CPublicServiceDlg::onAddClicked() {
    CPublicServiceEntryDlg dialog(this);
    dialog.serviceName.clear();
    dialog.port = 0;
    // A refused entry goes round the loop: the dialog keeps its fields and exec() shows them
    // again, so the user corrects the entry instead of retyping it. Cancel ends the loop with
    // nothing added.
    while (dialog.exec() == QDialog::Accepted) {
        CPublicServiceManager* manager = CPublicServiceManager::getInstance();
        if (!manager)
            return;
        PublicServiceInfo found;
        if (manager->findServiceByName(dialog.serviceName, found)) {
            MessageBox::show(this, QStringLiteral("設定したサービス名は既に登録済です."
                                                  "別の名前で登録してください."));
            continue;
        }
        if (manager->findServiceByPort(dialog.port, found)) {
            MessageBox::show(this, QStringLiteral("設定したポート番号はすでに登録済です."));
            continue;
        }
        manager->addService(PublicServiceInfo{dialog.serviceName, dialog.port});
        m_updates->flushPending(); // the user's own change shows at once
        return;
    }
}

void CPublicServiceDlg::onChangeClicked() {
    const int mark = actionRow();
    if (mark < 0) {
        MessageBox::show(this, kSelectFirst);
        return;
    }
    CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    if (!manager)
        return;
    const PublicServiceInfo current = manager->getService(mark);
    CPublicServiceEntryDlg dialog(this);
    dialog.serviceName = current.serviceName;
    dialog.port = current.port;
    while (dialog.exec() == QDialog::Accepted) {
        // exec() runs an event loop of its own, so the manager fetched before it may be gone by
        // now and is looked up afresh.
        manager = CPublicServiceManager::getInstance();
        if (!manager)
            return;
        if (manager->isDuplicateOfOther(mark, PublicServiceInfo{dialog.serviceName, dialog.port})) {
            MessageBox::show(this, QStringLiteral("変更したデータが他のデータと重複しています."));
            continue;
        }
        manager->changeService(mark, dialog.serviceName, dialog.port);
        m_updates->flushPending(); // the user's own change shows at once
        return;
    }
}

void CPublicServiceDlg::onDeleteClicked() {
    const int mark = actionRow();
    if (mark < 0) {
        MessageBox::show(this, kSelectFirst);
        return;
    }
    const int answer = MessageBox::show(this, QStringLiteral("選択したサービスを削除しますか？"),
                                        MessageBox::YesNo);
    // Only an explicit Yes deletes: a box closed any other way keeps the service.
    if (answer != MessageBox::IdYes)
        return;
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->deleteService(mark);
    m_updates->flushPending(); // the user's own change shows at once
}
