// Whole-path benchmark: bulk loopback throughput of one and of many streams from a client
// through wharfkeepd (offering the service), wharfcenter and wharfkeepd (publishing it) to the
// service, against a chain of two socat hops and a direct connection; the Center's memory per
// relaying session and per registered node, and how long a burst of scripted agents takes to
// register. Owns the processes it starts and every socket it opens.
//
// Sources and sinks run on two threads with epoll and non-blocking sockets, identical for
// every path, so only the relays in the middle differ.
#include "bench/support/LoopbackTraffic.h"
#include "bench/support/ProcStatus.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/ClientSettings.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace LoopbackTraffic;

namespace {

using Clock = std::chrono::steady_clock;

// A path that moves nothing for this long ends its measurement.
constexpr int kIdleMs = 20000;

using Result = Transfer;

// ---- our programs, each in its own directory beside its settings files ----

struct Program {
    pid_t pid = -1;
    QTemporaryDir dir;
    QString log;

    ~Program() { stop(); }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    void write(const QString& name, const QByteArray& content) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
    }
    bool start(const QString& binary, const QString& name, const std::vector<std::string>& args) {
        const QString exe = dir.filePath(name);
        if (!QFile::copy(binary, exe))
            return false;
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        log = dir.filePath(QStringLiteral("out.log"));
        const QByteArray exePath = exe.toLocal8Bit();
        const QByteArray logPath = log.toLocal8Bit();
        std::vector<char*> argv{const_cast<char*>(exePath.constData())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            const int out = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(exePath.constData(), argv.data());
            _exit(127);
        }
        return pid > 0;
    }
    // Polls the program's output for `text` (this is the benchmark's set-up, not a test).
    bool waitFor(const QByteArray& text, int timeoutMs = 10000) const {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            QFile f(log);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
                return true;
            usleep(10000);
        }
        return false;
    }
};

struct Network {
    Program center, pub, req;
    int sinkListen = -1;
    int offerPort = 0;
    ~Network() {
        if (sinkListen >= 0)
            ::close(sinkListen);
    }
};

bool startCenter(Program& center, const QString& bin, int port) {
    return center.start(bin + "/wharfcenter", QStringLiteral("wharfcenter"),
                        {"--bind", "127.0.0.1", "--port", std::to_string(port)}) &&
           center.waitFor("event=listening");
}

bool startNetwork(Network& n, const QString& bin) {
    const int centerPort = freePort();
    n.sinkListen = listenLoopback();
    n.offerPort = freePort();
    if (!startCenter(n.center, bin, centerPort))
        return false;
    const QByteArray client =
        "[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(centerPort) + "\nNODENAME=";
    n.pub.write(QLatin1String(ClientSettings::kFileName), client + "bench-pub\n");
    n.pub.write(QLatin1String(CPublicServiceManager::kFileName),
                "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=sink\nPORT=" +
                    QByteArray::number(portOf(n.sinkListen)) + "\n");
    n.req.write(QLatin1String(ClientSettings::kFileName), client + "bench-req\n");
    n.req.write(QLatin1String(CConnectServiceManager::kFileName),
                "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=bench-pub\nSERVICENAME=sink\nPORT=" +
                    QByteArray::number(n.offerPort) + "\n");
    const QString agent = bin + "/wharfkeepd";
    return n.pub.start(agent, QStringLiteral("wharfkeepd"), {"-D119"}) &&
           n.req.start(agent, QStringLiteral("wharfkeepd"), {"-D119"}) &&
           n.center.waitFor("event=registered node=bench-pub") &&
           n.req.waitFor("Listen() OK! Port=" + QByteArray::number(n.offerPort));
}

struct WholePathRun {
    Result result;
    long baselineKiB = -1; // the Center with two nodes and no session
    long idleKiB = -1;     // with every session relaying, before the transfer
    long peakKiB = -1;     // peak over the transfer
    bool ok = false;
};

