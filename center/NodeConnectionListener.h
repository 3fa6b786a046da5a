// What a node's control connection reports to the Center that owns it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class NodeConnection;

class NodeConnectionListener {
public:
    virtual ~NodeConnectionListener() = default;
    // The complete frames the node sent since the last batch, in arrival order; called from
    // inside the connection's read handler. The listener may close the node (the rest of the
    // batch then goes with it) but must not delete it: it goes with deleteLater().
    virtual void notifyOnNodeFrames(NodeConnection* node, const QList<QByteArray>& frames) = 0;
    // The connection ended (`reason` says how); nothing more comes from this node.
    virtual void notifyOnNodeLost(NodeConnection* node, const QString& reason) = 0;
};
