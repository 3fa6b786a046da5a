// What the node registry asks of the cluster it belongs to, when it belongs to one: names are
// owned network-wide, so a name is claimed there before a node may register under it, and
// the shared registry follows the services and the departure of every node registered here.
#pragma once

#include <QString>
#include <QStringList>

class NodeRegistryCluster {
public:
    virtual ~NodeRegistryCluster() = default;
    // Claims `name`, with `services`, for the connection `nodeId`; the outcome comes back
    // through NodeRegistry::claimSettled, always (bounded by the cluster's time-outs).
    virtual void claim(quint64 nodeId, const QString& name, const QStringList& services) = 0;
    // A node registered here published other services.
    virtual void servicesChanged(const QString& name, const QStringList& services) = 0;
    // A node registered here left; its name is free.
    virtual void released(const QString& name) = 0;
};
