// What the Center's status port reports that no live object holds any more: set-ups started
// and failed (by the step that failed), session requests refused at once, relayed sessions
// ended and their bytes, refused relay connections, refused registrations and dropped nodes.
// Counted by the Center where it writes the matching log line. Plain values only.
#pragma once

#include <QMap>
#include <QString>

struct CenterMetrics {
    quint64 setupsStarted = 0;
    QMap<QString, quint64> setupsFailed; // by step, as the "setup-failed" log line names it
    quint64 sessionRequestsRefused = 0;  // answered 0 at once (unknown, access, limits)
    quint64 sessionsEnded = 0;           // relayed sessions that have ended
    quint64 endedBytesToPublisher = 0;   // what those sessions carried
    quint64 endedBytesToRequester = 0;
    quint64 relayConnectionsRefused = 0; // from an address other than the node's
    quint64 registrationsRefused = 0;
    quint64 nodesDropped = 0; // registered nodes that went away, for whatever reason
};
