// Published service list panel: display, add, change and delete with duplicate checks.
#include "ui/CPublicServiceDlg.h"

#include "publicservice/CPublicServiceManager.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPublicServiceEntryDlg.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QString kSelectFirst = QStringLiteral("削除したいサービスを選択してください.");
}

CPublicServiceDlg::CPublicServiceDlg(QWidget* parent)
    : QWidget(parent), m_list(new CMFCListCtrlEx(this)),
      m_add(new QPushButton(QStringLiteral("追加"), this)),
      m_change(new QPushButton(QStringLiteral("変更"), this)),
      m_delete(new QPushButton(QStringLiteral("削除"), this)) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    m_list->setObjectName(QStringLiteral("serviceList"));
    m_list->setTemplateSize(du.size(138, 61));
    auto* caption = new QLabel(QStringLiteral("他ノードに公開するサービス登録"), this);
    m_add->setObjectName(QStringLiteral("add"));
    m_change->setObjectName(QStringLiteral("change"));
    m_delete->setObjectName(QStringLiteral("delete"));
    for (QPushButton* button : {m_add, m_change, m_delete})
        button->setFixedSize(du.size(48, 14).expandedTo(button->sizeHint()));

    // The list grows with the window; the buttons keep their size and their places.
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(0);
    buttons->addWidget(m_add);
    buttons->addSpacing(du.y(4));
    buttons->addWidget(m_change);
    buttons->addSpacing(du.y(10));
    buttons->addWidget(m_delete);
    buttons->addStretch(1);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(du.x(6), du.y(1), du.x(4), du.y(3));
    grid->setHorizontalSpacing(du.x(6));
    grid->setVerticalSpacing(du.y(2));
    grid->addWidget(caption, 0, 0, 1, 2);
    grid->addWidget(m_list, 1, 0);
    grid->addLayout(buttons, 1, 1);
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);

    m_list->addColumn(QStringLiteral("Service Name"), 100);
    m_list->addColumn(QStringLiteral("Local Port"), 80);
    m_list->addColumn(QString(), 10);

    connect(m_add, &QPushButton::clicked, this, &CPublicServiceDlg::onAddClicked);
    connect(m_change, &QPushButton::clicked, this, &CPublicServiceDlg::onChangeClicked);
    connect(m_delete, &QPushButton::clicked, this, &CPublicServiceDlg::onDeleteClicked);

    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->addUIListener(this);
    refreshList();
}

CPublicServiceDlg::~CPublicServiceDlg() {
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->removeUIListener(this);
}

void CPublicServiceDlg::notifyOnChangeService() {
    refreshList();
}

void CPublicServiceDlg::refreshList() {
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    m_list->rebuild([this, manager] {
        const int count = manager ? manager->getServiceCount() : 0;
        for (int i = 0; i < count; ++i) {
            const PublicServiceInfo info = manager->getService(i);
            m_list->appendRow({info.serviceName, QString::number(info.port), QString()});
        }
    });
}

void CPublicServiceDlg::onAddClicked() {
    CPublicServiceEntryDlg dialog(this);
    dialog.serviceName.clear();
    dialog.port = 0;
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
        return;
    }
}

void CPublicServiceDlg::onChangeClicked() {
    const int mark = m_list->selectionMark();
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
        manager = CPublicServiceManager::getInstance();
        if (!manager)
            return;
        if (manager->isDuplicateOfOther(mark, PublicServiceInfo{dialog.serviceName, dialog.port})) {
            MessageBox::show(this, QStringLiteral("変更したデータが他のデータと重複しています."));
            continue;
        }
        manager->changeService(mark, dialog.serviceName, dialog.port);
        return;
    }
}

void CPublicServiceDlg::onDeleteClicked() {
    const int mark = m_list->selectionMark();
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
}
