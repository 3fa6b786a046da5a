// List benchmark of the desktop agent: sessions opened and closed in bursts through
// client -> wharfkeepd -> wharfcenter -> the desktop agent (this process, its main window shown on
// the offscreen platform) -> an echo service, measuring what the event loop of the desktop agent
// spends bringing its lists up to date (ListUpdateClock) and the CPU of its GUI thread.
// Sizes: WK_BENCH_GUI_SESSIONS (1000 in all), WK_BENCH_GUI_BURST (sessions open at once, all of
// them by default), WK_BENCH_GUI_ROUNDS (3; the median is printed). Argument: the directory
// holding wharfcenter and wharfkeepd. Owns the processes it starts and the sockets it opens;
// every wait is bounded.
#include "app/CWharfkeepApp.h"
#include "bench/support/BenchProgram.h"
#include "bench/support/EchoService.h"
#include "bench/support/LoopbackTraffic.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/ClientSettings.h"
#include "platform/settings/ProgramDirectory.h"
#include "publicservice/CPublicServiceManager.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/ListUpdateClock.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace LoopbackTraffic;

namespace {

int setting(const char* name, int fallback) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the event loop until `done` holds or `timeoutMs` passes; true when done.
template <typename Fn>
bool pumpUntil(Fn&& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // Wakes the loop to look at `done` without spinning: the GUI thread's CPU is measured.
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

using Program = BenchProgram;

// Whether something listens on 127.0.0.1:`port`, from the kernel's table: a probe connection
// would start a session of its own.
bool listening(int port) {
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == "0A")
            return true;
    }
    return false;
}

// Opens `count` sessions at once, each sending 100 bytes and waiting for them to come back,
// then closes them all. Returns the number that echoed whole.
int burst(int port, int count) {
    std::vector<int> fds;
    fds.reserve(size_t(count));
    const QByteArray payload(100, 'x');
    for (int i = 0; i < count; ++i) {
        const int fd = connectLoopback(port);
        if (::send(fd, payload.constData(), size_t(payload.size()), MSG_NOSIGNAL) != payload.size())
            die("send");
        fds.push_back(fd);
    }
    int whole = 0;
    for (int fd : fds) {
        int got = 0;
        char buf[128];
        while (got < payload.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got += int(n);
        }
        whole += got == payload.size() ? 1 : 0;
    }
    for (int fd : fds)
        ::close(fd);
    return whole;
}

struct Round {
    double listMs = 0;   // in list updates
    qint64 updates = 0;  // list updates
    double guiCpuMs = 0; // the GUI thread's CPU
    double seconds = 0;  // from the first connect until the session list is empty again
    int echoed = 0;
    int peakRows = 0;
    int left = 0; // sessions still listed at the end
    bool ok = false;
};

