// Container of the panels.
#include "ui/CControlDlg.h"

#include "ui/CConDlg.h"
#include "ui/CConnectServiceDlg.h"
#include "ui/CPublicServiceDlg.h"
#include "ui/CPublicServiceSessionDlg.h"
#include "ui/DialogUnits.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

CControlDlg::CControlDlg(QWidget* parent)
    : QFrame(parent), m_connectionPanel(nullptr), m_servicePanel(nullptr),
      m_connectServicePanel(nullptr), m_sessionPanel(nullptr) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    // The client edge: a sunken two-pixel frame around the client area.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setLineWidth(2);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(kContainerColor));
    setPalette(colours);

    m_connectionPanel = new CConDlg(this);
    m_servicePanel = new CPublicServiceDlg(this);
    m_connectServicePanel = new CConnectServiceDlg(this);
    m_sessionPanel = new CPublicServiceSessionDlg(this);
    // A list panel's own default background, not the container's dark grey, behind its
    // controls.
    for (QWidget* panel :
         {static_cast<QWidget*>(m_servicePanel), static_cast<QWidget*>(m_connectServicePanel),
          static_cast<QWidget*>(m_sessionPanel)}) {
        panel->setAutoFillBackground(true);
        QPalette own = panel->palette();
        own.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
        panel->setPalette(own);
    }

    // The panels' places at the default size: the connection panel at 5,5 beside the
    // published services at 149,5, the lists below them 9 units apart, in the container's
    // template units. When the window grows the lists take the room; the connection panel
    // keeps its size.
    auto* top = new QHBoxLayout;
    top->setSpacing(du.x(8));
    top->addWidget(m_connectionPanel, 0, Qt::AlignTop);
    top->addWidget(m_servicePanel, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(du.x(5), du.y(5), du.x(8), du.y(7));
    column->setSpacing(du.y(9));
    column->addLayout(top, 1);
    column->addWidget(m_connectServicePanel, 1);
    column->addWidget(m_sessionPanel, 2);
}

CControlDlg::~CControlDlg() {
    destroyPanels();
}

void CControlDlg::destroyPanels() {
    delete m_sessionPanel;
    m_sessionPanel = nullptr;
    delete m_connectServicePanel;
    m_connectServicePanel = nullptr;
    delete m_servicePanel;
    m_servicePanel = nullptr;
    delete m_connectionPanel;
    m_connectionPanel = nullptr;
}
