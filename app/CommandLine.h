// The agents' own command-line options: "-D119", "--dir DIR", "--help", "--version".
// Owns the parsed values; the desktop agent parses what Qt's own options leave over.
#pragma once

#include <QString>
#include <QStringList>

class CommandLine {
public:
    // Parses `arguments` (element 0, the program, is skipped). False on an unknown option, a
    // stray argument or "--dir" without a value; error() then says which.
    bool parse(const QStringList& arguments);

    int debugSwitches() const { return m_debugSwitches; } // how often "-D119" was given
    bool help() const { return m_help; }
    bool version() const { return m_version; }
    const QString& dir() const { return m_dir; } // empty: not given
    const QString& error() const { return m_error; }

    // Exit status for a command line that cannot be used, as usual for Unix programs.
    static constexpr int kUsageExitStatus = 2;

private:
    int m_debugSwitches = 0;
    bool m_help = false;
    bool m_version = false;
    QString m_dir;
    QString m_error;
};
