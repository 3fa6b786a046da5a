// The Center connection settings dialog (a QDialog): own node name, Center host and port.
// Owns its controls.
#pragma once

#include <QDialog>

class CPortSpinBox;
class QLineEdit;
class QPushButton;

class CPropatyDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPropatyDlg(QWidget* parent = nullptr);

    // Filled by the caller before exec(), read back after Accepted.
    int port = 55000;
    QString nodeName;
    QString hostName;

    int exec() override;
    void accept() override;

    QLineEdit* nodeNameEdit() const { return m_nodeEdit; }
    QLineEdit* hostNameEdit() const { return m_hostEdit; }
    CPortSpinBox* portSpin() const { return m_portSpin; }
    QPushButton* okButton() const { return m_ok; }

private:
    QLineEdit* m_nodeEdit;
    QLineEdit* m_hostEdit;
    CPortSpinBox* m_portSpin;
    QPushButton* m_ok;
};
