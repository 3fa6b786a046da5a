// Session list panel.
#include "ui/CPublicServiceSessionDlg.h"

#include "publicservice/CPublicServiceManager.h"
#include "relay/CConnectPair.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/DialogUnits.h"

#include <QLabel>
#include <QVBoxLayout>

CPublicServiceSessionDlg::CPublicServiceSessionDlg(QWidget* parent)
    : QWidget(parent), m_list(new CMFCListCtrlEx(this)) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    auto* caption = new QLabel(QStringLiteral("Public Service Session List"), this);
    m_list->setObjectName(QStringLiteral("sessionList"));
    m_list->setTemplateSize(du.size(336, 96));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(du.x(6), du.y(2), du.x(4), du.y(5));
    column->setSpacing(du.y(2));
    column->addWidget(caption);
    column->addWidget(m_list, 1);

    m_list->addColumn(QStringLiteral("Service Name"), 100);
    m_list->addColumn(QStringLiteral("Port"), 100);
    m_list->addColumn(QStringLiteral("SessionID"), 100);
    m_list->addColumn(QStringLiteral("status"), 100);
    m_list->addColumn(QStringLiteral("reqNode"), 100);
    m_list->addColumn(QString(), 10);

    // The list stays empty until the first session change.
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->addUIListener(this);
}

CPublicServiceSessionDlg::~CPublicServiceSessionDlg() {
    if (CPublicServiceManager* manager = CPublicServiceManager::getInstance())
        manager->removeUIListener(this);
}

void CPublicServiceSessionDlg::notifyOnChangeSession() {
    refreshList();
}

void CPublicServiceSessionDlg::refreshList() {
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    m_list->rebuild([this, manager] {
        const int count = manager ? manager->getSessionCount() : 0;
        for (int i = 0; i < count; ++i) {
            const CConnectPair* pair = manager->getSession(i);
            if (!pair)
                continue;
            m_list->appendRow({pair->getServiceName(), QString::number(pair->localPort),
                               QString::number(pair->sessionID),
                               CConnectPair::statusLabel(pair->status), pair->getReqNode(),
                               QString()});
        }
    });
}
