// Home page address and its opening.
#include "ui/HomePage.h"

#include "platform/ProfileFile.h"
#include "platform/ProgramDirectory.h"
#include "platform/Trace.h"

#include <QDesktopServices>

QUrl HomePage::address() {
    const QString text = ProfileFile::readString(
        ProgramDirectory::filePath(QStringLiteral("SkerlinClient.ini")), QStringLiteral("SYSTEM"),
        QStringLiteral("HOMEPAGE"), QLatin1String(kDefaultAddress));
    return QUrl(text.trimmed(), QUrl::StrictMode);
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
