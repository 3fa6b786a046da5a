// Scripted agent: frame collection from the Center, automatic probe and echo answers.
#include "support/ScriptedAgent.h"

#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QHostAddress>
#include <QTest>

// Plays the agent's side over one control socket, whose incoming bytes pass through readCenter()
// into the inbox; probes and echoes can be answered there, and the other frames wait for the test.
// Methods that expect an answer send their frame first and then take the next one of the matching
// type from the inbox. connectTo() has to come before them, since the frames travel over that
// connection.
ScriptedAgent::ScriptedAgent(const QString& source) : m_source(source) {
    connect(&m_socket, &QTcpSocket::readyRead, this, &ScriptedAgent::readCenter);
}

bool ScriptedAgent::connectTo(const QString& host, quint16 port, int timeoutMs) {
    // Binding before the connect fixes the local address the Center sees; port 0 leaves the choice
    // of port to the system.
    m_socket.bind(QHostAddress(m_source), 0);
    m_socket.connectToHost(host, port);
    return m_socket.waitForConnected(timeoutMs);
}

int ScriptedAgent::registerAs(const QString& name, const QStringList& services, int updateFlag,
                              int timeoutMs) {
    NodeRegisterMsg msg;
    msg.nodeName = name;
    msg.serviceNames = services;
    msg.updateFlag = updateFlag;
    send(ControlMessageCodec::build(msg));
    const QByteArray answer = nextFrameOfType(NodeRegisterResult, timeoutMs);
    if (answer.isEmpty())
        return -1;
    return ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(answer)).result;
}

void ScriptedAgent::send(const QByteArray& frame) {
    m_socket.write(frame);
    // Hands the bytes to the kernel now, as far as it takes them, instead of when the event loop
    // next runs.
    m_socket.flush();
}

void ScriptedAgent::setReading(bool on) {
    m_reading = on;
    // A limited read buffer that is full stops the socket's read notifications; lifting the
    // limit brings them back.
    m_socket.setReadBufferSize(on ? 0 : 1);
    // Bytes already waiting in the socket need not raise another readyRead, so they are fetched
    // here. m_reading must be set by then, or readCenter() would return at once.
    if (on)
        readCenter();
}

void ScriptedAgent::readCenter() {
    if (!m_reading)
        return;
    // The callback returns true for a frame it has dealt with and false for one the test should
    // get.
    m_inbox.feed(m_socket.readAll(), [this](const QByteArray& frame) {
        const ControlFrameView f(frame);
        if (autoAnswer && f.type() == Probe) {
            send(ControlMessageCodec::build(ProbeAnswerMsg{}));
            return true;
        }
        if (autoAnswer && f.type() == Echo) {
            send(ControlMessageCodec::buildEchoReply(f));
            return true;
        }
        return false;
    });
}

bool ScriptedAgent::nextList(QList<QPair<QString, QString>>* entries, int timeoutMs) {
    const QByteArray frame = nextFrameOfType(ConnectServiceList, timeoutMs);
    if (frame.isEmpty())
        return false;
    *entries = ControlMessageCodec::parseConnectServiceList(ControlFrameView(frame)).entries;
    return true;
}

void ScriptedAgent::requestSession(int requestId, const QString& publisher,
                                   const QString& service) {
    ConnectSessionRequestMsg msg;
    msg.nodeName = QStringLiteral("whatever");
    msg.requestId = requestId;
    msg.entryNodeName = publisher;
    msg.entryServiceName = service;
    send(ControlMessageCodec::build(msg));
}

ConnectSessionResultMsg ScriptedAgent::nextSessionResult(int timeoutMs) {
    const QByteArray frame = nextFrameOfType(ConnectSessionResult, timeoutMs);
    ConnectSessionResultMsg msg =
        ControlMessageCodec::parseConnectSessionResult(ControlFrameView(frame));
    // An empty frame has gone through the parser too, so the result is overwritten afterwards to
    // make a timeout recognisable.
    if (frame.isEmpty())
        msg.result = -1;
    return msg;
}

bool ScriptedAgent::waitForClosed(int timeoutMs) {
    // qWaitFor keeps the event loop running, so frames that arrive before the close are still
    // read.
    return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

QTcpSocket* ScriptedAgent::openRelayLeg(quint16 port, int timeoutMs) {
    // The agent is the parent, so a leg the test leaves alone is deleted with it.
    auto* leg = new QTcpSocket(this);
    leg->bind(QHostAddress(m_source), 0);
    leg->connectToHost(QHostAddress::LocalHost, port);
    if (!leg->waitForConnected(timeoutMs)) {
        delete leg;
        return nullptr;
    }
    return leg;
}
