// What the session broker needs from its owner: frames delivered to nodes by connection id.
#pragma once

#include <QByteArray>

class SessionBrokerListener {
public:
    virtual ~SessionBrokerListener() = default;
    // Queues `frame` for the connection `nodeId`; a node that has gone meanwhile receives
    // nothing.
    virtual void sendToNode(quint64 nodeId, const QByteArray& frame) = 0;
};
