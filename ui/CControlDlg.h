// The container of the main window (a QFrame): a dark framed area holding the connection
// panel, the published service list, the connect service list and the session list, laid
// out so that the lists grow with the window. Owns the four panels.
#pragma once

#include <QFrame>

class CConDlg;
class CConnectServiceDlg;
class CPublicServiceDlg;
class CPublicServiceSessionDlg;

class CControlDlg : public QFrame {
    Q_OBJECT
public:
    explicit CControlDlg(QWidget* parent = nullptr);
    // Destroys the session list, the service lists, then the connection panel.
    ~CControlDlg() override;

    // Destroys the panels in order (each withdraws from its manager, the connection panel
    // writes "ONLINE"); safe to call more than once.
    void destroyPanels();

    CConDlg* connectionPanel() const { return m_connectionPanel; }
    CPublicServiceDlg* servicePanel() const { return m_servicePanel; }
    CConnectServiceDlg* connectServicePanel() const { return m_connectServicePanel; }
    CPublicServiceSessionDlg* sessionPanel() const { return m_sessionPanel; }

    static constexpr QRgb kContainerColor = 0xFF646464; // RGB(100,100,100)

private:
    CConDlg* m_connectionPanel;
    CPublicServiceDlg* m_servicePanel;
    CConnectServiceDlg* m_connectServicePanel;
    CPublicServiceSessionDlg* m_sessionPanel;
};
