// The container of the main window: a dark framed area holding the connection panel, the
// published service list and the session list. Owns the three panels.
#pragma once

#include <QFrame>

class CConDlg;
class CPublicServiceDlg;
class CPublicServiceSessionDlg;

class CControlDlg : public QFrame {
    Q_OBJECT
public:
    explicit CControlDlg(QWidget* parent = nullptr);
    // Destroys the session list, the service list, then the connection panel.
    ~CControlDlg() override;

    // Where the container sits in the main window and its client size, in its own units.
    static QRect templateRect() { return QRect(5, 15, 359, 210); }
    // The whole widget (client area and sunken edge) at its place in the parent.
    QRect placement() const { return m_placement; }

    // Destroys the panels in order (each withdraws from its manager, the connection panel
    // writes "ONLINE"); safe to call more than once.
    void destroyPanels();

    CConDlg* connectionPanel() const { return m_connectionPanel; }
    CPublicServiceDlg* servicePanel() const { return m_servicePanel; }
    CPublicServiceSessionDlg* sessionPanel() const { return m_sessionPanel; }

    static constexpr QRgb kContainerColor = 0xFF646464; // RGB(100,100,100)

private:
    CConDlg* m_connectionPanel;
    CPublicServiceDlg* m_servicePanel;
    CPublicServiceSessionDlg* m_sessionPanel;
    QRect m_placement;
};