Round runRound(int offerPort, int sessions, int burstSize) {
    Round r;
    const CPublicServiceManager* manager = CPublicServiceManager::getInstance();
    ListUpdateClock::reset();
    const double cpu0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::atomic<bool> loadDone{false};
    std::atomic<int> echoed{0};
    std::thread load([&] {
        for (int left = sessions; left > 0; left -= burstSize)
            echoed += burst(offerPort, std::min(left, burstSize));
        loadDone = true;
    });
    // Done when the list is empty again, or, should a set-up the Center gave up on leave a
    // session waiting, when nothing has changed for a few seconds.
    int lastCount = -1;
    QElapsedTimer still;
    still.start();
    r.ok = pumpUntil(
        [&] {
            const int count = manager->getSessionCount();
            r.peakRows = std::max(r.peakRows, count);
            if (count != lastCount) {
                lastCount = count;
                still.restart();
            }
            return loadDone && (count == 0 || still.elapsed() > 3000);
        },
        300000);
    r.left = manager->getSessionCount();
    // Whatever the lists still have to catch up with is part of the cost.
    pumpUntil([] { return false; }, 300);
    r.seconds = double(wall.nsecsElapsed()) / 1e9;
    r.guiCpuMs = (threadCpuSeconds() - cpu0) * 1e3;
    r.listMs = double(ListUpdateClock::totalNanos()) / 1e6;
    r.updates = ListUpdateClock::updates();
    load.join();
    r.echoed = echoed;
    return r;
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    setProgramName("guibench");
    if (argc < 2) {
        fprintf(stderr, "usage: wk_guibench BIN_DIR (holding wharfcenter and wharfkeepd)\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Absolute: the programs run in directories of their own.
    const QString bin = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    const int sessions = setting("WK_BENCH_GUI_SESSIONS", 1000);
    const int burstSize = std::min(sessions, setting("WK_BENCH_GUI_BURST", sessions));
    const int rounds = setting("WK_BENCH_GUI_ROUNDS", 3);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    EchoService echo;
    const int centerPort = freePort();
    const int offerPort = freePort();
    Program center, requester;
    if (!center.start(bin + "/wharfcenter",
                      {"--bind", "127.0.0.1", "--port", std::to_string(centerPort), "--maxpending",
                       std::to_string(2 * sessions), "--dir", center.dir.path().toStdString()}) ||
        !pumpUntil([&] { return center.logHas("event=listening"); }, 10000)) {
        fprintf(stderr, "guibench: the Center did not start\n");
        return 1;
    }
    const QByteArray client =
        "[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(centerPort) + "\nNODENAME=";
    requester.write(QLatin1String(ClientSettings::kFileName), client + "bench-req\n");
    requester.write(QLatin1String(CConnectServiceManager::kFileName),
                    "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=bench-gui\nSERVICENAME=echo\nPORT=" +
                        QByteArray::number(offerPort) + "\n");

    // The desktop agent, as `wharfkeep` runs it, its window shown.
    QTemporaryDir guiDir;
    {
        QFile f(guiDir.filePath(QLatin1String(ClientSettings::kFileName)));
        if (f.open(QIODevice::WriteOnly))
            f.write(client + "bench-gui\nONLINE=1\n");
        QFile s(guiDir.filePath(QLatin1String(CPublicServiceManager::kFileName)));
        if (s.open(QIODevice::WriteOnly))
            s.write("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=echo\nPORT=" +
                    QByteArray::number(echo.port()) + "\n");
    }
    ProgramDirectory::set(guiDir.path());
    CWharfkeepApp::createSingletons();
    int status = 0;
    {
        CWharfkeepDlg window;
        window.show();
        if (!requester.start(bin + "/wharfkeepd", {"--dir", requester.dir.path().toStdString()}) ||
            !pumpUntil(
                [&] {
                    return center.logHas("event=registered node=bench-gui") &&
                           center.logHas("event=registered node=bench-req") && listening(offerPort);
                },
                20000)) {
            fprintf(stderr, "guibench: the network did not start\n");
            return 1;
        }
        // The first session also waits for lists settling; not part of any figure.
        burst(offerPort, 1);
        pumpUntil([] { return CPublicServiceManager::getInstance()->getSessionCount() == 0; },
                  10000);

        printf("== desktop agent lists: %d sessions in bursts of %d, window shown (%s) ==\n",
               sessions, burstSize, qPrintable(QGuiApplication::platformName()));
        std::vector<double> list, cpu, secs;
        for (int i = 0; i < rounds; ++i) {
            const Round r = runRound(offerPort, sessions, burstSize);
            printf("round %d: list updates %.1f ms in %lld updates, GUI thread CPU %.1f ms, "
                   "%.2f s, %d/%d echoed, up to %d sessions at once, %d left%s\n",
                   i + 1, r.listMs, static_cast<long long>(r.updates), r.guiCpuMs, r.seconds,
                   r.echoed, sessions, r.peakRows, r.left, r.ok ? "" : " (timed out)");
            fflush(stdout);
            if (!r.ok || r.echoed != sessions)
                status = 1;
            list.push_back(r.listMs);
            cpu.push_back(r.guiCpuMs);
            secs.push_back(r.seconds);
        }
        printf("median: list updates %.1f ms, GUI thread CPU %.1f ms, %.2f s per %d sessions\n",
               medianOf(list), medianOf(cpu), medianOf(secs), sessions);
        window.destroyWindow();
    }
    CWharfkeepApp::destroySingletons();
    return status;
}
