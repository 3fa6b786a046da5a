// What the control connection tells the connecting side: the Center's lists of offered
// services, its answers to session requests, the relay ports it opens, and the end of the
// connection. Owns nothing. CConnectServiceManager is the implementation; tests may pass a
// small fake.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

class ConnectSessionEvents {
public:
    virtual ~ConnectSessionEvents() = default;

    // ConnectServiceList: (node name, service name) of every offered service, as received.
    virtual void serviceListReceived(const QList<QPair<QString, QString>>& offered) = 0;
    // ConnectRelayOpen.
    virtual void openRelay(int requestId, int sessionID, int relayPort, const QString& nodeName,
                           const QString& serviceName) = 0;
    // ConnectSessionResult.
    virtual void startSession(int requestId, int result, const QString& nodeName,
                              const QString& serviceName) = 0;
    // The control connection ended.
    virtual void stopAll() = 0;
};
