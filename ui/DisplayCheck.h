// Whether the desktop agent can reach a display server before the toolkit tries (and aborts
// when it cannot). Reads the command line and the environment only; owns nothing.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>

class DisplayCheck {
public:
    // The platform plug-in the toolkit will load: "-platform NAME" (or "--platform",
    // "-platform=NAME") on the command line, else QT_QPA_PLATFORM, else empty (the default
    // chooses between X11 and Wayland).
    static QByteArray requestedPlatform(int argc, char** argv, const QProcessEnvironment& env);

    // True when the platform needs a display server and none is named in the environment
    // (DISPLAY for X11; WAYLAND_DISPLAY or WAYLAND_SOCKET for Wayland). Plug-ins that draw
    // without one ("offscreen", "minimal", "vnc", "eglfs", "linuxfb", …) never miss it.
    static bool displayMissing(const QByteArray& platform, const QProcessEnvironment& env);

    // The one line the agent prints before exiting with status 1.
    static constexpr const char* kMessage =
        "wharfkeep: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); "
        "the headless agent is wharfkeepd\n";
};
