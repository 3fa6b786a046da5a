// Entry dialog for a published service and its input checks.
#include "ui/CPublicServiceEntryDlg.h"

#include "platform/base/SettingLimits.h"
#include "ui/CPortSpinBox.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// Lets the user enter a service name and a local port, and closes with Accepted only when both
// pass the checks. The caller fills serviceName and port, exec() copies them into the controls,
// and accept() copies the controls back before checking them. A failed check shows a message and
// returns without reaching QDialog::accept(), so the dialog stays open.
CPublicServiceEntryDlg::CPublicServiceEntryDlg(QWidget* parent)
    : QDialog(parent), m_nameEdit(new QLineEdit(this)), m_portSpin(new CPortSpinBox(this)),
      m_ok(new QPushButton(QStringLiteral("OK"), this)),
      m_cancel(new QPushButton(QStringLiteral("キャンセル"), this)) {
    setWindowTitle(QStringLiteral("公開サービス登録"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    setFixedSize(du.size(226, 76));

    auto* nameLabel = new QLabel(QStringLiteral("サービス名"), this);
    du.placeText(nameLabel, 6, 14, 34, 8);
    m_nameEdit->setObjectName(QStringLiteral("serviceName"));
    du.place(m_nameEdit, 48, 12, 162, 14);
    auto* portLabel = new QLabel(QStringLiteral("ポート番号"), this);
    du.placeText(portLabel, 7, 38, 36, 8);
    m_portSpin->setObjectName(QStringLiteral("port"));
    du.place(m_portSpin, 48, 36, 48, 14);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    du.place(m_ok, 100, 56, 50, 14);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    // Both buttons on one line, clear of the bottom edge.
    du.place(m_cancel, 156, 56, 50, 14);

    connect(m_ok, &QPushButton::clicked, this, &CPublicServiceEntryDlg::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CPublicServiceEntryDlg::reject);
}

int CPublicServiceEntryDlg::exec() {
    m_nameEdit->setText(serviceName);
    // The range is set before the position, so that the port is applied to a spin box that already
    // has its final limits.
    m_portSpin->setSpinRange(SettingLimits::kMinPort, SettingLimits::kMaxPort);
    m_portSpin->setPosition(port);
    m_nameEdit->setFocus();
    return QDialog::exec();
}

void CPublicServiceEntryDlg::accept() {
    // The fields are overwritten even when a check below fails; the caller may rely on them only
    // after Accepted.
    serviceName = m_nameEdit->text();
    if (serviceName.isEmpty()) {
        MessageBox::show(this, QStringLiteral("公開するサービス名が設定されていません."));
        return;
    }
    if (!SettingLimits::nameFits(serviceName)) {
        MessageBox::show(this,
                         QStringLiteral("公開するサービス名は３１文字以内で設定してください."));
        return;
    }
    // Digits typed but not yet committed by the spin box are turned into its value here; otherwise
    // position() could still give the earlier port.
    m_portSpin->interpretText();
    port = m_portSpin->position();
    if (!SettingLimits::portInRange(port)) {
        MessageBox::show(this, QStringLiteral("ポート番号の範囲は不正です。"));
        return;
    }
    // The base call is what ends exec() with Accepted, so it must stay behind all the checks.
    QDialog::accept();
}
