// Center connection panel: switch, settings, connection state label.
#include "ui/CConDlg.h"

#include "app/CWharfkeepApp.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "ui/CPropatyDlg.h"
#include "ui/DialogUnits.h"
#include "ui/LiveSessionWatch.h"
#include "ui/MessageBox.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QString kOnline = QStringLiteral("ONLINE");
const QString kOffline = QStringLiteral("OFFLINE");
// Connected over TLS, the Center's certificate checked.
const QString kOnlineTls = QStringLiteral("ONLINE (TLS)");
// The switch says what pressing it does.
const QString kConnect = QStringLiteral("接続");
const QString kDisconnect = QStringLiteral("切断");

QLabel* makeLabel(const QString& text, QWidget* parent, Qt::Alignment alignment) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment);
    label->setAutoFillBackground(true);
    QPalette colours = label->palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(CConDlg::kWhite));
    colours.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(colours);
    return label;
}
} // namespace

CConDlg::CConDlg(QWidget* parent)
    : QWidget(parent), m_driver(this), m_switch(new CSwitchButton(kConnect, this)),
      m_settingButton(new QPushButton(QStringLiteral("接続設定"), this)),
      m_statusLabel(makeLabel(kOffline, this, Qt::AlignCenter)),
      m_hostLabel(makeLabel(QStringLiteral("255.255.255.255"), this, Qt::AlignHCenter)),
      m_portLabel(makeLabel(QStringLiteral("65535"), this, Qt::AlignHCenter)),
      m_nodeLabel(makeLabel(QStringLiteral("NodeName"), this, Qt::AlignCenter)) {
    const DialogUnits du = DialogUnits::apply(this, QStringLiteral("MS Shell Dlg"), 8);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(kPanelColor));
    setPalette(colours);

    auto* group = new QGroupBox(QStringLiteral("中継Center接続"), this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(du.x(6), 0, du.x(4), du.y(4));
    outer->addWidget(group);

    m_switch->setObjectName(QStringLiteral("connectSwitch"));
    m_switch->setText(kDisconnect); // sized for the wider of its two labels
    m_switch->setFixedSize(du.size(48, 23).expandedTo(m_switch->sizeHint()));
    m_switch->setText(kConnect);
    m_settingButton->setObjectName(QStringLiteral("settingButton"));
    m_settingButton->setFixedSize(du.size(48, 24).expandedTo(m_settingButton->sizeHint()));
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // Wide enough for the longest state, "ONLINE (TLS)", in whatever font the desktop has.
    const QSize longest(m_statusLabel->fontMetrics().horizontalAdvance(kOnlineTls) +
                            2 * m_statusLabel->frameWidth() + 4,
                        m_statusLabel->sizeHint().height());
    m_statusLabel->setFixedSize(
        du.size(60, 12).expandedTo(m_statusLabel->sizeHint()).expandedTo(longest));
    m_nodeLabel->setObjectName(QStringLiteral("nodeNameLabel"));
    m_nodeLabel->setFixedSize(m_statusLabel->size());
    // Host and port are kept for the settings but never shown.
    m_hostLabel->hide();
    m_portLabel->hide();

    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(du.x(6), du.y(2), du.x(6), du.y(6));
    grid->setHorizontalSpacing(du.x(6));
    grid->setVerticalSpacing(du.y(2));
    grid->addWidget(m_switch, 0, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(m_nodeLabel, 0, 1);
    grid->addWidget(m_statusLabel, 1, 1);
    grid->addWidget(m_settingButton, 2, 0, Qt::AlignBottom);
    grid->setRowStretch(2, 1);
    // The panel keeps its size when the window grows; it is larger than its template only
    // where the font needs more room.
    setFixedSize(sizeHint().expandedTo(du.size(templateSize().width(), templateSize().height())));

    connect(m_switch, &QPushButton::clicked, this, &CConDlg::onConnectClicked);
    connect(m_settingButton, &QPushButton::clicked, this, &CConDlg::onSettingClicked);
    connect(m_switch, &QPushButton::toggled, this, [this] { updateControls(); });

    CControlConManager* manager = CControlConManager::getInstance();
    if (manager)
        m_iniPath = manager->iniPath();
    if (!m_iniPath.isEmpty())
        m_clientFile = ProfileFile::Snapshot(m_iniPath);
    const bool online = ClientSettings::readOnline(m_clientFile);
    m_driver.setOnlineQuietly(online);
    m_switch->setChecked(online);
    refreshSetting();
    setStatusText(kOffline);
    updateControls();
    m_driver.start();
}

CConDlg::~CConDlg() {
    m_driver.stop();
    if (!m_iniPath.isEmpty() && !saveOnline())
        CWharfkeepApp::noteUnsaved(QLatin1String(ClientSettings::kFileName));
}

void CConDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    showNodeName();
}

