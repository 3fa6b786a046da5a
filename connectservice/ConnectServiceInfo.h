// One connect-service entry: another node's service, its state here and its local port.
// A plain value record.
#pragma once

#include <QString>

enum ConnectServiceState { Enabled = 1, Offered = 2, Running = 3, Dropped = -1 };

struct ConnectServiceInfo {
    int state = Offered;
    QString nodeName;
    QString serviceName;
    int localPort = 0;

    // The only key of the subsystem: both names, exact and case-sensitive.
    bool sameService(const ConnectServiceInfo& o) const {
        return nodeName == o.nodeName && serviceName == o.serviceName;
    }
    bool sameService(const QString& node, const QString& service) const {
        return nodeName == node && serviceName == service;
    }
};
