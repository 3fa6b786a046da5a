// Center connection settings dialog and its node-name check.
#include "ui/CPropatyDlg.h"

#include "platform/base/SettingLimits.h"
#include "ui/CPortSpinBox.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// Edits the Center connection settings held in the dialog's public fields. The constructor builds
// the controls once; `exec()` copies the fields into them on each showing, and `accept()` copies
// them back while checking node name, host, port and TLS files in that order. The first failed
// check shows a message and leaves the dialog open. Because fields are overwritten as the checks
// proceed, they form a complete, checked set only after the dialog was accepted.
CPropatyDlg::CPropatyDlg(QWidget* parent)
    : QDialog(parent), m_nodeEdit(new QLineEdit(this)), m_hostEdit(new QLineEdit(this)),
      m_portSpin(new CPortSpinBox(this)), m_ok(new QPushButton(QStringLiteral("OK"), this)),
      m_tlsCheck(new QCheckBox(QStringLiteral("TLSで暗号化する"), this)) {
    setWindowTitle(QStringLiteral("Center接続設定"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    setFixedSize(du.size(154, 222));

    auto* nodeGroup = new QGroupBox(QStringLiteral("自ノード名称"), this);
    du.place(nodeGroup, 6, 6, 132, 36);
    m_nodeEdit->setObjectName(QStringLiteral("nodeName"));
    du.place(m_nodeEdit, 24, 18, 102, 14);
    auto* destGroup = new QGroupBox(QStringLiteral("接続先設定"), this);
    du.place(destGroup, 6, 48, 132, 63);
    auto* hostLabel = new QLabel(QStringLiteral("HostName/IpAddress"), this);
    du.placeText(hostLabel, 16, 63, 69, 8);
    m_hostEdit->setObjectName(QStringLiteral("hostName"));
    du.place(m_hostEdit, 24, 72, 102, 14);
    auto* portLabel = new QLabel(QStringLiteral("Port"), this);
    du.placeText(portLabel, 27, 92, 14, 8);
    m_portSpin->setObjectName(QStringLiteral("port"));
    du.place(m_portSpin, 48, 90, 54, 14);
    auto* tlsGroup = new QGroupBox(QStringLiteral("TLS"), this);
    du.place(tlsGroup, 6, 117, 132, 78);
    m_tlsCheck->setObjectName(QStringLiteral("tls"));
    du.placeText(m_tlsCheck, 14, 129, 110, 10);
    // The order fixes what each index means: 0 is the CA certificate, 1 the certificate, 2 the
    // private key. `exec()` and `accept()` rely on the same order.
    const QString labels[3] = {QStringLiteral("CA証明書"), QStringLiteral("証明書"),
                               QStringLiteral("秘密鍵")};
    const QString names[3] = {QStringLiteral("tlsCa"), QStringLiteral("tlsCertificate"),
                              QStringLiteral("tlsKey")};
    for (int i = 0; i < 3; ++i) {
        // Rows start at 142, 159 and 176; the last edit ends at 190, inside the group box that
        // ends at 195.
        const int y = 142 + i * 17;
        auto* label = new QLabel(labels[i], this);
        du.placeText(label, 14, y + 3, 36, 8);
        m_tlsEdits[i] = new QLineEdit(this);
        m_tlsEdits[i]->setObjectName(names[i]);
        du.place(m_tlsEdits[i], 52, y, 62, 14);
        m_tlsPick[i] = new QPushButton(QStringLiteral("..."), this);
        m_tlsPick[i]->setObjectName(names[i] + QStringLiteral("Pick"));
        du.place(m_tlsPick[i], 116, y, 16, 14);
        // Copied into locals so the lambda can capture them by value; the loop index is gone by
        // the time the button is clicked.
        QLineEdit* edit = m_tlsEdits[i];
        const QString title = labels[i];
        connect(m_tlsPick[i], &QPushButton::clicked, this,
                [this, edit, title] { pickFile(edit, title); });
    }
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    du.place(m_ok, 12, 202, 50, 14);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    du.place(cancel, 84, 202, 50, 14);
    // The group boxes are frames behind the controls, as in the template.
    nodeGroup->lower();
    destGroup->lower();
    tlsGroup->lower();
    // `toggled` fires only when the check state changes, which is why `exec()` also calls
    // `enableTlsFiles()` itself.
    connect(m_tlsCheck, &QCheckBox::toggled, this, [this] { enableTlsFiles(); });

    connect(m_ok, &QPushButton::clicked, this, &CPropatyDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CPropatyDlg::reject);
}

int CPropatyDlg::exec() {
    m_nodeEdit->setText(nodeName);
    m_hostEdit->setText(hostName);
    // The range must be set before the position, which is clamped to it: a stored 70000 would show
    // as 65535, while 0 shows as an empty field.
    m_portSpin->setSpinRange(SettingLimits::kMinPort, SettingLimits::kMaxPort);
    m_portSpin->setPosition(port);
    m_tlsCheck->setChecked(tls);
    m_tlsEdits[0]->setText(tlsCa);
    m_tlsEdits[1]->setText(tlsCertificate);
    m_tlsEdits[2]->setText(tlsKey);
    enableTlsFiles();
    m_nodeEdit->setFocus();
    return QDialog::exec();
}

void CPropatyDlg::accept() {
    nodeName = m_nodeEdit->text();
    hostName = m_hostEdit->text();
    if (!SettingLimits::nameFits(nodeName)) {
        MessageBox::show(this, QStringLiteral("ノード名称は３１文字以内で設定してください."));
        return;
    }
    // A name made only of spaces counts as empty.
    if (hostName.trimmed().isEmpty()) {
        MessageBox::show(this, QStringLiteral("接続先のホスト名が設定されていません."));
        m_hostEdit->setFocus();
        return;
    }
    // Makes the spin box take in text still being edited, so the port read next matches the field.
    m_portSpin->interpretText();
    port = m_portSpin->position();
    // The field accepts numbers beyond the port range, so a typed 70000 arrives here unchanged and
    // is refused, as is the 0 of a port never filled in.
    if (!SettingLimits::portInRange(port)) {
        MessageBox::show(this, QStringLiteral("ポート番号の範囲は不正です。"));
        m_portSpin->setFocus();
        m_portSpin->selectAll();
        return;
    }
    tls = m_tlsCheck->isChecked();
    tlsCa = m_tlsEdits[0]->text().trimmed();
    tlsCertificate = m_tlsEdits[1]->text().trimmed();
    tlsKey = m_tlsEdits[2]->text().trimmed();
    // The three paths are required only with TLS on. With it off they are still stored, so they
    // reappear when the dialog is next filled from these fields. Only emptiness is checked, not
    // whether the files exist.
    if (tls && (tlsCa.isEmpty() || tlsCertificate.isEmpty() || tlsKey.isEmpty())) {
        MessageBox::show(
            this, QStringLiteral("TLSにはCA証明書・証明書・秘密鍵のファイルを設定してください."));
        return;
    }
    // Reached only when every check has passed; this closes the dialog with the Accepted result.
    QDialog::accept();
}

void CPropatyDlg::enableTlsFiles() {
    for (int i = 0; i < 3; ++i) {
        m_tlsEdits[i]->setEnabled(m_tlsCheck->isChecked());
        m_tlsPick[i]->setEnabled(m_tlsCheck->isChecked());
    }
}

// A file inside the settings directory is kept relative to it, so the directory can move.
void CPropatyDlg::pickFile(QLineEdit* edit, const QString& title) {
    // Without a settings directory, relative paths are resolved against the process's current
    // directory.
    const QDir base(settingsDirectory.isEmpty() ? QDir::currentPath() : settingsDirectory);
    const QString current = edit->text().trimmed();
    // The picker opens at the file already entered; a relative entry is resolved against the base,
    // an absolute one is used as it is.
    const QString chosen = QFileDialog::getOpenFileName(
        this, title, current.isEmpty() ? base.path() : base.absoluteFilePath(current),
        QStringLiteral("PEM (*.crt *.pem *.key);;* (*)"));
    // An empty result means the user cancelled, so the old entry stays.
    if (chosen.isEmpty())
        return;
    // With base /etc/app, /etc/app/tls/ca.crt becomes tls/ca.crt, while /home/ca.crt gives
    // ../../home/ca.crt; the leading dots mark it as outside, so its full path is kept.
    const QString relative = base.relativeFilePath(chosen);
    edit->setText(relative.startsWith(QLatin1String("..")) ? chosen : relative);
}
