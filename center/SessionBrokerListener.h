// What the session broker needs from its owner: frames delivered to nodes by connection id.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class SessionBrokerListener {
public:
    virtual ~SessionBrokerListener() = default;
    // Queues `frame` for the connection `nodeId`; a node that has gone meanwhile receives
    // nothing.
    virtual void sendToNode(quint64 nodeId, const QByteArray& frame) = 0;
    // Sends `message` to the Center `center` of the cluster; nothing when there is no link
    // (the session's set-up time-out or the link's loss then ends the session).
    virtual void sendToPeer(const QString& center, const QJsonObject& message) = 0;
};
