// Port dialog of a connect service and its range check.
#include "ui/CConnectServiceEntryDlg.h"

#include "ui/CPortSpinBox.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
// Names from the Center: shown as plain text, selectable, never edited here.
QLineEdit* makeNameField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setReadOnly(true);
    // Leaves the field out of the Tab order, while a click still lets the user select and copy the
    // name.
    field->setFocusPolicy(Qt::ClickFocus);
    return field;
}
} // namespace

// Only builds and places the controls. The public nodeName, serviceName and port are not read
// here, so a caller can set them after construction and before exec().
CConnectServiceEntryDlg::CConnectServiceEntryDlg(QWidget* parent)
    : QDialog(parent), m_nodeEdit(makeNameField(this)), m_serviceEdit(makeNameField(this)),
      m_portSpin(new CPortSpinBox(this)), m_ok(new QPushButton(QStringLiteral("OK"), this)),
      m_cancel(new QPushButton(QStringLiteral("キャンセル"), this)) {
    setWindowTitle(QStringLiteral("接続サービス設定"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    setFixedSize(du.size(226, 104));

    auto* nodeLabel = new QLabel(QStringLiteral("ノード名"), this);
    du.placeText(nodeLabel, 6, 14, 34, 8);
    m_nodeEdit->setObjectName(QStringLiteral("nodeName"));
    du.place(m_nodeEdit, 48, 12, 162, 14);
    auto* serviceLabel = new QLabel(QStringLiteral("サービス名"), this);
    du.placeText(serviceLabel, 6, 38, 34, 8);
    m_serviceEdit->setObjectName(QStringLiteral("serviceName"));
    du.place(m_serviceEdit, 48, 36, 162, 14);
    auto* portLabel = new QLabel(QStringLiteral("ポート番号"), this);
    du.placeText(portLabel, 7, 62, 36, 8);
    m_portSpin->setObjectName(QStringLiteral("port"));
    du.place(m_portSpin, 48, 60, 48, 14);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    du.place(m_ok, 12, 82, 50, 14);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    du.place(m_cancel, 156, 82, 50, 14);

    connect(m_ok, &QPushButton::clicked, this, &CConnectServiceEntryDlg::accept);
    connect(m_cancel, &QPushButton::clicked, this, &CConnectServiceEntryDlg::reject);
}

// Reloads the controls from the public fields on each call. CConnectServiceDlg::choosePort relies
// on this: when it refuses a port it runs the same dialog again, and the number just entered comes
// back for correction.
int CConnectServiceEntryDlg::exec() {
    m_nodeEdit->setText(nodeName);
    // Shows a name too long for the field from its start rather than its end.
    m_nodeEdit->setCursorPosition(0);
    m_serviceEdit->setText(serviceName);
    m_serviceEdit->setCursorPosition(0);
    m_portSpin->setSpinRange(1, 65535);
    m_portSpin->setPosition(port);
    m_portSpin->setFocus();
    // With the old number selected, typing replaces it at once.
    m_portSpin->selectAll();
    return QDialog::exec();
}

// Runs for the OK button and checks the port before the dialog may close. The port field is
// overwritten even when the check fails, so callers should use it only after exec() returns
// Accepted.
void CConnectServiceEntryDlg::accept() {
    // Parses text still being edited, so that position() matches what the user typed.
    m_portSpin->interpretText();
    port = m_portSpin->position();
    // 1 and 65535 pass; 0 and 65536 are refused. Returning without QDialog::accept() keeps the
    // dialog open for another try.
    if (port <= 0 || port > 65535) {
        MessageBox::show(this, QStringLiteral("ポート番号の範囲は不正です。"));
        return;
    }
    QDialog::accept();
}
