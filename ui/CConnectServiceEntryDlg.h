// The port dialog of one connect service: the other node's name and service shown as they
// came from the Center, and the local port to offer it on, checked on OK. Owns its controls.
#pragma once

#include <QDialog>

class CPortSpinBox;
class QLineEdit;
class QPushButton;

class CConnectServiceEntryDlg : public QDialog {
    Q_OBJECT
public:
    explicit CConnectServiceEntryDlg(QWidget* parent = nullptr);

    // Filled by the caller before exec(); port is read back after Accepted. Every exec()
    // shows them again, so a refused port reopens with what the user typed.
    QString nodeName;
    QString serviceName;
    int port = 0;

    int exec() override;
    void accept() override;

    QLineEdit* nodeNameEdit() const { return m_nodeEdit; }
    QLineEdit* serviceNameEdit() const { return m_serviceEdit; }
    CPortSpinBox* portSpin() const { return m_portSpin; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    QLineEdit* m_nodeEdit;
    QLineEdit* m_serviceEdit;
    CPortSpinBox* m_portSpin;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
