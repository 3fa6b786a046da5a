// What the control connection tells the publishing side: the Center's requests for public
// sessions, the end of the connection, and the names a NodeRegister announces.
// Owns nothing. CPublicServiceManager is the implementation; tests may pass a small fake.
#pragma once

#include "relay/CenterHost.h"

#include <QString>
#include <QStringList>

class PublicSessionEvents {
public:
    virtual ~PublicSessionEvents() = default;

    // The published service names in list order.
    virtual QStringList serviceNames() const = 0;
    // PublicSessionRequest: connect a relay leg to `center` at `port` for `serviceName`.
    virtual void openSession(int sessionID, const QString& serviceName, const CenterHost& center,
                             int port, const QString& reqNode) = 0;
    // PublicLocalOpen: connect the session's local leg.
    virtual void connectSessionBSide(int sessionID) = 0;
    // The control connection ended: sessions that are not relaying yet cannot complete.
    virtual void closeUnconnectedSessions() = 0;
};
