// An agent played by a test, for testing our Center: a Qt Network socket to the Center's
// control port that collects the frames the Center sends and sends frames built with the
// shared codec. Optionally answers Probe and Echo by itself, as a live agent does.
// Owns its socket.
#pragma once

#include "protocol/ControlMessageCodec.h"
#include "support/FrameInbox.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpSocket>

class ScriptedAgent : public QObject {
    Q_OBJECT
public:
    // `source`: the local address to connect from ("127.0.0.1" or "127.0.0.2").
    explicit ScriptedAgent(const QString& source = QStringLiteral("127.0.0.1"));

    bool connectTo(const QString& host, quint16 port, int timeoutMs = 5000);
    // Sends NodeRegister and waits for NodeRegisterResult; its result, or -1 on timeout.
    int registerAs(const QString& name, const QStringList& services = {}, int updateFlag = 0,
                   int timeoutMs = 5000);
    void send(const QByteArray& frame);

    // The next frame (in order), or empty on timeout; the next of one type, skipping others.
    QByteArray nextFrame(int timeoutMs = 5000) { return m_inbox.next(timeoutMs); }
    QByteArray nextFrameOfType(quint32 type, int timeoutMs = 5000) {
        return m_inbox.nextOfType(type, timeoutMs);
    }
    bool noFrameWithin(int ms) { return m_inbox.nothingWithin(ms); }
    // Drops every frame collected so far.
    void clearFrames() { m_inbox.clear(); }
    // The entries of the next ConnectServiceList (skipping other frames); false on timeout.
    bool nextList(QList<QPair<QString, QString>>* entries, int timeoutMs = 5000);

    // Sends ConnectSessionRequest for `service` of `publisher`. Its own-name field holds a name
    // that is not this agent's: the Center goes by the connection, never by that field.
    void requestSession(int requestId, const QString& publisher, const QString& service);
    // The next ConnectSessionResult (skipping other frames); result -1 on timeout.
    ConnectSessionResultMsg nextSessionResult(int timeoutMs = 5000);

    // While set, Probe is answered with ProbeAnswer and Echo with EchoReply at once (and not
    // collected).
    bool autoAnswer = true;
    // While off, nothing more is read from the socket: what the Center sends piles up in the
    // kernel's buffers and then in the Center's own queue. Turning it on reads the rest.
    void setReading(bool on);
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    bool waitForClosed(int timeoutMs = 5000);
    void close() { m_socket.abort(); }
    QTcpSocket& socket() { return m_socket; }
    QString source() const { return m_source; }

    // A relay leg from this agent's address to the Center's relay port; null on failure.
    QTcpSocket* openRelayLeg(quint16 port, int timeoutMs = 5000);

private:
    void readCenter();

    QString m_source;
    bool m_reading = true;
    QTcpSocket m_socket;
    FrameInbox m_inbox;
};
