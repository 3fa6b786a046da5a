// A Center played by a test: a loopback listener that accepts the agent's control connection,
// collects the frames the agent sends and sends frames back. Built on Qt Network, independent
// of the agent's own socket layer.
#pragma once

#include "protocol/ControlFrameView.h"
#include "support/FrameInbox.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

class ScriptedCenter : public QObject {
    Q_OBJECT
public:
    ScriptedCenter();
    ~ScriptedCenter() override;

    quint16 port() const { return m_server.serverPort(); }

    // Waits for the agent's control connection (a new one replaces the old).
    bool waitForAgent(int timeoutMs = 10000);
    bool agentConnected() const;
    int connectionCount() const { return m_connections; }

    // The next complete frame the agent sent (in order), or an empty array on timeout.
    QByteArray nextFrame(int timeoutMs = 5000) { return m_inbox.next(timeoutMs); }
    // The next frame of `type`, skipping others; empty on timeout.
    QByteArray nextFrameOfType(quint32 type, int timeoutMs = 5000) {
        return m_inbox.nextOfType(type, timeoutMs);
    }
    // True when no frame arrives within `ms` (for "sends nothing" checks).
    bool noFrameWithin(int ms) { return m_inbox.nothingWithin(ms); }
    int pendingFrames() const { return m_inbox.size(); }
    // Every frame collected so far, without waiting (for a test that answers as they come).
    QList<QByteArray> takeFrames() { return m_inbox.takeAll(); }

    void send(const QByteArray& bytes);
    // Off: the Center stops reading, so the agent's frames pile up in the sockets (flow
    // control); on again: everything that waited is read.
    void setReading(bool on);

    // Frames a Center sends, built with the shared codec. The agent does not read the node
    // name of a PublicSessionRequest, so it stays empty; the requesting node is "far-node".
    static QByteArray serviceList(const QList<QPair<QString, QString>>& entries);
    static QByteArray publicSessionRequest(int sessionID, const QString& service, int relayPort);
    static QByteArray publicLocalOpen(int sessionID);
    void closeAgent();
    bool waitForAgentClosed(int timeoutMs = 10000);

private:
    void readAgent();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_agent;
    FrameInbox m_inbox;
    int m_connections = 0;
    bool m_reading = true;
};