void CConDlg::onConnectClicked() {
    const bool on = m_switch->isChecked();
    const CControlConManager* manager = CControlConManager::getInstance();
    if (!on && manager && manager->state() == ControlConnectionState::Connected) {
        const int sessions = LiveSessionWatch::count();
        if (sessions > 0) {
            // The switch stays on while the question is open: nothing has changed yet.
            m_switch->setChecked(true);
            const int answer = MessageBox::show(
                this,
                QStringLiteral("接続中のセッションが%1件あります.切断しますか？").arg(sessions),
                MessageBox::YesNo);
            if (answer != MessageBox::IdYes)
                return;
            m_switch->setChecked(false);
        }
    }
    m_driver.setOnline(m_switch->isChecked());
    updateControls();
}

void CConDlg::updateControls() {
    const CControlConManager* manager = CControlConManager::getInstance();
    const bool connected = manager && manager->state() == ControlConnectionState::Connected;
    m_switch->setText(m_switch->isChecked() ? kDisconnect : kConnect);
    m_switch->setToolTip(m_switch->isChecked() ? QStringLiteral("Centerから切断します")
                                               : QStringLiteral("Centerに接続します"));
    // The settings of a connection in use cannot change.
    m_settingButton->setEnabled(!connected);
}

void CConDlg::onSettingClicked() {
    CControlConManager* manager = CControlConManager::getInstance();
    if (!manager)
        return;
    if (manager->state() == ControlConnectionState::Connected)
        return; // the button is disabled then; a late click does nothing
    CPropatyDlg dialog(this);
    dialog.hostName = manager->hostname();
    dialog.nodeName = manager->nodeName();
    dialog.port = manager->port();
    dialog.tls = manager->tlsEnabled();
    dialog.tlsCa = manager->tlsCa();
    dialog.tlsCertificate = manager->tlsCertificate();
    dialog.tlsKey = manager->tlsKey();
    dialog.settingsDirectory = manager->settingsFilePath(QStringLiteral("."));
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The settings dialog ran its own event loop: the manager may be gone if the program
    // was told to end meanwhile.
    manager = CControlConManager::getInstance();
    if (!manager)
        return;
    manager->setHostname(dialog.hostName);
    manager->setPort(static_cast<quint16>(dialog.port & 0xFFFF));
    manager->setNodeName(dialog.nodeName);
    manager->setTls(dialog.tls, dialog.tlsCa, dialog.tlsCertificate, dialog.tlsKey);
    // An attempt that is still under way keeps its receiver of inbound messages; the next
    // attempt sets it again anyway.
    if (manager->state() == ControlConnectionState::Disconnected)
        manager->setNotifyWindow(nullptr);
    refreshSetting();
}

void CConDlg::notifyOnChangeStatus() {
    const CControlConManager* manager = CControlConManager::getInstance();
    const bool online = manager && manager->state() == ControlConnectionState::Connected;
    setStatusText(!online ? kOffline : manager->isEncrypted() ? kOnlineTls : kOnline);
    m_statusLabel->setToolTip(
        online && manager->isEncrypted() ? QStringLiteral("TLSで暗号化されています") : QString());
    updateControls();
    Q_EMIT statusChanged();
}

void CConDlg::notifyOnChangeSetting() {
    refreshSetting();
}

void CConDlg::refreshSetting() {
    if (const CControlConManager* manager = CControlConManager::getInstance()) {
        m_portLabel->setText(QString::number(manager->port()));
        m_hostLabel->setText(manager->hostname());
        m_nodeNameText = manager->nodeName();
    }
    showNodeName();
    Q_EMIT settingChanged();
}

bool CConDlg::saveOnline() {
    if (m_iniPath.isEmpty())
        return false;
    return ClientSettings::saveOnline(m_clientFile, m_switch->isChecked());
}

void CConDlg::setStatusText(const QString& text) {
    m_statusLabel->setText(text);
    QPalette colours = m_statusLabel->palette();
    colours.setColor(QPalette::Window, QColor::fromRgb(text == kOffline ? kWhite : kOnlineColor));
    m_statusLabel->setPalette(colours);
}

void CConDlg::showNodeName() {
    // The label ends in an ellipsis when the name is wider than the label.
    const int room = qMax(0, m_nodeLabel->contentsRect().width() - 2);
    m_nodeLabel->setText(
        m_nodeLabel->fontMetrics().elidedText(m_nodeNameText, Qt::ElideRight, room));
}
