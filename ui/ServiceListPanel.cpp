// Service list panel frame: the controls and their layout in dialog units.
#include "ui/ServiceListPanel.h"

#include "ui/CMFCListCtrlEx.h"
#include "ui/DialogUnits.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Builds the whole panel in the constructor: the list, three buttons and the caption become
// children of the panel, then nested layouts place them. Sizes and gaps are given in dialog units
// and converted through one DialogUnits value. No button is connected here; callers reach the
// controls through the accessors.
ServiceListPanel::ServiceListPanel(QWidget* parent, const QString& caption, const QString& listName,
                                   QSize listUnits, const std::array<ButtonText, 3>& buttons)
    : QWidget(parent),
      m_list(new CMFCListCtrlEx(this)), m_buttons{new QPushButton(buttons[0].text, this),
                                                  new QPushButton(buttons[1].text, this),
                                                  new QPushButton(buttons[2].text, this)} {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    m_list->setObjectName(listName);
    m_list->setTemplateSize(du.size(listUnits.width(), listUnits.height()));
    auto* label = new QLabel(caption, this);
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        m_buttons[i]->setObjectName(buttons[i].objectName);
        // 48 by 14 units is a minimum: a button whose text needs more room takes its size hint in
        // that direction, so the three widths can differ.
        m_buttons[i]->setFixedSize(du.size(48, 14).expandedTo(m_buttons[i]->sizeHint()));
    }

    // The list grows with the window; the buttons keep their size and their places.
    auto* column = new QVBoxLayout;
    // With the layout's own spacing at zero, the gaps are exactly the 4 and 10 units added below.
    column->setSpacing(0);
    column->addWidget(m_buttons[0]);
    column->addSpacing(du.y(4));
    column->addWidget(m_buttons[1]);
    column->addSpacing(du.y(10));
    column->addWidget(m_buttons[2]);
    // Takes up the spare height, which would otherwise spread the buttons apart.
    column->addStretch(1);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(du.x(6), du.y(1), du.x(4), du.y(3));
    grid->setHorizontalSpacing(du.x(6));
    grid->setVerticalSpacing(du.y(2));
    grid->addWidget(label, 0, 0, 1, 2);
    grid->addWidget(m_list, 1, 0);
    grid->addLayout(column, 1, 1);
    // Row 1 and column 0 meet at the list, so it receives the extra space both ways.
    grid->setRowStretch(1, 1);
    grid->setColumnStretch(0, 1);
}
