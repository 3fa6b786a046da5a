// Start-up and shutdown sequence.
#include "app/CWharfkeepApp.h"

#include "app/CommandLine.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProgramDirectory.h"
#include "publicservice/CPublicServiceManager.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <sys/resource.h>
#include <utility>

namespace {
bool g_debugMode = false;
QStringList g_notedUnsaved;

// Many sessions mean many descriptors: take everything the hard limit allows.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}
} // namespace

bool CWharfkeepApp::answerInfoOption(int argc, char** argv, const char* program,
                                     const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            fputs(usage, stdout);
            return true;
        }
        if (arg == "--version") {
            printf("%s %s\n", program, WK_VERSION_TEXT);
            return true;
        }
    }
    return false;
}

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
        unsaved << QStringLiteral("ConnectService.ini");
    if (!CPublicServiceManager::destroyInstance())
        unsaved << QStringLiteral("PublicService.ini");
    if (!CControlConManager::destroyInstance())
        unsaved << QLatin1String(ClientSettings::kFileName);
    CMsgLogManager::destroyInstance();
    for (const QString& name : std::exchange(g_notedUnsaved, {}))
        if (!unsaved.contains(name))
            unsaved << name;
    return unsaved;
}

int CWharfkeepApp::InitInstance(const QStringList& arguments, SettingsLocation::Program program,
                                const std::function<int()>& runMainDialog,
                                const std::function<void(const QStringList&)>& reportUnsaved) {
    // The caller has already refused a command line that does not parse.
    CommandLine options;
    options.parse(arguments);
    for (int i = 0; i < options.debugSwitches(); ++i) {
        g_debugMode = true;
        Trace::setEnabled(true);
        Trace::write("DEBUGMODE ON\n");
    }
    if (!g_debugMode) {
        // Traces are discarded anyway; nothing should read from or write to the terminal.
        if (!freopen("/dev/null", "w", stdout))
            perror("wharfkeep: /dev/null");
        if (!freopen("/dev/null", "r", stdin))
            perror("wharfkeep: /dev/null");
    }
    Trace::write("********** Start Skerrylink Wharfcall DEBUG MODE  *******\n");
    if (g_debugMode)
        Trace::write("DEBUG_MODE ON\n");
    Trace::write("PORTABLE VERSION START\n");

    QString error;
    const QString dir =
        SettingsLocation::resolve(program, options.dir(), settingsFileNames(), &error);
    if (dir.isEmpty()) {
        fprintf(stderr, "%s: settings directory: %s\n",
                QFileInfo(arguments.value(0)).fileName().toLocal8Bit().constData(),
                error.toLocal8Bit().constData());
        return 1;
    }
    ProgramDirectory::set(dir);
    QDir::setCurrent(dir);
    Trace::write("CurrentDir=%s\n", ProgramDirectory::path().toUtf8().constData());
    raiseDescriptorLimit();

    createSingletons();
    const int result = runMainDialog();
    const QStringList unsaved = destroySingletons();
    if (unsaved.isEmpty())
        return result;
    // The "Error:" lines above say why; this one says what it means, and the status tells
    // whoever started us.
    const QString programName = QFileInfo(arguments.value(0)).fileName();
    fprintf(stderr, "%s: settings not saved: %s\n", qPrintable(programName),
            qPrintable(unsaved.join(QStringLiteral(", "))));
    if (reportUnsaved)
        reportUnsaved(unsaved);
    return 1;
}

QStringList CWharfkeepApp::settingsFileNames() {
    return {QStringLiteral("SkerlinClient.ini"), QStringLiteral("PublicService.ini"),
            QStringLiteral("ConnectService.ini")};
}
