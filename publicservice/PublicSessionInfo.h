// What the session list shows of one public session: a plain value record read from the public
// service manager, with the bytes relayed each way so far and when the session began.
#pragma once

#include <QString>
#include <QtGlobal>

struct PublicSessionInfo {
    // Unique among the sessions of the process, never reused: tells a new session from an
    // older one with the same session number.
    quint64 key = 0;
    int sessionID = 0;
    QString serviceName;
    int localPort = 0;
    int status = 0;
    QString reqNode;
    // Bytes written to the local service (what the requesting node sent) and to the Center
    // (what the service answered).
    quint64 bytesToService = 0;
    quint64 bytesToCenter = 0;
    // When the session was opened, on the monotonic clock of SessionClock::nowMs().
    qint64 openedMs = 0;
};
