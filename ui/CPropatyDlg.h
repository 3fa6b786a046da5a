// The Center connection settings dialog (a QDialog): own node name, Center host and port, and
// TLS with its three files (the CA, this node's certificate and key; relative paths are
// relative to the settings directory). Owns its controls.
#pragma once

#include <QDialog>

class CPortSpinBox;
class QCheckBox;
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
    bool tls = false;
    QString tlsCa;
    QString tlsCertificate;
    QString tlsKey;
    // Where relative file names start, for the file pickers.
    QString settingsDirectory;

    int exec() override;
    void accept() override;

    QLineEdit* nodeNameEdit() const { return m_nodeEdit; }
    QLineEdit* hostNameEdit() const { return m_hostEdit; }
    CPortSpinBox* portSpin() const { return m_portSpin; }
    QPushButton* okButton() const { return m_ok; }
    QCheckBox* tlsCheck() const { return m_tlsCheck; }
    QLineEdit* tlsCaEdit() const { return m_tlsEdits[0]; }
    QLineEdit* tlsCertificateEdit() const { return m_tlsEdits[1]; }
    QLineEdit* tlsKeyEdit() const { return m_tlsEdits[2]; }

private:
    void enableTlsFiles();
    void pickFile(QLineEdit* edit, const QString& title);

    QLineEdit* m_nodeEdit;
    QLineEdit* m_hostEdit;
    CPortSpinBox* m_portSpin;
    QPushButton* m_ok;
    QCheckBox* m_tlsCheck;
    QLineEdit* m_tlsEdits[3];
    QPushButton* m_tlsPick[3];
};
