// Home page address and its opening.
#include "ui/HomePage.h"

#include "control/ClientSettings.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProgramDirectory.h"

#include <QDesktopServices>

// Turns the configured text into a URL and passes it to the desktop only after a check: open()
// takes address(), tests it with isOpenable() and stops there on refusal.
QUrl HomePage::address() {
    const QString text = ClientSettings::readHomePage(
        ProgramDirectory::filePath(QLatin1String(ClientSettings::kFileName)));
    // Strict parsing makes malformed text an invalid URL instead of repairing it, so isOpenable()
    // refuses it.
    return QUrl(text, QUrl::StrictMode);
}

bool HomePage::isOpenable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool HomePage::open() {
    const QUrl url = address();
    if (!isOpenable(url)) {
        Trace::write("Error: HomePage::open() not an http/https address: %s\n",
                     Trace::text(url.toString()).constData());
        return false;
    }
    Trace::write("HomePage::open() %s\n", Trace::text(url.toString()).constData());
    return QDesktopServices::openUrl(url);
}
