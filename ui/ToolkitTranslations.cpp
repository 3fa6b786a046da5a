// Japanese translations of the toolkit's own texts.
#include "ui/ToolkitTranslations.h"

#include "platform/base/Trace.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

// Loads the translator once per process; a static pointer, set only after full success, makes
// later calls return true at once. The application object must already exist, since it becomes the
// translator's parent.
bool ToolkitTranslations::install() {
    static QTranslator* translator = nullptr;
    if (translator)
        return true;
    auto* loaded = new QTranslator(QCoreApplication::instance());
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!loaded->load(QStringLiteral("qtbase_ja"), dir) ||
        !QCoreApplication::installTranslator(loaded)) {
        Trace::write("ToolkitTranslations::install() qtbase_ja not found in %s\n",
                     Trace::text(dir).constData());
        // The static pointer is still null here, so a later call tries again.
        delete loaded;
        return false;
    }
    translator = loaded;
    return true;
}
