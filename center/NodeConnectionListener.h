// What a node's control connection reports to the Center that owns it.
#pragma once

#include <QByteArray>
#include <QString>

class NodeConnection;

class NodeConnectionListener {
public:
    virtual ~NodeConnectionListener() = default;
    // One complete frame from the node, in arrival order. The listener may close the node.
    virtual void notifyOnNodeFrame(NodeConnection* node, const QByteArray& frame) = 0;
    // The connection ended (`reason` says how); nothing more comes from this node.
    virtual void notifyOnNodeLost(NodeConnection* node, const QString& reason) = 0;
};
