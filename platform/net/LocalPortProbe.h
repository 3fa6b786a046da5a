// Whether a TCP port on 127.0.0.1 could be listened on now: the check a user's port choice
// gets before the agent listens there. Owns nothing (its probe socket lives for one call).
#pragma once

class LocalPortProbe {
public:
    // True when a listening socket bound like a connect service's (SO_REUSEADDR, then
    // 127.0.0.1:port) can be opened now; false for a port outside 1..65535 or one that any
    // program listens on (on 127.0.0.1 or on every address). Another program may still
    // take the port before the agent does; the listener then reports its own failure.
    static bool canListen(int port);
};
