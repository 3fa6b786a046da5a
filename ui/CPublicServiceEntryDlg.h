// The entry dialog for one published service: a name and a local port, checked on OK.
// Owns its controls.
#pragma once

#include <QDialog>

class CPortSpinBox;
class QLineEdit;
class QPushButton;

class CPublicServiceEntryDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPublicServiceEntryDlg(QWidget* parent = nullptr);

    // Filled by the caller before exec(), read back after it ends with Accepted; every exec()
    // shows them again, so a refused entry reopens with what the user typed.
    QString serviceName;
    int port = 0;

    int exec() override;
    void accept() override;

    QLineEdit* serviceNameEdit() const { return m_nameEdit; }
    CPortSpinBox* portSpin() const { return m_portSpin; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }

private:
    QLineEdit* m_nameEdit;
    CPortSpinBox* m_portSpin;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
