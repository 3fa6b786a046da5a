// The one control connection to the Center: its settings and their file, the control stream
// while a connection exists, the connection state everyone consults before sending, the
// builders of outbound messages and the dispatcher of inbound ones.
// Owns the stream and its timers; does not own the UI listener, the notify window or the two
// session-event receivers.
#pragma once

#include "control/CControlConUIListener.h"
#include "control/ClientSettings.h"
#include "control/ControlChannel.h"
#include "platform/base/MessageWindow.h"
#include "platform/base/Singleton.h"
#include "platform/net/HostResolver.h"
#include "platform/net/TlsContext.h"
#include "protocol/CTcpControlStream.h"
#include "protocol/CTcpControlStreamParent.h"
#include "relay/CenterHost.h"

#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>

class ConnectSessionEvents;
class ControlFrameView;
class PublicSessionEvents;

// Posted to the notify window once for every complete inbound frame; wParam is the stream id.
constexpr unsigned WM_CONTROL_MESSAGE = 0x8000 + 200;

class CControlConManager : public CTcpControlStreamParent,
                           public ControlChannel,
                           public Singleton<CControlConManager> {
public:
    // Saves the settings, then closes the stream. False when the file could not be saved
    // (already reported).
    static bool destroyInstance() { return destroy(&CControlConManager::saveSettings); }

    // A manager on the program directory's "SkerlinClient.ini". create() makes the one the
    // agent uses; tests may make their own and wire it to fakes.
    CControlConManager();
    ~CControlConManager() override;
    CControlConManager(const CControlConManager&) = delete;
    CControlConManager& operator=(const CControlConManager&) = delete;

    // ControlChannel: where inbound session messages go, and who is told when the connection
    // ends. Each service manager puts itself here while it lives; null drops those messages.
    void setPublicSessionEvents(PublicSessionEvents* events) override { m_publicSessions = events; }
    PublicSessionEvents* publicSessionEvents() const override { return m_publicSessions; }
    void setConnectSessionEvents(ConnectSessionEvents* events) override {
        m_connectSessions = events;
    }
    ConnectSessionEvents* connectSessionEvents() const override { return m_connectSessions; }

    // "SkerlinClient.ini" through ClientSettings. saveSettings writes only values changed since
    // the file was read (a file missing then and now is written whole) and is false (after an
    // "Error:" trace) when the file could not be written or one of those values was edited on disk.
    void loadSettings();
    bool saveSettings();
    // SIGHUP: the file is read again; a changed Center host, port or node name takes effect at
    // once by reconnecting (a connection in progress is abandoned for the new one).
    void reloadSettings();

    void connectPeer();
    void endConnect();
    // Drains the receive queue in arrival order while connected.
    void dispatchMessages();
    // Stops the send pump and the connect watchdog (shutdown, before the singletons go).
    void stopTimers();
    // The send pump is ticking (only while frames wait to leave).
    bool pumpRunning() const { return m_pumpTimer.isActive(); }

    // Outbound messages; each is dropped unless connected.
    void sendNodeRegister(int updateFlag) override;
    void sendProbeAnswer();
    void sendConnectSessionRequest(int requestId, const QString& nodeName,
                                   const QString& serviceName) override;
    void sendConnectRelayResult(int sessionID, int result) override;
    void sendPublicRelayResult(int sessionID, int result) override;
    void sendPublicLocalResult(int sessionID, int result) override;

    // ControlChannel
    bool isConnected() const override { return m_state == ControlConnectionState::Connected; }

    // CTcpControlStreamParent
    void notifyOnAccept(int streamId) override;
    void notifyOnConnect(int streamId) override;
    void notifyOnClose(int streamId) override;
    void notifyOnError(int streamId, int errorCode) override;
    // Posts WM_CONTROL_MESSAGE to the window of the stream's connection unless one is already
    // on its way: the frames are acted on from the event loop, never from inside the stream's
    // handler, and one message drains them all.
    void notifyOnFramesQueued(int streamId, int count) override;
    void notifyOnSendQueueRoom(int streamId) override;

    ControlConnectionState state() const { return m_state; }
    const QString& iniPath() const { return m_iniPath; }
    const QString& nodeName() const { return m_nodeName; }
    const QString& hostname() const { return m_hostname; }
    quint16 port() const { return m_port; }
    void setNodeName(const QString& v) { m_nodeName = v; }
    void setHostname(const QString& v) { m_hostname = v; }
    void setPort(quint16 v) { m_port = v; }
    // TLS to the Center ("SkerlinClient.ini" section "TLS"): on or off and the three files as
    // written in the settings (relative to the settings directory unless absolute). Edits
    // apply from the next connectPeer.
    bool tlsEnabled() const { return m_tls.tls; }
    const QString& tlsCa() const { return m_tls.tlsCa; }
    const QString& tlsCertificate() const { return m_tls.tlsCertificate; }
    const QString& tlsKey() const { return m_tls.tlsKey; }
    void setTls(bool on, const QString& ca, const QString& certificate, const QString& key);
    // The connection is up and encrypted (TLS, the Center's certificate checked).
    bool isEncrypted() const;
    // A settings file name as the agent opens it: relative names from the settings directory.
    QString settingsFilePath(const QString& name) const;
    CControlConUIListener* uiListener() const { return m_uiListener; }
    void setUiListener(CControlConUIListener* l) { m_uiListener = l; }
    MessageWindow* notifyWindow() const { return m_notifyWindow.data(); }
    void setNotifyWindow(MessageWindow* w) { m_notifyWindow = w; }
    CTcpControlStream* stream() const { return m_stream.get(); }
    // The Center of the current connection, as copied at connectPeer.
    const CenterHost& centerHost() const override { return m_center; }
    const QString& sessionNodeName() const { return m_sessionNodeName; }
    // The Center of the latest attempt as "host:port" ("[v6]:port"), for status lines.
    QString centerText() const;
    // Why the latest status text came: an error text, "connection closed by the Center", ...;
    // empty after a successful connect. Set before the text is put to the log manager.
    const QString& statusReason() const { return m_statusReason; }

    // The default node name: the short host name, at most 15 characters.
    static QString defaultNodeName();

    static constexpr int kPumpIntervalMs = 20;
    static constexpr int kConnectTimeoutMs = 20000;
    // Seams for tests: the send pump's period and the connect watchdog's limit.
    void setPumpInterval(int ms) { m_pumpTimer.setInterval(ms); }
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    // How long one address of `count` may stay silent before the next is tried: the whole
    // limit for a single address, a share of it (at least 5 s) for several.
    static int addressTimeout(int limitMs, qsizetype count);
    // The order an attempt tries `addresses` in: the address of the connection that was lost
    // or the attempt that failed last goes after the others, so a name that fronts several
    // Centers moves on instead of knocking at the same dead one first every time.
    static QList<SocketAddress> attemptOrder(QList<SocketAddress> addresses,
                                             const SocketAddress& lastFailed);

private:
    void startConnect(const QList<SocketAddress>& addresses, int resolveError);
    ClientSettings currentSettings() const;
    // Loads the TLS context for an attempt; false after reporting why.
    bool prepareTls();
    void connectFailedAtOnce(int error, const QString& reason);
    void dropStream();
    void postFrame(const QByteArray& frame);
    bool canSend() const;
    void tellListener();
    void pump();
    // Keeps the pump running exactly while something waits for it.
    void armPump();

    void handleFrame(const ControlFrameView& frame, const QByteArray& raw);
    void onNodeRegisterResult(const ControlFrameView& frame);
    void onEcho(const QByteArray& raw);
    void onPublicSessionRequest(const ControlFrameView& frame);
    void onPublicLocalOpen(const ControlFrameView& frame);
    void onConnectServiceList(const ControlFrameView& frame);
    void onConnectSessionResult(const ControlFrameView& frame);
    void onConnectRelayOpen(const ControlFrameView& frame);

    QString m_iniPath;
    // The file as last read or written, and our values then: a save writes only what changed.
    ProfileFile::Snapshot m_file;
    ClientSettings m_fileValues;
    ControlConnectionState m_state = ControlConnectionState::Disconnected;
    QPointer<MessageWindow> m_notifyWindow;
    // The notify window as it was when the current stream was made: its frames are announced
    // there, whatever the window is changed to meanwhile.
    QPointer<MessageWindow> m_frameWindow;
    QString m_hostname = QLatin1String(ClientSettings::kDefaultHostname);
    quint16 m_port = ClientSettings::kDefaultPort;
    CControlConUIListener* m_uiListener = nullptr;
    QString m_nodeName;
    std::unique_ptr<CTcpControlStream> m_stream;
    QTimer m_pumpTimer;
    QTimer m_sendKick;
    QTimer m_connectWatchdog;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    // The address whose connection was lost or that failed last; tried last next time.
    SocketAddress m_lastFailedAddress;
    SocketAddress m_attemptFirstAddress;
    HostResolver m_resolver;
    CenterHost m_center;
    // The TLS values of the settings (only the TLS fields are used) and the context built from
    // them at the latest connectPeer with TLS on; legs to the Center use it (CenterHost::tls).
    ClientSettings m_tls;
    TlsContext m_tlsContext;
    quint16 m_centerPort = 0;
    QString m_statusReason;
    bool m_closeFromError = false; // notifyOnClose called by notifyOnError: reason already set
    QString m_sessionNodeName;
    PublicSessionEvents* m_publicSessions = nullptr;
    ConnectSessionEvents* m_connectSessions = nullptr;
    bool m_closing = false;
    bool m_dispatchDeferred = false; // frames wait until the send queue has room
    bool m_dispatchPosted = false;   // a WM_CONTROL_MESSAGE is on its way to the frame window
};
