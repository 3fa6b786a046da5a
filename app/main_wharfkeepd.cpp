// wharfkeepd: the headless agent. The connection switch counts as on; status texts go to the
// trace output; SIGTERM and SIGINT end it in order, as the desktop agent's Exit does.
#include "app/CMsgLogManager.h"
#include "app/CWharfkeepApp.h"
#include "control/CControlConDriver.h"
#include "platform/SignalWatcher.h"
#include "platform/Trace.h"

#include <QCoreApplication>

#include <cstdio>

namespace {
class StatusPrinter : public CMsgLogManagerListener {
public:
    void notifyOnMessage(const QString& text) override {
        Trace::write("STATUS: %s\n", Trace::text(text).constData());
    }
};

const char kUsage[] =
    "Usage: wharfkeepd [-D119]\n"
    "Headless Wharfkeep agent: keeps the control connection to the Center named in\n"
    "SkerlinClient.ini and serves the services of PublicService.ini and\n"
    "ConnectService.ini (all beside the executable).\n\n"
    "  -D119      debug mode: trace lines on standard output\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n\n"
    "SIGTERM or SIGINT ends the agent in order and writes its settings files.\n";
} // namespace

int main(int argc, char** argv) {
    if (CWharfkeepApp::answerInfoOption(argc, argv, "wharfkeepd", kUsage))
        return 0;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) != CWharfkeepApp::kDebugSwitch)
            fprintf(stderr, "wharfkeepd: ignoring unknown argument '%s' (see --help)\n", argv[i]);
    }

    QCoreApplication app(argc, argv);
    // Installed before start-up: a signal that arrives early waits in the pipe until the loop
    // runs, and then ends the agent in order like any other.
    SignalWatcher stopOnSignal([](int sig) {
        Trace::write("wharfkeepd: signal %d, shutting down\n", sig);
        QCoreApplication::quit();
    });
    Trace::setStderrEcho(true);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    return CWharfkeepApp::InitInstance(arguments, [&app] {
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