WholePathRun throughWholePath(const QString& bin, int streams, qint64 bytesEach) {
    WholePathRun run;
    Network n;
    if (!startNetwork(n, bin))
        return run;
    run.baselineKiB = ProcStatus::value(n.center.pid, "VmRSS:");
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        sources.push_back(connectLoopback(n.offerPort));
        const int s = acceptWithin(n.sinkListen, 10000);
        if (s < 0)
            return run;
        sinks.push_back(s);
    }
    run.idleKiB = ProcStatus::value(n.center.pid, "VmRSS:");
    run.result = transfer(sources, sinks, bytesEach, kIdleMs);
    run.peakKiB = ProcStatus::value(n.center.pid, "VmHWM:");
    run.ok = true;
    return run;
}

// Two socat processes in a row: client -> hop 1 -> hop 2 -> sink.
Result throughSocatChain(int streams, qint64 bytesEach, int buffer, bool* available) {
    const int sinkListen = listenLoopback();
    const int hop1 = freePort();
    const int hop2 = freePort();
    pid_t pids[2] = {-1, -1};
    const int listens[2] = {hop1, hop2};
    const int targets[2] = {hop2, portOf(sinkListen)};
    for (int h = 0; h < 2; ++h) {
        pids[h] = ::fork();
        if (pids[h] == 0) {
            const std::string listen = "TCP-LISTEN:" + std::to_string(listens[h]) +
                                       ",bind=127.0.0.1,fork,reuseaddr,backlog=512";
            const std::string to = "TCP:127.0.0.1:" + std::to_string(targets[h]);
            const std::string size = std::to_string(buffer);
            if (buffer > 0)
                ::execlp("socat", "socat", "-b", size.c_str(), listen.c_str(), to.c_str(),
                         static_cast<char*>(nullptr));
            else
                ::execlp("socat", "socat", listen.c_str(), to.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    usleep(200000); // let both hops listen before the first client
    std::vector<int> sources, sinks;
    *available = true;
    for (int i = 0; i < streams && *available; ++i) {
        sources.push_back(connectLoopback(hop1));
        const int s = acceptWithin(sinkListen, 5000);
        if (s < 0)
            *available = false;
        else
            sinks.push_back(s);
    }
    Result r;
    if (*available)
        r = transfer(sources, sinks, bytesEach, kIdleMs);
    for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(sinkListen);
    return r;
}

Result direct(int streams, qint64 bytesEach) {
    return LoopbackTraffic::direct(streams, bytesEach, kIdleMs);
}

// ---- a burst of scripted agents registering ----

bool readRegisterResult(int fd) {
    for (;;) {
        QByteArray head(kControlHeaderLength, '\0');
        if (::recv(fd, head.data(), kControlHeaderLength, MSG_WAITALL) != kControlHeaderLength)
            return false;
        const quint32 length = ControlFrameView(head).frameLength();
        if (length < quint32(kControlHeaderLength) || length > quint32(kControlMaxFrameLength))
            return false;
        QByteArray body(qsizetype(length) - kControlHeaderLength, '\0');
        if (!body.isEmpty() &&
            ::recv(fd, body.data(), size_t(body.size()), MSG_WAITALL) != body.size())
            return false;
        const QByteArray frame = head + body;
        if (ControlFrameView(frame).type() == NodeRegisterResult)
            return ControlMessageCodec::parseNodeRegisterResult(ControlFrameView(frame)).result ==
                   1;
    }
}

struct RegisterRun {
    double seconds = 0;
    long baselineKiB = -1;
    long afterKiB = -1;
    int registered = 0;
};

RegisterRun registerBurst(const QString& bin, int nodes) {
    RegisterRun run;
    Program center;
    if (!startCenter(center, bin, freePort()))
        return run;
    int port = 0;
    {
        QFile f(center.log);
        f.open(QIODevice::ReadOnly);
        const QByteArray out = f.readAll();
        const qsizetype at = out.indexOf(" port=");
        port = out.mid(at + 6).split(' ').first().toInt();
    }
    run.baselineKiB = ProcStatus::value(center.pid, "VmRSS:");
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < nodes; ++i) {
        const int fd = connectLoopback(port);
        NodeRegisterMsg msg;
        msg.nodeName = QStringLiteral("node%1").arg(i, 5, 10, QLatin1Char('0'));
        const QByteArray frame = ControlMessageCodec::build(msg);
        if (::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
            die("send NodeRegister");
        fds.push_back(fd);
    }
    for (int fd : fds)
        run.registered += readRegisterResult(fd) ? 1 : 0;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    usleep(200000); // the lists of the last round leave
    run.afterKiB = ProcStatus::value(center.pid, "VmRSS:");
    for (int fd : fds)
        ::close(fd);
    return run;
}

int setting(const char* name, int fallback) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

void row(const char* path, int streams, const Result& r) {
    const double mib = double(r.bytes) / (1024.0 * 1024.0);
    printf("| %-34s | %7d | %9.0f | %7.2f | %9.0f |%s\n", path, streams, mib, r.seconds,
           r.seconds > 0 ? mib / r.seconds : 0.0, r.complete ? "" : "  INCOMPLETE");
}

} // namespace

int main(int argc, char** argv) {
    setProgramName("centerbench");
    signal(SIGPIPE, SIG_IGN);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    const QString bin = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const qint64 single = qint64(setting("WK_BENCH_SINGLE_MIB", 1024)) << 20;
    const int many = setting("WK_BENCH_STREAMS", 100);
    const qint64 eachOfMany = qint64(setting("WK_BENCH_EACH_MIB", 16)) << 20;
    const int nodes = setting("WK_BENCH_NODES", 1000);

    printf("Loopback bulk transfer, one direction (client -> service).\n"
           "single stream: %lld MiB; %d streams: %lld MiB each\n\n",
           single >> 20, many, eachOfMany >> 20);
    printf("| %-34s | %7s | %9s | %7s | %9s |\n", "path", "streams", "MiB", "seconds", "MiB/s");
    printf("|%s|%s|%s|%s|%s|\n", "------------------------------------", "---------", "-----------",
           "---------", "-----------");
    WholePathRun memory;
    for (int streams : {1, many}) {
        const qint64 each = streams == 1 ? single : eachOfMany;
        row("direct loopback", streams, direct(streams, each));
        for (int buffer : {0, 128 * 1024}) {
            const char* label = buffer ? "socat x2 hops, -b 131072" : "socat x2 hops (8 KiB)";
            bool there = false;
            const Result s = throughSocatChain(streams, each, buffer, &there);
            if (there)
                row(label, streams, s);
            else
                printf("| %-34s | %7d | socat not available\n", label, streams);
        }
        const WholePathRun w = throughWholePath(bin, streams, each);
        if (!w.ok) {
            printf("| %-34s | %7d | session set-up failed\n", "agent -> Center -> agent", streams);
            continue;
        }
        row("agent -> Center -> agent", streams, w.result);
        if (streams == many)
            memory = w;
    }
    if (memory.ok)
        printf("\nwharfcenter RSS: %ld KiB with 2 nodes; %ld KiB with %d sessions relaying "
               "(idle): %.0f KiB per session; peak over the transfer %ld KiB: %.0f KiB per "
               "session\n",
               memory.baselineKiB, memory.idleKiB, many,
               double(memory.idleKiB - memory.baselineKiB) / many, memory.peakKiB,
               double(memory.peakKiB - memory.baselineKiB) / many);

    const RegisterRun reg = registerBurst(bin, nodes);
    printf("\n%d scripted agents registering at once: %d registered in %.2f s; wharfcenter RSS "
           "%ld KiB before, %ld KiB after: %.1f KiB per registered node\n",
           nodes, reg.registered, reg.seconds, reg.baselineKiB, reg.afterKiB,
           double(reg.afterKiB - reg.baselineKiB) / qMax(1, reg.registered));
    return 0;
}
