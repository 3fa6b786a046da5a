// wharfkeepd: the headless agent. The connection switch counts as on; status texts go to
// standard error; SIGTERM and SIGINT end it in order, as the desktop agent's Exit does.
#include "app/CWharfkeepApp.h"
#include "app/CommandLine.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConDriver.h"
#include "control/CControlConManager.h"
#include "platform/base/AppLifetime.h"
#include "platform/base/CMsgLogManager.h"
#include "platform/base/DaemonEventLoop.h"
#include "platform/base/SignalWatcher.h"
#include "platform/base/Trace.h"
#include "publicservice/CPublicServiceManager.h"

#include <QCoreApplication>
#include <QDateTime>

#include <csignal>
#include <cstdio>

namespace {
// A line on standard error as the status lines are written: local time with its offset, the
// program, the text.
void printStatusLine(const QString& text) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    fprintf(stderr, "%s wharfkeepd: %s\n", stamp.toUtf8().constData(),
            Trace::text(text).constData());
}

// Status texts (the ones the desktop shows for 3 s) go to standard error even without
// "-D119", one line each, so that an operator sees a Center that does not answer and why.
class StatusPrinter : public CMsgLogManagerListener {
public:
    void notifyOnMessage(const QString& text) override {
        Trace::write("STATUS: %s\n", Trace::text(text).constData());
        QString detail;
        if (const CControlConManager* control = CControlConManager::getInstance()) {
            detail = QStringLiteral(" (Center ") + control->centerText();
            if (!control->statusReason().isEmpty())
                detail += QStringLiteral(": ") + control->statusReason();
            detail += QLatin1Char(')');
        }
        printStatusLine(text + detail);
    }
};

// SIGHUP: the three settings files are read again, as an operator expects of a daemon.
void reloadSettings() {
    Trace::write("wharfkeepd: SIGHUP, reloading settings\n");
    if (AppLifetime::shuttingDown())
        return;
    // Connect services first: a reconnect below starts from the new wanted list.
    if (CConnectServiceManager* connect = CConnectServiceManager::getInstance())
        connect->reloadServices();
    if (CPublicServiceManager* pub = CPublicServiceManager::getInstance())
        pub->reloadServices();
    CControlConManager* control = CControlConManager::getInstance();
    if (control)
        control->reloadSettings();
    // One line for each reload, so that an operator sees it was taken and what is in force.
    const CPublicServiceManager* pub = CPublicServiceManager::getInstance();
    const CConnectServiceManager* connect = CConnectServiceManager::getInstance();
    printStatusLine(QStringLiteral("settings reloaded: %1 published, %2 connect services, "
                                   "Center %3")
                        .arg(pub ? pub->getServiceCount() : 0)
                        .arg(connect ? connect->services().size() : 0)
                        .arg(control ? control->centerText() : QString()));
}

const char kUsage[] =
    "Usage: wharfkeepd [-D119] [--dir DIR]\n"
    "Headless Wharfkeep agent: keeps the control connection to the Center named in\n"
    "SkerlinClient.ini and serves the services of PublicService.ini and\n"
    "ConnectService.ini.\n\n"
    "  -D119      debug mode: trace lines on standard output\n"
    "  --dir DIR  keep the settings files in DIR (made if missing)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n\n"
    "Settings directory: DIR if given, else $STATE_DIRECTORY (systemd), else beside the\n"
    "executable when that directory holds them or is writable (and not under /usr),\n"
    "else $XDG_CONFIG_HOME/wharfkeep (~/.config/wharfkeep).\n"
    "Status texts go to standard error, one line each: timestamp, text, the Center's\n"
    "host:port and the reason.\n"
    "SIGHUP reads the settings files again (published services announced again, connect\n"
    "services merged, a changed Center reconnected) and writes one status line.\n"
    "SIGTERM or SIGINT ends the agent in order and writes its settings files.\n"
    "Exit status: 0 after an orderly end, 1 when start-up fails or a settings file could\n"
    "not be written, 2 for a bad command line or a PORT that is not a port number.\n";
} // namespace

int main(int argc, char** argv) {
    SignalWatcher::ignoreBrokenPipe();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    CommandLine options;
    if (!options.parse(arguments)) {
        fprintf(stderr, "wharfkeepd: %s\n%s", options.error().toLocal8Bit().constData(), kUsage);
        return CommandLine::kUsageExitStatus;
    }
    if (options.help() || options.version()) {
        if (options.help())
            fputs(kUsage, stdout);
        else
            printf("wharfkeepd %s\n", WK_VERSION_TEXT);
        return 0;
    }

    DaemonEventLoop::choose();
    QCoreApplication app(argc, argv);
    // Installed before start-up: a signal that arrives early waits in the pipe until the loop
    // runs, and then ends the agent in order like any other.
    SignalWatcher stopOnSignal([](int sig) {
        if (sig == SIGHUP) {
            reloadSettings();
            return;
        }
        Trace::write("wharfkeepd: signal %d, shutting down\n", sig);
        QCoreApplication::quit();
    });
    stopOnSignal.watch(SIGHUP);
    Trace::setStderrEcho(true);

    return CWharfkeepApp::InitInstance(arguments, SettingsLocation::Program::Daemon, [&app] {
        StatusPrinter printer;
        CMsgLogManager::getInstance()->setListener(&printer);
        CControlConDriver driver;
        driver.setOnlineQuietly(true);
        driver.start();
        const int rc = app.exec();
        driver.stop();
        CMsgLogManager::getInstance()->setListener(nullptr);
        return rc;
    });
}
