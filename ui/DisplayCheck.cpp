// Display server check before the toolkit starts.
#include "ui/DisplayCheck.h"

#include <QList>

QByteArray DisplayCheck::requestedPlatform(int argc, char** argv, const QProcessEnvironment& env) {
    for (int i = 1; i < argc; ++i) {
        QByteArray arg(argv[i]);
        if (arg.startsWith("--"))
            arg.remove(0, 1); // the toolkit takes its options with one dash or two
        if (arg == "-platform" && i + 1 < argc)
            return QByteArray(argv[i + 1]);
        if (arg.startsWith("-platform="))
            return arg.mid(int(sizeof("-platform=") - 1));
    }
    return env.value(QStringLiteral("QT_QPA_PLATFORM")).toLocal8Bit();
}

bool DisplayCheck::displayMissing(const QByteArray& platform, const QProcessEnvironment& env) {
    const bool x11 = !env.value(QStringLiteral("DISPLAY")).isEmpty();
    const bool wayland = !env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty() ||
                         !env.value(QStringLiteral("WAYLAND_SOCKET")).isEmpty();
    if (platform.trimmed().isEmpty())
        return !x11 && !wayland;
    // "name:options", and a list of names separated by ';' tried in turn: one that can start
    // is enough.
    for (const QByteArray& entry : platform.split(';')) {
        const qsizetype colon = entry.indexOf(':');
        const QByteArray name = (colon < 0 ? entry : entry.left(colon)).trimmed();
        if (name.isEmpty())
            continue;
        if (name == "xcb") {
            if (x11)
                return false;
        } else if (name.startsWith("wayland")) {
            if (wayland)
                return false;
        } else {
            return false; // draws without a display server
        }
    }
    return true;
}
