// Scripted Center: frame collection from the agent and frame injection towards it.
#include "support/ScriptedCenter.h"

#include "protocol/ControlMessageCodec.h"

#include <QTest>

// Accepts control connections on a loopback port chosen by the system and keeps the latest as the
// current agent, whose bytes readAgent() passes to the inbox. The sending and closing methods act
// on that agent and do nothing while there is none. The static builders only produce bytes, which
// a test then passes to send().
ScriptedCenter::ScriptedCenter() {
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = m_server.nextPendingConnection()) {
            if (m_agent)
                m_agent->deleteLater();
            m_agent = s;
            // Done before readyRead is connected, so the new connection's bytes do not meet the
            // stream state of the old one.
            m_inbox.resetStream();
            ++m_connections;
            connect(s, &QTcpSocket::readyRead, this, &ScriptedCenter::readAgent);
        }
    });
}

ScriptedCenter::~ScriptedCenter() {
    if (m_agent)
        m_agent->abort();
}

bool ScriptedCenter::waitForAgent(int timeoutMs) {
    // Only connections counted after this point end the wait: if one was already accepted, it
    // takes a second to return true.
    const int before = m_connections;
    return QTest::qWaitFor([&] { return m_connections > before; }, timeoutMs);
}

bool ScriptedCenter::agentConnected() const {
    return m_agent && m_agent->state() == QAbstractSocket::ConnectedState;
}

void ScriptedCenter::setReading(bool on) {
    m_reading = on;
    // The choice is already stored in m_reading, which readAgent() checks, so it also holds for an
    // agent that connects later.
    if (!m_agent)
        return;
    m_agent->setReadBufferSize(on ? 0 : 1);
    if (on)
        readAgent();
}

void ScriptedCenter::readAgent() {
    if (!m_agent || !m_reading)
        return;
    m_inbox.feed(m_agent->readAll());
}

void ScriptedCenter::send(const QByteArray& bytes) {
    if (m_agent) {
        m_agent->write(bytes);
        m_agent->flush();
    }
}

void ScriptedCenter::closeAgent() {
    if (m_agent) {
        m_agent->flush();
        m_agent->disconnectFromHost();
    }
}

bool ScriptedCenter::waitForAgentClosed(int timeoutMs) {
    // A missing agent counts as closed, so this also returns true at once when none ever
    // connected.
    return QTest::qWaitFor(
        [&] { return !m_agent || m_agent->state() == QAbstractSocket::UnconnectedState; },
        timeoutMs);
}

QByteArray ScriptedCenter::serviceList(const QList<QPair<QString, QString>>& entries) {
    ConnectServiceListMsg msg;
    msg.entries = entries;
    return ControlMessageCodec::build(msg);
}

QByteArray ScriptedCenter::publicSessionRequest(int sessionID, const QString& service,
                                                int relayPort) {
    PublicSessionRequestMsg msg;
    msg.sessionID = sessionID;
    msg.serviceName = service;
    msg.relayPort = relayPort;
    msg.reqNode = QStringLiteral("far-node");
    return ControlMessageCodec::build(msg);
}

QByteArray ScriptedCenter::publicLocalOpen(int sessionID) {
    return ControlMessageCodec::build(PublicLocalOpenMsg{sessionID});
}
