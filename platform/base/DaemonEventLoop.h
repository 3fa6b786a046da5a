// The event loop of the programs without a window (wharfcenter, wharfkeepd). Owns nothing.
#pragma once

#include <QtGlobal>

class DaemonEventLoop {
public:
    // Qt's own Unix dispatcher instead of GLib's: a daemon has no GLib sources to serve, and
    // GLib's main context polls and locks on every turn of the loop, which a relay turns
    // several times per session (about a fifth of a short session's cost). Call before the
    // application object exists; a QT_NO_GLIB the user set is left as it is.
    static void choose() {
        if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
            qputenv("QT_NO_GLIB", "1");
    }
};
