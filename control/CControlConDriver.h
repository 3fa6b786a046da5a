// Keeps the control connection where the connection switch says it should be: the first
// attempt shortly after start, then one every 30 s while the switch is on and nothing is
// connected; drains inbound control messages when the stream announces them.
// Serves the GUI's connection panel and the headless daemon alike. Owns its timer.
#pragma once

#include "control/CControlConUIListener.h"
#include "platform/base/MessageWindow.h"

#include <QTimer>

class CControlConDriver : public MessageWindow, public CControlConUIListener {
    Q_OBJECT
public:
    static constexpr int kFirstAttemptMs = 500;
    static constexpr int kRetryMs = 30000;

    // Registers itself as the manager's UI listener; `observer` (may be null) hears every
    // status change after the driver has reacted to it.
    explicit CControlConDriver(CControlConUIListener* observer = nullptr);
    ~CControlConDriver() override;

    // Starts the automatic connection timer (first tick after kFirstAttemptMs).
    void start();
    // Stops the timer and unregisters from the manager (before the managers are destroyed).
    void stop();

    bool online() const { return m_online; }
    // The switch: on connects now when nothing is connected; off ends an established
    // connection (an attempt in progress is left to complete).
    void setOnline(bool on);
    // Sets the switch without acting on it (start-up reads it from the settings file).
    void setOnlineQuietly(bool on) { m_online = on; }

    void notifyOnChangeStatus() override;
    void notifyOnChangeSetting() override;

    bool timerActive() const { return m_timer.isActive(); }
    int timerInterval() const { return m_timer.interval(); }

protected:
    void onMessage(unsigned message, qintptr wParam, qintptr lParam) override;

private:
    void autoConnect();
    void connectNow();

    CControlConUIListener* m_observer;
    bool m_online = false;
    bool m_registered = false;
    QTimer m_timer;
};
