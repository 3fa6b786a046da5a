// wharfcenter: the relay server of a Wharfkeep network. Settings from "wharfcenter.ini" in the
// settings directory (the agents' rule), overridden by options; SIGTERM and SIGINT end it in
// order (exit status 0); a bad setting ends it at start with a message (exit status 2); SIGHUP
// reads the settings again, and a file that has become bad keeps the running ones.
#include "center/CenterLog.h"
#include "center/CenterServer.h"
#include "center/CenterSettings.h"
#include "center/CenterStatus.h"
#include "center/CertificateCommand.h"
#include "center/http/StatusHttpServer.h"
#include "platform/base/DaemonEventLoop.h"
#include "platform/base/InfoOption.h"
#include "platform/base/ProcessLimits.h"
#include "platform/base/SignalWatcher.h"
#include "platform/base/Trace.h"
#include "platform/settings/ProgramDirectory.h"
#include "platform/settings/SettingsLocation.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <csignal>

#include <cstdio>
#include <functional>
#include <memory>

namespace {
const char kUsage[] =
    "Usage: wharfcenter [-D119] [--dir DIR] [--port N] [--bind ADDRESS] [--relayports A-B]\n"
    "                   [--probeinterval S] [--probetimeout S] [--setuptimeout S]\n"
    "                   [--maxnodes N] [--maxpending N] [--maxunregistered N]\n"
    "                   [--statusport N] [--statusbind ADDRESS]\n"
    "       wharfcenter cert ca|center|node|peer|revoke ... (see wharfcenter cert --help)\n"
    "The Center of a Wharfkeep network: agents (wharfkeepd, wharfkeep) register here under\n"
    "their node names, and their sessions are relayed through it.\n\n"
    "Settings come from wharfcenter.ini, section [CENTER], keys of the same names in upper\n"
    "case; an option on the command line wins over the file.\n"
    "  --dir DIR          keep wharfcenter.ini in DIR, which must exist (default:\n"
    "                     $STATE_DIRECTORY under systemd, else beside the executable when it\n"
    "                     holds the file or is writable and not under /usr, else\n"
    "                     ~/.config/wharfkeep; a missing file or directory means the defaults)\n"
    "  --port N           control port (default 55000; 0 = any free port, logged)\n"
    "  --bind ADDRESS     listen address for control and relay ports (default: every IPv4\n"
    "                     and IPv6 address)\n"
    "  --relayports A-B   relay listening ports (default: ephemeral ports)\n"
    "  --probeinterval S  seconds between probes and echoes (default 30)\n"
    "  --probetimeout S   drop a node that has not answered a probe for S seconds (default 90)\n"
    "  --setuptimeout S   a session not relaying after S seconds fails (default 20)\n"
    "  --maxnodes N       registered nodes at most (default 10000)\n"
    "  --maxpending N     set-ups in progress per requesting node (default 64)\n"
    "  --maxunregistered N  connections from one address not registered yet (default 256;\n"
    "                     a newcomer beyond it replaces that address's oldest)\n"
    "  --statusport N     answer HTTP GET /status (JSON) and /metrics (Prometheus text) on\n"
    "                     port N (default 0: no status port)\n"
    "  --statusbind ADDRESS  where the status port listens (default 127.0.0.1); it has no\n"
    "                     authentication: anyone who reaches it sees every node and session\n"
    "  --tlscertificate F, --tlskey F, --tlsca F  the Center's certificate and key and the\n"
    "                     CA of node certificates: TLS beside the plain protocol on the\n"
    "                     same ports (section [TLS], keys CERTIFICATE, KEY, CA)\n"
    "  --tlscrl F         revocation list, read again when the file changes (key CRL)\n"
    "  --tlsplain yes|no  still take agents without TLS (default yes; key PLAIN)\n"
    "  --clusteretcd E,... several Centers as one network, the node registry in etcd at\n"
    "                     these endpoints (section [CLUSTER], key ETCD); with it:\n"
    "  --clustername N    this Center's name in the cluster (key NAME)\n"
    "  --clusteraddress A host or address the other Centers reach this one at (ADDRESS)\n"
    "  --clusterpeerport N  port for the other Centers (PEERPORT; 0 = any free port)\n"
    "  --clustercertificate F, --clusterkey F, --clusterca F  mutual TLS between Centers\n"
    "                     (wharfcenter cert peer), with a CA of the Centers' own\n"
    "  --clusterttl S     seconds a stopped Center keeps its names (TTL, default 5)\n"
    "  --clusterprefix P  etcd key prefix (PREFIX, default /wharfkeep/)\n"
    "Optional sections [ACCESS] (requester = publishers it may reach) and [NODES]\n"
    "(node name = addresses or networks it may register from); see README.md.\n\n"
    "  -D119      frame-level traces on standard output as well as the event log\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n\n"
    "Events are logged on standard output, one line each, as key=value fields.\n"
    "SIGHUP reads wharfcenter.ini again: ACCESS, NODES, limits and time-outs apply at once,\n"
    "ports and addresses at the next start; a file with an error keeps the running settings.\n"
    "Exit status: 0 after an orderly end, 1 when start-up fails, 2 for a bad command line or\n"
    "setting.\n";

// Options and their values ("--port 1" or "--port=1"); false with a message on a bad one.
bool parseArguments(int argc, char** argv, bool* debug, QString* dir,
                    QList<QPair<QString, QString>>* options, QString* error) {
    const QStringList known = CenterSettings::optionNames();
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("-D119")) {
            *debug = true;
            continue;
        }
        if (!arg.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("%1: unknown argument (see --help)").arg(arg);
            return false;
        }
        QString name = arg.mid(2);
        const qsizetype eq = name.indexOf(u'=');
        if (eq >= 0)
            name.truncate(eq);
        if (name != u"dir" && !known.contains(name)) {
            *error = QStringLiteral("--%1: unknown option (see --help)").arg(name);
            return false;
        }
        QString value;
        if (eq >= 0) {
            value = arg.mid(2 + eq + 1);
        } else if (i + 1 < argc) {
            value = QString::fromLocal8Bit(argv[++i]);
        } else {
            *error = QStringLiteral("--%1: needs a value").arg(name);
            return false;
        }
        if (name == u"dir") {
            *dir = value;
            continue;
        }
        options->append({name, value});
    }
    return true;
}
} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "cert") == 0) {
        QStringList arguments;
        for (int i = 2; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        return CertificateCommand::run(arguments);
    }
    if (InfoOption::answer(argc, argv, "wharfcenter", kUsage))
        return 0;
    bool debug = false;
    QString dirOption;
    QList<QPair<QString, QString>> options;
    QString error;
    if (!parseArguments(argc, argv, &debug, &dirOption, &options, &error)) {
        fprintf(stderr, "wharfcenter: %s\n", Trace::text(error).constData());
        return 2;
    }
    Trace::setEnabled(debug);
    CenterLog::setDetailed(debug);
    Trace::setStderrEcho(true);
    // Log lines leave in one write per turn of the event loop (CenterLog flushes before the
    // loop waits), not one write per line: a busy Center writes several lines per session.
    setvbuf(stdout, nullptr, _IOFBF, 64 * 1024);

    DaemonEventLoop::choose();
    QCoreApplication app(argc, argv);
    // Set when the server runs: a SIGHUP before that waits in the pipe and finds none.
    std::function<void()> reload;
    SignalWatcher signals([&reload](int sig) {
        if (sig == SIGHUP) {
            if (reload)
                reload();
            return;
        }
        CenterLog::event("stopping", {{"signal", QString::number(sig)}});
        QCoreApplication::quit();
    });
    signals.watch(SIGHUP);
    // The settings file is optional: its directory is not made, and one that is missing means
    // the defaults, unless the operator named it.
    const QString directory = SettingsLocation::choose(SettingsLocation::gather(
        SettingsLocation::Program::Daemon, dirOption, {QLatin1String(CenterSettings::kFileName)}));
    if (directory.isEmpty()) {
        fprintf(stderr, "wharfcenter: settings directory: none could be found\n");
        return 1;
    }
    if (!dirOption.isEmpty() && !QFileInfo(directory).isDir()) {
        fprintf(stderr, "wharfcenter: --dir %s: %s\n", qPrintable(dirOption),
                QFileInfo::exists(directory) ? "not a directory" : "no such directory");
        return 2;
    }
    ProgramDirectory::set(directory);
    const QString iniPath = ProgramDirectory::filePath(QLatin1String(CenterSettings::kFileName));
    CenterSettings settings;
    if (!settings.load(iniPath, options, &error)) {
        // The message quotes the file: its control characters are shown, not sent.
        fprintf(stderr, "wharfcenter: %s\n", Trace::text(error).constData());
        return 2;
    }
    // Every session takes two relay descriptors and two listening ones while it is set up.
    ProcessLimits::raiseDescriptorLimit();

    CenterServer server(settings);
    if (!server.start(&error)) {
        fprintf(stderr, "wharfcenter: %s\n", qPrintable(error));
        return 1;
    }
    reload = [&server, &iniPath, &options] {
        CenterSettings next;
        QString why;
        if (!next.load(iniPath, options, &why)) {
            CenterLog::event("reload-failed",
                             {{"reason", why}, {"kept", QStringLiteral("running settings")}});
            return;
        }
        server.reload(next);
    };
    // The status port lives as long as the server it reports on.
    std::unique_ptr<CenterStatus> status;
    std::unique_ptr<StatusHttpServer> statusPort;
    if (settings.statusPort != 0) {
        status = std::make_unique<CenterStatus>(server);
        statusPort = std::make_unique<StatusHttpServer>([&status] { return status->json(); },
                                                        [&status] { return status->prometheus(); });
        if (!statusPort->start(settings.statusBind, quint16(settings.statusPort), &error)) {
            fprintf(stderr, "wharfcenter: %s\n", qPrintable(error));
            server.stop();
            return 1;
        }
        CenterLog::event("status-listening", {{"address", settings.statusBind},
                                              {"port", QString::number(statusPort->port())}});
    }
    CenterLog::event("started",
                     {{"version", QStringLiteral(WK_VERSION_TEXT)}, {"directory", directory}});
    const int rc = app.exec();
    statusPort.reset();
    server.stop();
    // A Center of a cluster gives its names back before it goes, if etcd answers within a
    // moment; otherwise they go when its lease expires.
    if (const CenterCluster* cluster = server.cluster()) {
        QElapsedTimer waited;
        waited.start();
        QEventLoop loop;
        QTimer look;
        look.setInterval(20);
        QObject::connect(&look, &QTimer::timeout, &loop, [&] {
            if (!cluster->leaving() || waited.elapsed() > 1500)
                loop.quit();
        });
        look.start();
        loop.exec();
    }
    // Sessions and connections that ended during the last turn are freed before the exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    CenterLog::event("stopped", {});
    return rc;
}
