// Process start-up and shutdown shared by the desktop agent and the daemon: debug switch,
// standard streams, program directory, the singletons in their fixed order, and the teardown
// in the reverse order. Owns the singletons between start-up and shutdown.
#pragma once

#include "platform/settings/SettingsLocation.h"

#include <QStringList>

#include <functional>
#include <optional>

class CWharfkeepApp {
public:
    // Runs start-up, then `runMainDialog` (the program's life: it returns when the program
    // should end, after stopping its own timers and sockets), then the ordered shutdown.
    // `arguments` are the whole command line, element 0 included, already checked with
    // CommandLine. The settings directory follows SettingsLocation's rule for `program`; when
    // it cannot be made, start-up stops there and returns 1. Returns what runMainDialog
    // returned, or 1 when a settings file could not be saved at shutdown: that is said in one
    // line on standard error, then `reportUnsaved` (if any) gets the file names.
    // A settings value that cannot be what it says (a PORT that is no port number) stops
    // start-up before anything connects: one line on standard error, `reportBadSettings` (if
    // any) gets the same words, and the result is 2. Keys the program does not know are
    // tolerated with one warning line; settings that cannot be written are said once, here.
    // `claimDirectory` (if any) is asked first, with the settings directory: a status it
    // returns (another agent already has the directory) ends start-up there, before any
    // settings file is read.
    static int
    InitInstance(const QStringList& arguments, SettingsLocation::Program program,
                 const std::function<int()>& runMainDialog,
                 const std::function<void(const QStringList&)>& reportUnsaved = {},
                 const std::function<void(const QString&)>& reportBadSettings = {},
                 const std::function<std::optional<int>(const QString&)>& claimDirectory = {});

    // Exit status for settings that cannot be used, as for a bad command line.
    static constexpr int kBadSettingsExitStatus = 2;

    // "SkerlinClient.ini", "PublicService.ini", "ConnectService.ini".
    static QStringList settingsFileNames();

    // A settings file that a window could not save at its end (the "Error:" line is written):
    // it is named at shutdown with those of the managers.
    static void noteUnsaved(const QString& fileName);

    // Exposed for tests: the creation and destruction order of the four singletons. The
    // services are made on the control connection manager, the channel they use.
    static void createSingletons();
    // Returns the names of the settings files that could not be saved, noted ones included,
    // each once.
    static QStringList destroySingletons();

    static constexpr const char* kDebugSwitch = "-D119";
};
