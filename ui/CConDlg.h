// The Center connection panel (a QWidget): the connection switch, the settings button, the "ONLINE"
// / "OFFLINE" label and the node name. Owns its controls and the connection driver that turns the
// switch into connection attempts and drains inbound control messages.
#pragma once

#include "control/CControlConDriver.h"
#include "control/CControlConUIListener.h"
#include "platform/settings/ProfileFile.h"
#include "ui/CSwitchButton.h"

#include <QWidget>

class QLabel;
class QPushButton;

class CConDlg : public QWidget, public CControlConUIListener {
    Q_OBJECT
public:
    explicit CConDlg(QWidget* parent = nullptr);
    // Stops the driver, withdraws from the manager and writes "ONLINE" (a failed write makes the
    // file count as unsaved at shutdown).
    ~CConDlg() override;

    // The panel's size in its own dialog units: 136 x 76.
    static QSize templateSize() { return QSize(136, 76); }

    void notifyOnChangeStatus() override;
    void notifyOnChangeSetting() override;

    // Copies the manager's port, host and node name into the labels.
    void refreshSetting();
    // Writes the switch state as "ONLINE" into section "SYSTEM" of the manager's settings file
    // when it differs from the file as read (never over an "ONLINE" edited on disk since).
    bool saveOnline();

    // Switching off while sessions are live asks first, saying how many; a "no" leaves the
    // switch on.
    void onConnectClicked();
    void onSettingClicked();

    CSwitchButton* connectSwitch() const { return m_switch; }
    QPushButton* settingButton() const { return m_settingButton; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* nodeNameLabel() const { return m_nodeLabel; }
    const QString& nodeNameText() const { return m_nodeNameText; }
    CControlConDriver& driver() { return m_driver; }

    static constexpr QRgb kPanelColor = 0xFFC8C8C8;  // RGB(200,200,200)
    static constexpr QRgb kOnlineColor = 0xFF00FF00; // RGB(0,255,0)
    static constexpr QRgb kWhite = 0xFFFFFFFF;

Q_SIGNALS:
    // The manager's connection state changed (after the label followed it).
    void statusChanged();
    // The node name, host or port changed.
    void settingChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The switch's label and the settings button follow the switch and the connection.
    void updateControls();
    void setStatusText(const QString& text);
    void showNodeName();

    CControlConDriver m_driver;
    QString m_iniPath;
    // "SkerlinClient.ini" as last read or written for "ONLINE".
    ProfileFile::Snapshot m_clientFile;
    QString m_nodeNameText; // whole, for eliding again when the label's width changes
    CSwitchButton* m_switch;
    QPushButton* m_settingButton;
    QLabel* m_statusLabel;
    QLabel* m_hostLabel;
    QLabel* m_portLabel;
    QLabel* m_nodeLabel;
};
