// Where a program keeps its settings files.
#include "platform/settings/SettingsLocation.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A relative path counts from the current working directory: "conf/../data/" started in /srv gives
// "/srv/data". The ".." is resolved in the text alone, without following symlinks.
QString clean(const QString& dir) {
    return QDir::cleanPath(QDir(dir).absolutePath());
}

// Follows symlinks, so a program started through a link gets the directory of the real file. Empty
// when the link cannot be resolved.
QString executableDirectory() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

// Empty when there is neither an absolute XDG value nor a home; choose() then falls back to the
// executable's directory.
QString userConfigDirectory(const SettingsLocation::Facts& facts) {
    // Relative values are to be ignored, as the XDG base directory rules say.
    QString base = facts.xdgConfigHome;
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
        if (facts.home.isEmpty())
            return QString();
        base = facts.home + QStringLiteral("/.config");
    }
    return clean(base + QStringLiteral("/wharfkeep"));
}

bool makeDirectory(const QString& dir, mode_t mode, QString* error) {
    const QByteArray path = QFile::encodeName(dir);
    // An existing path is accepted if it is a directory, so two programs starting together do not
    // fail each other. Its permissions stay as they are; `mode` counts only for a new one.
    if (mkdir(path.constData(), mode) == 0 || errno == EEXIST) {
        struct stat st {};
        if (stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        *error = dir + QStringLiteral(": not a directory");
        return false;
    }
    *error = dir + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
    return false;
}
} // namespace

bool SettingsLocation::isSystemDirectory(const QString& dir) {
    static const char* const kSystem[] = {"/usr", "/bin", "/sbin"};
    for (const char* root : kSystem) {
        const QString r = QString::fromLatin1(root);
        // The added '/' keeps the match to whole names: "/usr/local/bin" matches, "/usrdata" does
        // not.
        if (dir == r || dir.startsWith(r + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString SettingsLocation::choose(const Facts& facts) {
    if (!facts.dirOption.isEmpty())
        return clean(facts.dirOption);
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". A desktop program ignores the variable even when
    // it is set.
    if (facts.program == Program::Daemon) {
        // systemd joins several StateDirectory= entries with ':'; the first one is ours.
        const QString state = facts.stateDirectory.section(QLatin1Char(':'), 0, 0);
        if (!state.isEmpty())
            return clean(state);
    }
    if (!facts.executableDir.isEmpty()) {
        // Asked before the write test, so files already beside the executable are used even in a
        // read-only or system directory.
        if (facts.executableDirHoldsSettings)
            return facts.executableDir;
        if (facts.executableDirWritable && !isSystemDirectory(facts.executableDir))
            return facts.executableDir;
    }
    const QString user = userConfigDirectory(facts);
    // The last resort may be a directory that cannot be written; it still lets the caller name a
    // path.
    return user.isEmpty() ? facts.executableDir : user;
}

SettingsLocation::Facts SettingsLocation::gather(Program program, const QString& dirOption,
                                                 const QStringList& fileNames) {
    Facts facts;
    facts.program = program;
    facts.executableDir = executableDirectory();
    if (!facts.executableDir.isEmpty()) {
        // access() tests for the real user, not the effective one.
        facts.executableDirWritable =
            access(QFile::encodeName(facts.executableDir).constData(), W_OK) == 0;
        for (const QString& name : fileNames) {
            // One of the files is enough.
            if (QFileInfo::exists(facts.executableDir + QLatin1Char('/') + name))
                facts.executableDirHoldsSettings = true;
        }
    }
    facts.dirOption = dirOption;
    facts.stateDirectory = qEnvironmentVariable("STATE_DIRECTORY");
    facts.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    facts.home = qEnvironmentVariable("HOME");
    if (facts.home.isEmpty())
        facts.home = QDir::homePath();
    return facts;
}

QString SettingsLocation::resolve(const Facts& facts, QString* error) {
    const QString dir = choose(facts);
    if (dir.isEmpty()) {
        *error = QStringLiteral("no directory for the settings files");
        return QString();
    }
    // An existing directory is taken as it is, without a write test or a change of mode.
    if (QFileInfo(dir).isDir())
        return dir;
    // The user's own directory is private; one named by the operator gets the usual mode.
    const bool userConfig = dir == userConfigDirectory(facts);
    // Only the last directory gets the chosen mode; missing parents are made by mkpath() with its
    // default permissions.
    const QString parent = QFileInfo(dir).absolutePath();
    if (!QDir().mkpath(parent)) {
        *error = parent + QStringLiteral(": cannot be created");
        return QString();
    }
    // The mode follows the path, not its source: a --dir that names the user's configuration
    // directory also gets 0700.
    return makeDirectory(dir, userConfig ? 0700 : 0755, error) ? dir : QString();
}
