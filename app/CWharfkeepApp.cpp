// Start-up and shutdown sequence.
#include "app/CWharfkeepApp.h"

#include "app/CommandLine.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/ProcessLimits.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"
#include "publicservice/CPublicServiceManager.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {
bool g_debugMode = false;
QStringList g_notedUnsaved;

// Why the settings files in `dir` cannot be written (a read-only directory, or a file there
// that this user may not write), or empty when they can.
QString unwritableSettings(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    for (const QString& name : CWharfkeepApp::settingsFileNames()) {
        const QString file = dir + u'/' + name;
        if (QFileInfo::exists(file) && access(QFile::encodeName(file).constData(), W_OK) != 0)
            return file + QStringLiteral(": settings cannot be saved: ") +
                   QString::fromLocal8Bit(strerror(errno));
    }
    // Every save replaces its file through a temporary file beside it.
    if (access(path.constData(), W_OK) != 0)
        return dir + QStringLiteral(": settings cannot be saved: ") +
               QString::fromLocal8Bit(strerror(errno));
    return QString();
}
} // namespace

void CWharfkeepApp::noteUnsaved(const QString& fileName) {
    if (!g_notedUnsaved.contains(fileName))
        g_notedUnsaved << fileName;
}

void CWharfkeepApp::createSingletons() {
    g_notedUnsaved.clear();
    CMsgLogManager::create();
    // The services send through the control connection and take the Center's session messages
    // from it; it outlives them.
    CControlConManager* control = CControlConManager::create();
    if (!control)
        return;
    CPublicServiceManager::create(*control);
    CConnectServiceManager::create(*control);
}

QStringList CWharfkeepApp::destroySingletons() {
    // Sockets and timers stop before anything is freed, and nothing is created again. Each
    // manager saves its file whatever became of the others.
    if (CControlConManager* control = CControlConManager::getInstance())
        control->stopTimers();
    AppLifetime::beginShutdown();
    QStringList unsaved;
    if (!CConnectServiceManager::destroyInstance())
        unsaved << QLatin1String(CConnectServiceManager::kFileName);
    if (!CPublicServiceManager::destroyInstance())
        unsaved << QLatin1String(CPublicServiceManager::kFileName);
    if (!CControlConManager::destroyInstance())
        unsaved << QLatin1String(ClientSettings::kFileName);
    CMsgLogManager::destroyInstance();
    for (const QString& name : std::exchange(g_notedUnsaved, {}))
        if (!unsaved.contains(name))
            unsaved << name;
    return unsaved;
}

int CWharfkeepApp::InitInstance(
    const QStringList& arguments, SettingsLocation::Program program,
    const std::function<int()>& runMainDialog,
    const std::function<void(const QStringList&)>& reportUnsaved,
    const std::function<void(const QString&)>& reportBadSettings,
    const std::function<std::optional<int>(const QString&)>& claimDirectory) {
    // The caller has already refused a command line that does not parse.
    CommandLine options;
    options.parse(arguments);
    for (int i = 0; i < options.debugSwitches(); ++i) {
        g_debugMode = true;
        Trace::setEnabled(true);
        // Fixed wording: tools that read the traces match this text.
        Trace::write("DEBUGMODE ON\n");
    }
    if (!g_debugMode) {
        // Traces are discarded anyway; nothing should read from or write to the terminal.
        if (!freopen("/dev/null", "w", stdout))
            perror("wharfkeep: /dev/null");
        if (!freopen("/dev/null", "r", stdin))
            perror("wharfkeep: /dev/null");
    }
    // Fixed wording: tools that read the traces match this text.
    Trace::write("********** Start Skerrylink Wharfcall DEBUG MODE  *******\n");
    if (g_debugMode)
        // Fixed wording: tools that read the traces match this text.
        Trace::write("DEBUG_MODE ON\n");
    // Fixed wording: tools that read the traces match this text.
    Trace::write("PORTABLE VERSION START\n");

    QString error;
    const QString dir =
        SettingsLocation::resolve(program, options.dir(), settingsFileNames(), &error);
    if (dir.isEmpty()) {
        fprintf(stderr, "%s: settings directory: %s\n",
                QFileInfo(arguments.value(0)).fileName().toLocal8Bit().constData(),
                error.toLocal8Bit().constData());
        // A directory the operator named that cannot be used is a bad command line.
        return options.dir().isEmpty() ? 1 : CommandLine::kUsageExitStatus;
    }
    if (claimDirectory)
        if (const std::optional<int> status = claimDirectory(dir))
            return *status;
    ProgramDirectory::set(dir);
    QDir::setCurrent(dir);
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CurrentDir=%s\n", ProgramDirectory::path().toUtf8().constData());
    ProcessLimits::raiseDescriptorLimit();

    const QString programName = QFileInfo(arguments.value(0)).fileName();
    const QString clientPath = ProgramDirectory::filePath(QLatin1String(ClientSettings::kFileName));
    const ProfileFile::Snapshot client(clientPath);
    // One warning line per file naming the keys it holds that nothing reads.
    const QString publicPath =
        ProgramDirectory::filePath(QLatin1String(CPublicServiceManager::kFileName));
    const QString connectPath =
        ProgramDirectory::filePath(QLatin1String(CConnectServiceManager::kFileName));
    const QList<QPair<QString, QStringList>> unknownByFile = {
        {clientPath, ClientSettings::unknownKeys(client)},
        {publicPath, CPublicServiceManager::unknownKeys(ProfileFile::Snapshot(publicPath))},
        {connectPath, CConnectServiceManager::unknownKeys(ProfileFile::Snapshot(connectPath))}};
    for (const auto& [path, unknown] : unknownByFile)
        if (!unknown.isEmpty())
            fprintf(stderr, "%s: %s: unknown keys ignored: %s\n", qPrintable(programName),
                    qPrintable(path), qPrintable(unknown.join(QStringLiteral(", "))));
    const QString portError = ClientSettings::portError(client);
    if (!portError.isEmpty()) {
        const QString message = clientPath + QStringLiteral(": ") + portError;
        fprintf(stderr, "%s: %s\n", qPrintable(programName), qPrintable(message));
        if (reportBadSettings)
            reportBadSettings(message);
        return kBadSettingsExitStatus;
    }
    const QString unwritable = unwritableSettings(dir);
    if (!unwritable.isEmpty())
        fprintf(stderr, "%s: %s\n", qPrintable(programName), qPrintable(unwritable));

    createSingletons();
    const int result = runMainDialog();
    // Said once at start already: the failed writes are not told again on standard error.
    if (!unwritable.isEmpty())
        Trace::setStderrEcho(false);
    const QStringList unsaved = destroySingletons();
    if (!unwritable.isEmpty()) {
        if (!unsaved.isEmpty() && reportUnsaved)
            reportUnsaved(unsaved);
        return result;
    }
    if (unsaved.isEmpty())
        return result;
    // The "Error:" lines above say why; this one says what it means, and the status tells
    // whoever started us.
    fprintf(stderr, "%s: settings not saved: %s\n", qPrintable(programName),
            qPrintable(unsaved.join(QStringLiteral(", "))));
    if (reportUnsaved)
        reportUnsaved(unsaved);
    return 1;
}

QStringList CWharfkeepApp::settingsFileNames() {
    return {QLatin1String(ClientSettings::kFileName),
            QLatin1String(CPublicServiceManager::kFileName),
            QLatin1String(CConnectServiceManager::kFileName)};
}
