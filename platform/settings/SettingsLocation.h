// Where a program keeps its settings files: beside the executable (portable), in the directory
// an operator or service manager names, or in the user's configuration directory.
// Owns nothing: a pure rule over gathered facts, plus the one place that gathers them.
#pragma once

#include <QString>
#include <QStringList>

class SettingsLocation {
public:
    enum class Program {
        Desktop, // the desktop agent: a user's program
        Daemon,  // wharfkeepd, wharfcenter: run by an operator or by systemd
    };

    // Everything the rule looks at, gathered from the process and the file system.
    struct Facts {
        Program program = Program::Desktop;
        QString executableDir; // '/'-separated, no trailing '/'
        bool executableDirWritable = false;
        bool executableDirHoldsSettings = false; // one of the program's files is there
        QString dirOption;                       // --dir DIR as given (empty: none)
        QString stateDirectory;                  // $STATE_DIRECTORY (systemd; may list several)
        QString xdgConfigHome;                   // $XDG_CONFIG_HOME
        QString home;                            // the user's home directory
    };

    // The rule, in order: an explicit --dir; for a daemon, systemd's $STATE_DIRECTORY (its
    // first entry); the executable's directory when it already holds the settings files, or
    // is writable and not a system directory (/usr, /bin, /sbin: root can write there, but an
    // installed program must not); otherwise $XDG_CONFIG_HOME/wharfkeep, or
    // ~/.config/wharfkeep when that is unset, empty or relative. Returns an absolute,
    // '/'-separated path without trailing '/' (empty only when nothing is known at all).
    static QString choose(const Facts& facts);

    // Facts for this process: the real executable's directory, its access rights, the
    // environment, and `dirOption`. `fileNames` are the program's settings files.
    static Facts gather(Program program, const QString& dirOption, const QStringList& fileNames);

    // choose(), and makes the chosen directory if it is missing (the user's configuration
    // directory with mode 0700, any other 0755 less the umask). On failure returns an empty
    // string and puts the reason in `error`.
    static QString resolve(const Facts& facts, QString* error);
    static QString resolve(Program program, const QString& dirOption, const QStringList& fileNames,
                           QString* error) {
        return resolve(gather(program, dirOption, fileNames), error);
    }

    // True for directories an installed program must never write into.
    static bool isSystemDirectory(const QString& dir);
};
