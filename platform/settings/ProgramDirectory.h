// The program directory: where the settings files live (beside the executable in portable
// mode, else as SettingsLocation decides); every settings file path is built from it.
// Owns the one process-wide path string.
#pragma once

#include <QString>

class ProgramDirectory {
public:
    // The real executable's directory (from /proc/self/exe), '/'-separated, no trailing '/'.
    static QString ofExecutable();
    static void set(const QString& directory);
    static QString path();
    // path() + "/" + fileName: where "SkerlinClient.ini" and its siblings live.
    static QString filePath(const QString& fileName);
};
