// Center connection settings dialog and its node-name check.
#include "ui/CPropatyDlg.h"

#include "platform/base/SettingLimits.h"
#include "ui/CPortSpinBox.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CPropatyDlg::CPropatyDlg(QWidget* parent)
    : QDialog(parent), m_nodeEdit(new QLineEdit(this)), m_hostEdit(new QLineEdit(this)),
      m_portSpin(new CPortSpinBox(this)), m_ok(new QPushButton(QStringLiteral("OK"), this)) {
    setWindowTitle(QStringLiteral("Center接続設定"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    setFixedSize(du.size(154, 142));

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
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    du.place(m_ok, 12, 120, 50, 14);
    auto* cancel = new QPushButton(QStringLiteral("キャンセル"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    du.place(cancel, 84, 120, 50, 14);
    // The group boxes are frames behind the controls, as in the template.
    nodeGroup->lower();
    destGroup->lower();

    connect(m_ok, &QPushButton::clicked, this, &CPropatyDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CPropatyDlg::reject);
}

int CPropatyDlg::exec() {
    m_nodeEdit->setText(nodeName);
    m_hostEdit->setText(hostName);
    m_portSpin->setSpinRange(SettingLimits::kMinPort, SettingLimits::kMaxPort);
    m_portSpin->setPosition(port);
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
    m_portSpin->interpretText();
    port = m_portSpin->positionInRange();
    QDialog::accept();
}
