// Container of the three panels.
#include "ui/CControlDlg.h"

#include "ui/CConDlg.h"
#include "ui/CPublicServiceDlg.h"
#include "ui/CPublicServiceSessionDlg.h"
#include "ui/DialogUnits.h"

#include <QApplication>

namespace {
// The panels' places in the container, in their (shared) template units.
constexpr QPoint kConnectionAt(5, 5);
constexpr QPoint kServiceAt(149, 5);
constexpr QPoint kSessionAt(5, 90);

void placePanel(QWidget* panel, const DialogUnits& du, QPoint at, QSize size, int edge) {
    panel->setGeometry(du.rect(at.x(), at.y(), size.width(), size.height()).translated(edge, edge));
}
} // namespace

CControlDlg::CControlDlg(QWidget* parent)
    : QFrame(parent), m_connectionPanel(nullptr), m_servicePanel(nullptr), m_sessionPanel(nullptr) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    // The client edge: a sunken two-pixel frame around the client area.
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    setLineWidth(2);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(kContainerColor));
    setPalette(colours);

    const int edge = frameWidth();
    const QRect client = du.rect(templateRect().x(), templateRect().y(), templateRect().width(),
                                 templateRect().height());
    m_placement = QRect(client.topLeft(), client.size() + QSize(2 * edge, 2 * edge));
    setFixedSize(m_placement.size());

    m_connectionPanel = new CConDlg(this);
    placePanel(m_connectionPanel, du, kConnectionAt, CConDlg::templateSize(), edge);
    m_servicePanel = new CPublicServiceDlg(this);
    placePanel(m_servicePanel, du, kServiceAt, CPublicServiceDlg::templateSize(), edge);
    m_sessionPanel = new CPublicServiceSessionDlg(this);
    placePanel(m_sessionPanel, du, kSessionAt, CPublicServiceSessionDlg::templateSize(), edge);
    // A panel's own default background, not the container's dark grey, behind its controls.
    for (QWidget* panel :
         {static_cast<QWidget*>(m_servicePanel), static_cast<QWidget*>(m_sessionPanel)}) {
        panel->setAutoFillBackground(true);
        QPalette own = panel->palette();
        own.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
        panel->setPalette(own);
    }
}

CControlDlg::~CControlDlg() {
    destroyPanels();
}

void CControlDlg::destroyPanels() {
    delete m_sessionPanel;
    m_sessionPanel = nullptr;
    delete m_servicePanel;
    m_servicePanel = nullptr;
    delete m_connectionPanel;
    m_connectionPanel = nullptr;
}
