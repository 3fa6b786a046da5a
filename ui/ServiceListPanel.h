// A service list panel's frame: a caption across the top, the list under it growing with the
// window, and beside the list a column of three buttons that keep their size and places.
// The panels fill the list and act on the buttons. Owns its controls.
#pragma once

#include <QWidget>

#include <array>

class CMFCListCtrlEx;
class QPushButton;

class ServiceListPanel : public QWidget {
    Q_OBJECT
public:
    struct ButtonText {
        QString text;
        QString objectName;
    };

    // The list is named `listName` and is `listUnits` dialog units large in the template; the
    // buttons are given top to bottom.
    ServiceListPanel(QWidget* parent, const QString& caption, const QString& listName,
                     QSize listUnits, const std::array<ButtonText, 3>& buttons);

    CMFCListCtrlEx* serviceList() const { return m_list; }
    // 0, 1 or 2, top to bottom.
    QPushButton* button(int index) const { return m_buttons.at(size_t(index)); }

private:
    CMFCListCtrlEx* m_list;
    std::array<QPushButton*, 3> m_buttons;
};
