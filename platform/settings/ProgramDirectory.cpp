// Program directory: resolved once at start-up, read by every manager that has a settings file.
#include "platform/settings/ProgramDirectory.h"

#include <QFileInfo>

namespace {
QString g_directory;
}

QString ProgramDirectory::ofExecutable() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (exe.isEmpty())
        return QString();
    return QFileInfo(exe).absolutePath();
}

void ProgramDirectory::set(const QString& directory) {
    g_directory = directory;
}

QString ProgramDirectory::path() {
    return g_directory;
}

QString ProgramDirectory::filePath(const QString& fileName) {
    return g_directory + QLatin1Char('/') + fileName;
}
