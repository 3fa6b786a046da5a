// Center benchmark, each figure printed with its target:
//   register  N scripted nodes (3 services each, from 100 loopback addresses) registering at
//             once, names ascending and descending, N = 1 000 and 10 000: time from the last
//             connection until every node holds its final list, the Center's CPU and peak
//             memory, lists per node;
//   change    one node among 10 000 changing its services: the Center's CPU for it and the
//             lists sent against the lists that changed;
//   flood     100 connections that never register, each sending 200 frames of the largest
//             size: the Center's memory during and after;
//   lockout   10 300 idle connections from 127.0.0.2 that come back when dropped, then 100
//             registrations from 127.0.0.1: how many get through, each within a second;
//   setup     sessions (open, 100 bytes each way, close) client -> wharfkeepd -> wharfcenter ->
//             wharfkeepd -> echo service against three chained HAProxy hops, 1 and 32 clients,
//             alternating rounds; p99, rate over a longer run, the Center's CPU per session;
//   throughput (only when asked for) bulk loopback throughput of one and of many streams
//             through the whole path against two socat hops and a direct connection, and the
//             Center's memory per relaying session;
//   tls       (only when asked for) bulk throughput and CPU per GiB of the whole path with TLS
//             on both links that touch the Center, against the same path plain and against
//             three chained HAProxy hops with TLS on the same two links, 1 and 32 streams;
//   cluster   (only when asked for) two Centers joined through a real etcd: a session whose
//             nodes are on different Centers against one within a Center (bulk throughput of
//             1 and 32 streams, set-up rate of 1 and 32 clients, alternating rounds), and how
//             long a registration on one Center takes to reach a node's list on the other.
// WK_BENCH_ONLY=register,change,... picks parts. Owns the processes it starts and every socket
// it opens; every wait is bounded.
#include "bench/support/BenchProgram.h"
#include "bench/support/ControlSwarm.h"
#include "bench/support/EchoService.h"
#include "bench/support/LoopbackTraffic.h"
#include "bench/support/ProcStatus.h"
#include "bench/support/SessionLoad.h"
#include "connectservice/CConnectServiceManager.h"
#include "control/ClientSettings.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/ioctl.h>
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

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int setting(const char* name, int fallback) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One result line: PASS or MISS in front, so a run can be read (or grepped) at a glance.
void verdict(bool pass, const QString& line) {
    printf("%s  %s\n", pass ? "PASS" : "MISS", qPrintable(line));
    fflush(stdout);
}

void info(const QString& line) {
    printf("      %s\n", qPrintable(line));
    fflush(stdout);
}

// ---- our programs, each in its own directory beside its settings files ----

using Program = BenchProgram;

// Polls the kernel's socket tables until something listens on `port` (the requesting agent
// opens its connect service once the Center's list arrives). It does not connect: a probe
// connection would start a session of its own and take the service's first accept.
bool listening(int port, int timeoutMs = 10000) {
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile f(QString::fromLatin1(table));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : f.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                // local address is field 1 ("ADDR:PORT"), state field 3 ("0A": listening)
                if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == "0A")
                    return true;
            }
        }
        usleep(10000);
    }
    return false;
}

struct Network {
    Program center, pub, req;
    int centerPort = 0;
    int sinkListen = -1;
    int offerPort = 0;
    ~Network() {
        if (sinkListen >= 0)
            ::close(sinkListen);
    }
};

bool startCenter(Program& center, const QString& bin, int port,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--bind", "127.0.0.1", "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return center.start(bin + "/wharfcenter", args, QStringLiteral("wharfcenter")) &&
           center.waitFor("event=listening");
}

// Runs "wharfcenter cert ARGS..." and waits for it; true when it succeeded.
bool runCert(const QString& bin, const std::vector<std::string>& args) {
    const QByteArray exe = (bin + "/wharfcenter").toLocal8Bit();
    std::vector<char*> argv{const_cast<char*>(exe.constData()), const_cast<char*>("cert")};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(exe.constData(), argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A CA, the Center's certificate for 127.0.0.1 and localhost, and node certificates for the
// two agents, made once per run by "wharfcenter cert" in a temporary directory.
struct BenchPki {
    QTemporaryDir dir;
    bool ok = false;
    std::string path(const char* name) const {
        return dir.filePath(QLatin1String(name)).toStdString();
    }
    explicit BenchPki(const QString& bin) {
        ok = dir.isValid() && runCert(bin, {"ca", "--ca", path("ca")}) &&
             runCert(bin, {"center", "127.0.0.1,localhost", "--ca", path("ca"), "--out",
                           path("center")}) &&
             runCert(bin, {"node", "bench-pub", "--ca", path("ca"), "--out", path("bench-pub")}) &&
             runCert(bin, {"node", "bench-req", "--ca", path("ca"), "--out", path("bench-req")});
    }
    // One PEM file with a certificate and its key, as HAProxy's "crt" takes it.
    std::string combined(const char* folder, const char* name) const {
        const QString out = dir.filePath(
            QStringLiteral("%1/%2.pem").arg(QLatin1String(folder), QLatin1String(name)));
        QFile pem(out);
        if (!pem.exists() && pem.open(QIODevice::WriteOnly)) {
            for (const char* ext : {".crt", ".key"}) {
                QFile part(dir.filePath(QStringLiteral("%1/%2%3").arg(
                    QLatin1String(folder), QLatin1String(name), QLatin1String(ext))));
                if (part.open(QIODevice::ReadOnly))
                    pem.write(part.readAll());
            }
        }
        return out.toStdString();
    }
};

void copyFile(const std::string& from, const QString& to) {
    QFile::remove(to);
    QFile::copy(QString::fromStdString(from), to);
}

// The whole path to `servicePort` (-1: a sink listener of the network's own); with `pki`, the
// agents and the Center speak TLS (the Center takes TLS only).
bool startNetwork(Network& n, const QString& bin, int servicePort = -1,
                  const BenchPki* pki = nullptr) {
    const int centerPort = freePort();
    n.centerPort = centerPort;
    if (servicePort < 0) {
        n.sinkListen = listenLoopback();
        servicePort = portOf(n.sinkListen);
    }
    n.offerPort = freePort();
    std::vector<std::string> tlsOptions;
    if (pki)
        tlsOptions = {"--tlscertificate", pki->path("center/center.crt"),
                      "--tlskey",         pki->path("center/center.key"),
                      "--tlsca",          pki->path("ca/ca.crt"),
                      "--tlsplain",       "no"};
    if (!startCenter(n.center, bin, centerPort, tlsOptions))
        return false;
    const QByteArray client =
        "[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(centerPort) + "\nNODENAME=";
    const QByteArray tls = pki ? QByteArray("[TLS]\nON=1\n") : QByteArray();
    if (pki) {
        for (Program* agent : {&n.pub, &n.req}) {
            const char* name = agent == &n.pub ? "bench-pub" : "bench-req";
            for (const char* file : {"ca.crt", "node.crt", "node.key"})
                copyFile(pki->path(name) + "/" + file, agent->dir.filePath(QLatin1String(file)));
        }
    }
    n.pub.write(QLatin1String(ClientSettings::kFileName), client + "bench-pub\n" + tls);
    n.pub.write(QLatin1String(CPublicServiceManager::kFileName),
                "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=sink\nPORT=" +
                    QByteArray::number(servicePort) + "\n");
    n.req.write(QLatin1String(ClientSettings::kFileName), client + "bench-req\n" + tls);
    n.req.write(QLatin1String(CConnectServiceManager::kFileName),
                "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nNODENAME=bench-pub\nSERVICENAME=sink\nPORT=" +
                    QByteArray::number(n.offerPort) + "\n");
    const QString agent = bin + "/wharfkeepd";
    // The agents run as an operator runs them: without debug tracing, whose line per event
    // would be measured as if it were the relay's cost.
    return n.pub.start(agent, {}, QStringLiteral("wharfkeepd")) &&
           n.req.start(agent, {}, QStringLiteral("wharfkeepd")) &&
           n.center.waitFor("event=registered node=bench-pub") &&
           n.center.waitFor("event=registered node=bench-req") && listening(n.offerPort);
}

struct WholePathRun {
    Result result;
    long baselineKiB = -1; // the Center with two nodes and no session
    long idleKiB = -1;     // with every session relaying, before the transfer
    long peakKiB = -1;     // peak over the transfer
    double cpuSeconds = 0; // the Center's and both agents' over the transfer
    bool ok = false;
};

double networkCpu(const Network& n) {
    return ProcStatus::cpuSeconds(n.center.pid) + ProcStatus::cpuSeconds(n.pub.pid) +
           ProcStatus::cpuSeconds(n.req.pid);
}

WholePathRun throughWholePath(const QString& bin, int streams, qint64 bytesEach,
                              const BenchPki* pki = nullptr) {
    WholePathRun run;
    Network n;
    if (!startNetwork(n, bin, -1, pki))
        return run;
    run.baselineKiB = ProcStatus::statusNumber(n.center.pid, "VmRSS:");
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        sources.push_back(connectLoopback(n.offerPort));
        const int s = acceptWithin(n.sinkListen, 10000);
        if (s < 0)
            return run;
        sinks.push_back(s);
    }
    run.idleKiB = ProcStatus::statusNumber(n.center.pid, "VmRSS:");
    const double cpuBefore = networkCpu(n);
    run.result = transfer(sources, sinks, bytesEach, kIdleMs);
    run.cpuSeconds = networkCpu(n) - cpuBefore;
    run.peakKiB = ProcStatus::statusNumber(n.center.pid, "VmHWM:");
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

void printRow(const char* path, int streams, const Result& r) {
    const double mib = double(r.bytes) / (1024.0 * 1024.0);
    printf("| %-34s | %7d | %9.0f | %7.2f | %9.0f |%s\n", path, streams, mib, r.seconds,
           r.seconds > 0 ? mib / r.seconds : 0.0, r.complete ? "" : "  INCOMPLETE");
}

// ---- scripted nodes registering, and one of them changing its services ----

const QStringList kServices{QStringLiteral("web"), QStringLiteral("ssh"), QStringLiteral("db")};

QString nodeName(int i) {
    return QStringLiteral("node%1").arg(i, 5, 10, QLatin1Char('0'));
}

// The nodes come from 100 loopback addresses, as nodes of a real network come from many hosts:
// from one address they would be one huge NAT, which the Center's limit of unregistered
// connections per address (MAXUNREGISTERED) is there to hold back.
const std::vector<QByteArray> kSources = [] {
    std::vector<QByteArray> sources;
    for (int i = 1; i <= 100; ++i)
        sources.push_back("127.0.1." + QByteArray::number(i));
    return sources;
}();

// N scripted nodes at one Center, and what each should hold: every other node's services in
// name order, as much as one list takes.
class NodeField {
public:
    struct Outcome {
        bool started = false;
        int registered = 0;
        int final = 0;            // nodes holding the list they should hold
        bool complete = false;    // every node held it before the time-out
        double settleSeconds = 0; // from the last connection until the last node held it
        double totalSeconds = 0;  // from the first connection
        double cpuSeconds = 0;    // the Center's, over the whole burst
        long peakKiB = 0;
        long lists = 0;
    };

    NodeField(const QString& bin, int n)
        : m_bin(bin), m_n(n), m_services(static_cast<size_t>(n), kServices) {
        m_nodes.resize(size_t(n));
    }

    Outcome registerAll(bool descending, int timeoutMs) {
        Outcome out;
        if (!startCenter(m_center, m_bin, freePort(), {"--maxnodes", std::to_string(m_n)}))
            return out;
        out.started = true;
        m_swarm = std::make_unique<ControlSwarm>(centerPort());
        m_swarm->setHooks(
            {[this](int index) { onConnected(index); },
             [this](int index, const ControlFrameView& f) { onFrame(index, f); },
             [this](int index) { m_nodes[size_t(m_order[size_t(index)])].lost = true; }});
        rebuildExpected();
        for (int i = 0; i < m_n; ++i)
            m_order.push_back(descending ? m_n - 1 - i : i);
        const double cpuBefore = ProcStatus::cpuSeconds(m_center.pid);
        m_start = Clock::now();
        const auto deadline = m_start + std::chrono::milliseconds(timeoutMs);
        // Connections not yet answered stay below the listen backlog, so that no SYN is lost
        // and costs a second's retransmission.
        constexpr int kUnanswered = 3000;
        int opened = 0;
        auto canOpen = [&] { return opened < m_n && opened - m_answered < kUnanswered; };
        while (Clock::now() < deadline) {
            for (int burst = 0; burst < 256 && canOpen(); ++burst, ++opened)
                m_swarm->open(kSources[size_t(opened) % kSources.size()].constData());
            if (opened == m_n && m_connected == m_n && m_final == m_n)
                break;
            m_swarm->runUntil([&] { return canOpen() || m_final == m_n; }, 50);
        }
        out.complete = m_final == m_n;
        // Lists that still come after every node holds its own count too: wait for a quiet
        // second (bounded).
        waitQuiet(1000, 5000);
        out.cpuSeconds = ProcStatus::cpuSeconds(m_center.pid) - cpuBefore;
        out.peakKiB = ProcStatus::statusNumber(m_center.pid, "VmHWM:");
        out.registered = m_registered;
        out.final = m_final;
        out.lists = m_lists;
        // Without every node holding its list, the times are only how long it was given.
        const double end = out.complete ? m_lastChangeS : secondsSince(m_start);
        out.totalSeconds = end;
        out.settleSeconds = m_connected == m_n ? end - m_lastConnectS : end;
        return out;
    }

    struct Change {
        double seconds = 0;
        double cpuMs = -1;     // the Center's, beyond what it spends idle in as long a time
        double idleCpuMs = 0;  // what it spent idle in as long a time
        long lists = 0;        // lists the nodes received
        long changedLists = 0; // of those, lists that differed from the one the node held
        long shouldChange = 0; // nodes whose list the change alters
        bool complete = false;
    };

    // Node `who` publishes one service more (a NodeRegister with the update flag); measured
    // until every node holds its new list and then a quiet second.
    Change changeServices(int who) {
        Change c;
        // What the Center spends idle, once it has finished whatever came before.
        waitCenterIdle();
        const long long idleBefore = ProcStatus::cpuNanos(m_center.pid);
        const auto idleStart = Clock::now();
        m_swarm->runFor(1000);
        const double idleRate =
            double(ProcStatus::cpuNanos(m_center.pid) - idleBefore) / secondsSince(idleStart);
        std::vector<QByteArray> before(static_cast<size_t>(m_n));
        for (int i = 0; i < m_n; ++i)
            before[size_t(i)] = expected(i);
        m_services[size_t(who)].append(QStringLiteral("ftp%1").arg(m_changes++));
        rebuildExpected();
        for (int i = 0; i < m_n; ++i) {
            const QByteArray now = expected(i);
            c.shouldChange += now != before[size_t(i)] ? 1 : 0;
            Node& node = m_nodes[size_t(i)];
            const bool final = node.holdsList && node.listHash == qHash(now);
            m_final += int(final) - int(node.final);
            node.final = final;
        }
        const long listsBefore = m_lists;
        const long changedBefore = m_changedLists;
        NodeRegisterMsg msg;
        msg.nodeName = nodeName(who);
        msg.updateFlag = 1;
        msg.serviceNames = m_services[size_t(who)];
        const long long cpuBefore = ProcStatus::cpuNanos(m_center.pid);
        const auto start = Clock::now();
        m_swarm->writeTo(indexOf(who), ControlMessageCodec::build(msg));
        c.complete = m_swarm->runUntil([&] { return m_final == m_n; }, 30000);
        // A change may cost the Center work that sends nothing: the window ends when it is idle.
        waitQuiet(500, 5000);
        waitCenterIdle();
        c.seconds = secondsSince(start);
        c.idleCpuMs = idleRate * c.seconds / 1e6;
        c.cpuMs = double(ProcStatus::cpuNanos(m_center.pid) - cpuBefore) / 1e6 - c.idleCpuMs;
        c.lists = m_lists - listsBefore;
        c.changedLists = m_changedLists - changedBefore;
        return c;
    }

private:
    struct Node {
        size_t listHash = 0;
        bool holdsList = false;
        bool final = false;
        bool lost = false;
    };

    int centerPort() const {
        QFile f(m_center.log);
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray out = f.readAll();
        return out.mid(out.indexOf(" port=") + 6).split(' ').first().toInt();
    }

    int indexOf(int node) const {
        return int(std::find(m_order.begin(), m_order.end(), node) - m_order.begin());
    }

    // The list body node i should hold. Only the first nodes by name can differ from the one
    // most nodes hold, since a list takes only so many entries.
    void rebuildExpected() {
        m_own.clear();
        m_shared = listBody(-1, &m_window);
    }
    QByteArray listBody(int skip, int* lastUsed) const {
        ConnectServiceListMsg msg;
        int i = 0;
        for (; i < m_n && msg.entries.size() < ConnectServiceListMsg::kMaxEntries; ++i) {
            if (i == skip)
                continue;
            for (const QString& s : m_services[size_t(i)])
                msg.entries.append({nodeName(i), s});
        }
        if (lastUsed)
            *lastUsed = i;
        const QByteArray frame = ControlMessageCodec::build(msg);
        return frame.mid(kControlHeaderLength);
    }
    QByteArray expected(int i) {
        if (i >= m_window)
            return m_shared;
        auto it = m_own.find(i);
        if (it == m_own.end())
            it = m_own.emplace(i, listBody(i, nullptr)).first;
        return it->second;
    }

    void onConnected(int index) {
        const int i = m_order[size_t(index)];
        NodeRegisterMsg msg;
        msg.nodeName = nodeName(i);
        msg.serviceNames = m_services[size_t(i)];
        m_swarm->writeTo(index, ControlMessageCodec::build(msg));
        if (++m_connected == m_n)
            m_lastConnectS = secondsSince(m_start);
    }

    void onFrame(int index, const ControlFrameView& f) {
        const int i = m_order[size_t(index)];
        Node& node = m_nodes[size_t(i)];
        if (f.type() == NodeRegisterResult) {
            ++m_answered;
            m_registered += ControlMessageCodec::parseNodeRegisterResult(f).result == 1 ? 1 : 0;
            return;
        }
        if (f.type() != ConnectServiceList)
            return;
        ++m_lists;
        m_lastFrameAt = Clock::now();
        const QByteArray bytes = f.bytes().mid(qsizetype(f.headerLength()));
        const size_t hash = qHash(bytes);
        if (node.holdsList && hash == node.listHash)
            return;
        ++m_changedLists;
        node.holdsList = true;
        node.listHash = hash;
        m_lastChangeS = secondsSince(m_start);
        const bool final = bytes == expected(i);
        m_final += int(final) - int(node.final);
        node.final = final;
    }

    // Until the Center spends under 5 % of a tenth of a second (bounded).
    void waitCenterIdle() {
        const auto start = Clock::now();
        long long last = ProcStatus::cpuNanos(m_center.pid);
        while (secondsSince(start) < 30) {
            m_swarm->runFor(100);
            const long long now = ProcStatus::cpuNanos(m_center.pid);
            if (now - last < 5'000'000)
                return;
            last = now;
        }
    }

    void waitQuiet(int quietMs, int maxMs) {
        m_lastFrameAt = Clock::now();
        m_swarm->runUntil(
            [&] {
                return std::chrono::duration<double, std::milli>(Clock::now() - m_lastFrameAt)
                           .count() >= quietMs;
            },
            maxMs);
    }

    QString m_bin;
    int m_n;
    Program m_center;
    std::unique_ptr<ControlSwarm> m_swarm;
    std::vector<QStringList> m_services;
    std::vector<Node> m_nodes;
    std::vector<int> m_order; // connection index -> node
    QByteArray m_shared;
    int m_window = 0;
    std::map<int, QByteArray> m_own;
    Clock::time_point m_start;
    Clock::time_point m_lastFrameAt;
    double m_lastConnectS = 0;
    double m_lastChangeS = 0;
    int m_connected = 0;
    int m_answered = 0;
    int m_registered = 0;
    int m_final = 0;
    long m_lists = 0;
    long m_changedLists = 0;
    int m_changes = 0;
};

int registerTimeoutMs(int n) {
    const int forTenThousand = setting("WK_BENCH_REGISTER_TIMEOUT", 60);
    return std::max(10, forTenThousand * n / 10000) * 1000;
}

void registerPart(const QString& bin) {
    printf("\n== register: N scripted nodes, 3 services each, registering at once ==\n");
    const int rounds = setting("WK_BENCH_REGISTER_ROUNDS", 1);
    struct Samples {
        std::vector<double> settle, cpu, peak, lists;
        bool allComplete = true;
        int worstFinal = INT_MAX;
    };
    std::map<std::pair<int, bool>, Samples> samples;
    for (int r = 0; r < rounds; ++r)
        for (int n : {1000, 10000})
            for (int k = 0; k < 2; ++k) {
                const bool descending = (k == 1) != (r % 2 == 1); // alternate which goes first
                NodeField field(bin, n);
                const NodeField::Outcome o = field.registerAll(descending, registerTimeoutMs(n));
                Samples& s = samples[{n, descending}];
                if (!o.started) {
                    info(QStringLiteral("N=%1: the Center did not start").arg(n));
                    s.allComplete = false;
                    continue;
                }
                info(QStringLiteral("N=%1 %2: %3 registered, %4 hold their final list%5; "
                                    "%6 s from the last connection (%7 s from the first); "
                                    "Center CPU %8 s, peak RSS %9 MiB, %10 lists per node")
                         .arg(n)
                         .arg(descending ? "descending" : "ascending")
                         .arg(o.registered)
                         .arg(o.final)
                         .arg(o.complete ? "" : " (timed out)")
                         .arg(o.settleSeconds, 0, 'f', 2)
                         .arg(o.totalSeconds, 0, 'f', 2)
                         .arg(o.cpuSeconds, 0, 'f', 2)
                         .arg(double(o.peakKiB) / 1024, 0, 'f', 0)
                         .arg(double(o.lists) / n, 0, 'f', 2));
                s.settle.push_back(o.settleSeconds);
                s.cpu.push_back(o.cpuSeconds);
                s.peak.push_back(double(o.peakKiB) / 1024);
                s.lists.push_back(double(o.lists) / n);
                s.allComplete = s.allComplete && o.complete;
                s.worstFinal = std::min(s.worstFinal, o.final);
            }
    for (bool descending : {false, true}) {
        const char* order = descending ? "descending" : "ascending";
        const Samples& small = samples[{1000, descending}];
        const Samples& big = samples[{10000, descending}];
        const QString late = big.allComplete
                                 ? QString()
                                 : QStringLiteral(" (timed out: not every node held its final "
                                                  "list, so this is a lower bound)");
        verdict(small.allComplete && median(small.settle) <= 1.0,
                QStringLiteral("register 1 000 %1: %2 s until every node holds its final list "
                               "(target <= 1 s)%3")
                    .arg(order)
                    .arg(median(small.settle), 0, 'f', 2)
                    .arg(small.allComplete ? QString()
                                           : QStringLiteral(" (timed out: a lower bound)")));
        verdict(big.allComplete && median(big.settle) <= 10.0,
                QStringLiteral("register 10 000 %1: %2 s until every node holds its final list "
                               "(target <= 10 s)%3")
                    .arg(order)
                    .arg(median(big.settle), 0, 'f', 2)
                    .arg(late));
        // A burst cut short by the time-out has spent less than the whole would.
        verdict(big.allComplete && median(big.cpu) <= 5.0,
                QStringLiteral("register 10 000 %1: Center CPU %2 s (target <= 5 s)%3")
                    .arg(order)
                    .arg(median(big.cpu), 0, 'f', 2)
                    .arg(late));
        verdict(big.allComplete && median(big.peak) <= 500,
                QStringLiteral("register 10 000 %1: Center peak RSS %2 MiB (target <= 500 MB)%3")
                    .arg(order)
                    .arg(median(big.peak), 0, 'f', 0)
                    .arg(late));
        verdict(big.allComplete && median(big.lists) <= 3.0,
                QStringLiteral("register 10 000 %1: %2 lists per node (target <= 3)%3")
                    .arg(order)
                    .arg(median(big.lists), 0, 'f', 2)
                    .arg(late));
        const double timeRatio = median(big.settle) / std::max(1e-3, median(small.settle));
        const double cpuRatio = median(big.cpu) / std::max(1e-3, median(small.cpu));
        info(QStringLiteral("scaling 1 000 -> 10 000 %1: time x%2 (as N^%3), CPU x%4 (as N^%5), "
                            "peak RSS %6 -> %7 MiB%8")
                 .arg(order)
                 .arg(timeRatio, 0, 'f', 1)
                 .arg(std::log10(std::max(1e-9, timeRatio)), 0, 'f', 2)
                 .arg(cpuRatio, 0, 'f', 1)
                 .arg(std::log10(std::max(1e-9, cpuRatio)), 0, 'f', 2)
                 .arg(median(small.peak), 0, 'f', 0)
                 .arg(median(big.peak), 0, 'f', 0)
                 .arg(big.allComplete ? QString()
                                      : QStringLiteral(" (10 000 timed out: a lower bound)")));
    }
}

void changePart(const QString& bin) {
    printf("\n== change: one node among 10 000 changes its services ==\n");
    constexpr int kNodes = 10000;
    NodeField field(bin, kNodes);
    // The change is measured on a settled field, however long it takes to get there (bounded).
    const NodeField::Outcome o =
        field.registerAll(false, setting("WK_BENCH_CHANGE_SETTLE_TIMEOUT", 300) * 1000);
    if (!o.started || o.registered < kNodes) {
        info(QStringLiteral("only %1 of %2 nodes registered; no change measured")
                 .arg(o.registered)
                 .arg(kNodes));
        verdict(false, QStringLiteral("change: not measured"));
        return;
    }
    if (!o.complete)
        info(QStringLiteral("the registration did not settle in time (%1 nodes hold their final "
                            "list); the change is measured anyway")
                 .arg(o.final));
    // A node whose services reach no list (the lists fill up with the first names), and one
    // whose services are in every list.
    const int cases[2] = {kNodes / 2, 10};
    for (int who : cases) {
        const NodeField::Change c = field.changeServices(who);
        const QString name = nodeName(who);
        info(QStringLiteral("%1 adds a service: %2 lists sent, %3 of them changed, %4 nodes' "
                            "lists should change; Center CPU %5 ms beyond the %6 ms it spends "
                            "idle in those %7 s%8")
                 .arg(name)
                 .arg(c.lists)
                 .arg(c.changedLists)
                 .arg(c.shouldChange)
                 .arg(c.cpuMs, 0, 'f', 1)
                 .arg(c.idleCpuMs, 0, 'f', 1)
                 .arg(c.seconds, 0, 'f', 2)
                 .arg(c.complete ? "" : " (not every node holds the expected list)"));
        if (who == cases[0])
            verdict(c.cpuMs <= 20, QStringLiteral("change %1 (in no list): Center CPU %2 ms "
                                                  "(target <= 20 ms)")
                                       .arg(name)
                                       .arg(c.cpuMs, 0, 'f', 1));
        verdict(c.complete && c.lists == c.shouldChange,
                QStringLiteral("change %1: %2 lists sent for %3 changed lists (target: only the "
                               "changed ones)")
                    .arg(name)
                    .arg(c.lists)
                    .arg(c.shouldChange));
    }
}

// ---- connections that never register, sending the largest frames ----

void floodPart(const QString& bin) {
    printf("\n== flood: 100 unregistered connections, 200 frames of %lld bytes each ==\n",
           static_cast<long long>(kControlMaxFrameLength));
    constexpr int kConnections = 100;
    constexpr int kFrames = 200;
    Program center;
    const int port = freePort();
    if (!startCenter(center, bin, port)) {
        verdict(false, QStringLiteral("flood: the Center did not start"));
        return;
    }
    // The largest frame the Center takes: header and body exactly one queue slot.
    const QByteArray frame = ControlMessageCodec::build(
        EchoMsg{QByteArray(kControlMaxFrameLength - kControlHeaderLength, 'f')});
    const int filesBefore = ProcStatus::openFiles(center.pid);
    const long before = ProcStatus::statusNumber(center.pid, "VmRSS:");
    ProcStatus::resetPeak(center.pid);
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        fds.push_back(connectLoopback(port));
        setNonBlocking(fds.back());
    }
    std::vector<qint64> left(fds.size(), qint64(kFrames) * frame.size());
    long sampledPeak = before;
    int lost = 0;
    const auto start = Clock::now();
    bool anyLeft = true;
    while (anyLeft && secondsSince(start) < 60) {
        anyLeft = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            while (left[i] > 0) {
                const qsizetype at = frame.size() - qsizetype(left[i] % frame.size());
                const qsizetype from = at == frame.size() ? 0 : at;
                const ssize_t w = ::send(fds[i], frame.constData() + from,
                                         size_t(frame.size() - from), MSG_NOSIGNAL);
                if (w > 0) {
                    left[i] -= w;
                    continue;
                }
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    left[i] = 0; // the Center ended it
                    ++lost;
                }
                break;
            }
            anyLeft = anyLeft || left[i] > 0;
        }
        sampledPeak = std::max(sampledPeak, ProcStatus::statusNumber(center.pid, "VmRSS:"));
        usleep(2000); // the benchmark's own pacing while the Center reads; not the Center
    }
    // Everything is written; the Center reads the rest of what the sockets hold.
    for (int waited = 0; waited < 5000; waited += 10) {
        int queued = 0;
        for (int fd : fds) {
            int q = 0;
            ioctl(fd, TIOCOUTQ, &q);
            queued += q;
        }
        sampledPeak = std::max(sampledPeak, ProcStatus::statusNumber(center.pid, "VmRSS:"));
        if (queued == 0)
            break;
        usleep(10000);
    }
    const double sendSeconds = secondsSince(start);
    const long peak = std::max(sampledPeak, ProcStatus::statusNumber(center.pid, "VmHWM:"));
    for (int fd : fds)
        ::close(fd);
    // The Center notices the closes; then its memory settles.
    for (int waited = 0; waited < 5000 && ProcStatus::openFiles(center.pid) > filesBefore;
         waited += 10)
        usleep(10000);
    usleep(500000);
    const long after = ProcStatus::statusNumber(center.pid, "VmRSS:");
    info(QStringLiteral("%1 MiB sent in %2 s%3; Center RSS %4 MiB before, peak %5 MiB, %6 MiB "
                        "after the connections closed")
             .arg(double(kConnections) * kFrames * double(frame.size()) / (1 << 20), 0, 'f', 0)
             .arg(sendSeconds, 0, 'f', 2)
             .arg(lost ? QStringLiteral(", %1 connections ended by the Center").arg(lost)
                       : QString())
             .arg(double(before) / 1024, 0, 'f', 1)
             .arg(double(peak) / 1024, 0, 'f', 1)
             .arg(double(after) / 1024, 0, 'f', 1));
    verdict(peak - before <= 10 * 1024,
            QStringLiteral("flood: Center RSS grew by %1 MB (target <= 10 MB)")
                .arg(double(peak - before) / 1024, 0, 'f', 1));
    verdict(after - before <= 5 * 1024,
            QStringLiteral("flood: Center RSS %1 MB above where it started once they closed "
                           "(target <= 5 MB)")
                .arg(double(after - before) / 1024, 0, 'f', 1));
}

// ---- idle connections holding every slot, then registrations ----

void lockoutPart(const QString& bin) {
    constexpr int kIdle = 10300;
    constexpr int kRegistrations = 100;
    printf("\n== lockout: %d idle connections from 127.0.0.2, then %d registrations ==\n", kIdle,
           kRegistrations);
    Program center;
    const int port = freePort();
    if (!startCenter(center, bin, port)) {
        verdict(false, QStringLiteral("lockout: the Center did not start"));
        return;
    }
    ControlSwarm swarm(port);
    long reconnects = 0;
    std::vector<double> answeredAt(kRegistrations, -1);
    std::vector<Clock::time_point> startedAt(kRegistrations);
    int first = -1; // index of the first registrant
    int refused = 0, dropped = 0;
    swarm.setHooks({[&](int index) {
                        if (first < 0 || index < first)
                            return;
                        NodeRegisterMsg msg;
                        msg.nodeName =
                            QStringLiteral("reg%1").arg(index - first, 3, 10, QLatin1Char('0'));
                        msg.serviceNames = kServices;
                        swarm.writeTo(index, ControlMessageCodec::build(msg));
                    },
                    [&](int index, const ControlFrameView& f) {
                        if (first < 0 || index < first || f.type() != NodeRegisterResult)
                            return;
                        const int r = index - first;
                        if (ControlMessageCodec::parseNodeRegisterResult(f).result != 1) {
                            ++refused;
                            return;
                        }
                        if (answeredAt[size_t(r)] < 0)
                            answeredAt[size_t(r)] = secondsSince(startedAt[size_t(r)]);
                    },
                    [&](int index) {
                        if (first >= 0 && index >= first) {
                            ++dropped;
                            return; // a registrant that was turned away does not come back
                        }
                        ++reconnects;
                        swarm.reopen(index);
                    }});
    for (int i = 0; i < kIdle; ++i) {
        swarm.open("127.0.0.2");
        if (i % 256 == 255)
            swarm.runFor(1);
    }
    swarm.runFor(2000);
    const int held = ProcStatus::openFiles(center.pid);
    const long reconnectsBefore = reconnects;
    first = swarm.size();
    for (int r = 0; r < kRegistrations; ++r) {
        startedAt[size_t(r)] = Clock::now();
        swarm.open("127.0.0.1");
    }
    const auto start = Clock::now();
    swarm.runUntil(
        [&] {
            return std::all_of(answeredAt.begin(), answeredAt.end(),
                               [](double t) { return t >= 0; }) ||
                   refused + dropped >= kRegistrations;
        },
        5000);
    const double waited = secondsSince(start);
    int within = 0, eventually = 0;
    std::vector<double> times;
    for (double t : answeredAt) {
        eventually += t >= 0 ? 1 : 0;
        within += t >= 0 && t <= 1.0 ? 1 : 0;
        if (t >= 0)
            times.push_back(t * 1000);
    }
    info(QStringLiteral("the Center held %1 descriptors with the idle connections in; they came "
                        "back %2 times before and %3 times during the registrations; "
                        "registrations: %4 accepted (within %5 s), %6 refused, %7 dropped; "
                        "median %8 ms, slowest %9 ms")
             .arg(held)
             .arg(reconnectsBefore)
             .arg(reconnects - reconnectsBefore)
             .arg(eventually)
             .arg(waited, 0, 'f', 1)
             .arg(refused)
             .arg(dropped)
             .arg(median(times), 0, 'f', 0)
             .arg(times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), 0, 'f', 0));
    verdict(within == kRegistrations,
            QStringLiteral("lockout: %1/%2 registrations from 127.0.0.1 accepted within 1 s "
                           "(target %2/%2)")
                .arg(within)
                .arg(kRegistrations));
}

// ---- session set-up through the whole path against three HAProxy hops ----

// Three HAProxy processes in a row (client -> hop 1 -> hop 2 -> hop 3 -> service), each
// relaying TCP on two threads: as many relaying hops as client -> agent -> Center -> agent.
class HaproxyChain {
public:
    // With `pki`, the two links between the hops (those that touch the Center in our path)
    // are TLS 1.3, both ends verified, as our agents and Center verify each other. Before a
    // service that does not answer (a sink, `echoes` false) the chain is taken as ready once
    // every hop had time to listen.
    explicit HaproxyChain(int servicePort, const BenchPki* pki = nullptr, bool echoes = true) {
        int target = servicePort;
        for (int hop = 0; hop < 3; ++hop) {
            const int port = freePort();
            // Hops are made from the service backwards: hop 0 faces the service, hop 2 the
            // client. Hop 1 (the "Center") takes and makes TLS; hop 2 makes it, hop 0 takes it.
            QByteArray bindTls, serverTls;
            if (pki && hop <= 1)
                bindTls = " ssl crt " +
                          QByteArray::fromStdString(pki->combined("center", "center")) +
                          " ca-file " + QByteArray::fromStdString(pki->path("ca/ca.crt")) +
                          " verify required ssl-min-ver TLSv1.3";
            if (pki && hop >= 1)
                serverTls = " ssl crt " +
                            QByteArray::fromStdString(pki->combined("bench-pub", "node")) +
                            " ca-file " + QByteArray::fromStdString(pki->path("ca/ca.crt")) +
                            " verify required verifyhost localhost sni str(localhost)"
                            " ssl-min-ver TLSv1.3";
            const QString config = m_dir.filePath(QStringLiteral("hop%1.cfg").arg(hop));
            QFile f(config);
            if (!f.open(QIODevice::WriteOnly))
                return;
            f.write("global\n    nbthread 2\n    maxconn 8000\n"
                    "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 30s\n"
                    "    timeout server 30s\n"
                    "listen hop\n    bind 127.0.0.1:" +
                    QByteArray::number(port) + bindTls +
                    "\n    server next 127.0.0.1:" + QByteArray::number(target) + serverTls + "\n");
            f.close();
            const QByteArray path = config.toLocal8Bit();
            const QByteArray log =
                m_dir.filePath(QStringLiteral("hop%1.log").arg(hop)).toLocal8Bit();
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(out, 1);
                ::dup2(out, 2);
                ::execl(kBinary, kBinary, "-db", "-f", path.constData(),
                        static_cast<char*>(nullptr));
                _exit(127);
            }
            m_pids.push_back(pid);
            target = port;
        }
        m_port = target;
        // Ready once the first hop takes a connection and the chain echoes through (a sink
        // does not echo: it is ready once every hop listens).
        for (int waited = 0; waited < 5000 && !m_ready && echoes; waited += 50) {
            const SessionLoad::Run probe = SessionLoad::run(m_port, 1, 0.05);
            m_ready = probe.sessions > 0;
        }
        if (!echoes) {
            usleep(300000); // the benchmark's set-up, not a test
            m_ready = true;
        }
    }
    ~HaproxyChain() {
        for (pid_t pid : m_pids) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    static bool installed() { return ::access(kBinary, X_OK) == 0; }
    bool ready() const { return m_ready; }
    int port() const { return m_port; }
    double cpuSeconds() const {
        double total = 0;
        for (pid_t pid : m_pids)
            total += ProcStatus::cpuSeconds(pid);
        return total;
    }

private:
    static constexpr const char* kBinary = "/usr/sbin/haproxy";
    QTemporaryDir m_dir;
    std::vector<pid_t> m_pids;
    int m_port = 0;
    bool m_ready = false;
};

void setupPart(const QString& bin) {
    printf("\n== setup: sessions of 100 bytes each way, whole path against three HAProxy hops "
           "==\n");
    const int roundSeconds = setting("WK_BENCH_SETUP_ROUND_SECONDS", 5);
    const int rounds = setting("WK_BENCH_SETUP_ROUNDS", 3);
    const int longSeconds = setting("WK_BENCH_SETUP_LONG_SECONDS",
                                    qEnvironmentVariableIntValue("WK_BENCH_LONG") ? 300 : 60);
    EchoService echo;
    Network ours;
    if (!startNetwork(ours, bin, echo.port())) {
        verdict(false, QStringLiteral("setup: the network did not start"));
        return;
    }
    // The first session also waits for the requesting agent's list; not part of any figure.
    SessionLoad::run(ours.offerPort, 1, 0.5);
    std::unique_ptr<HaproxyChain> haproxy;
    if (HaproxyChain::installed())
        haproxy = std::make_unique<HaproxyChain>(echo.port());
    if (!haproxy || !haproxy->ready())
        info(QStringLiteral("HAProxy is not available (/usr/sbin/haproxy): no comparison"));
    for (int clients : {1, 32}) {
        std::vector<double> ourRate, theirRate, ourP99, theirP99, cpuPerSession;
        std::vector<double> agentsCpuPerSession, hopCpuPerSession;
        long ourFailed = 0, theirFailed = 0;
        for (int r = 0; r < rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                const bool oursNow = (k == 0) != (r % 2 == 1); // alternate which goes first
                if (!oursNow && !(haproxy && haproxy->ready()))
                    continue;
                const double cpuBefore = ProcStatus::cpuSeconds(ours.center.pid);
                const double agentsBefore =
                    ProcStatus::cpuSeconds(ours.pub.pid) + ProcStatus::cpuSeconds(ours.req.pid);
                const double hopsBefore = haproxy ? haproxy->cpuSeconds() : 0;
                const SessionLoad::Run run = SessionLoad::run(
                    oursNow ? ours.offerPort : haproxy->port(), clients, roundSeconds);
                const double rate = double(run.sessions) / run.seconds;
                const double p99 = SessionLoad::quantile(run.latenciesMs, 0.99);
                if (oursNow) {
                    ourRate.push_back(rate);
                    ourP99.push_back(p99);
                    ourFailed += run.failed;
                    cpuPerSession.push_back((ProcStatus::cpuSeconds(ours.center.pid) - cpuBefore) *
                                            1e6 / std::max(1L, run.sessions));
                    agentsCpuPerSession.push_back((ProcStatus::cpuSeconds(ours.pub.pid) +
                                                   ProcStatus::cpuSeconds(ours.req.pid) -
                                                   agentsBefore) *
                                                  1e6 / 2 / std::max(1L, run.sessions));
                } else {
                    hopCpuPerSession.push_back((haproxy->cpuSeconds() - hopsBefore) * 1e6 / 3 /
                                               std::max(1L, run.sessions));
                    theirRate.push_back(rate);
                    theirP99.push_back(p99);
                    theirFailed += run.failed;
                }
            }
        }
        info(QStringLiteral("%1 client(s), median of %2 rounds of %3 s: ours %4 sessions/s, p99 "
                            "%5 ms, %6 failed; HAProxy x3 %7 sessions/s, p99 %8 ms, %9 failed")
                 .arg(clients)
                 .arg(rounds)
                 .arg(roundSeconds)
                 .arg(median(ourRate), 0, 'f', 0)
                 .arg(median(ourP99), 0, 'f', 2)
                 .arg(ourFailed)
                 .arg(median(theirRate), 0, 'f', 0)
                 .arg(median(theirP99), 0, 'f', 2)
                 .arg(theirFailed));
        info(QStringLiteral("%1 client(s), CPU per session: Center %2 us, each agent %3 us, each "
                            "HAProxy hop %4 us")
                 .arg(clients)
                 .arg(median(cpuPerSession), 0, 'f', 0)
                 .arg(median(agentsCpuPerSession), 0, 'f', 0)
                 .arg(median(hopCpuPerSession), 0, 'f', 0));
        if (!theirRate.empty()) {
            const double ratio = median(ourRate) / std::max(1e-9, median(theirRate));
            verdict(ratio >= 1.0, QStringLiteral("setup %1 client(s): rate ours/HAProxy x3 = %2 "
                                                 "(target >= 1.0)")
                                      .arg(clients)
                                      .arg(ratio, 0, 'f', 2));
        }
        verdict(median(ourP99) <= 10.0 && ourFailed == 0,
                QStringLiteral("setup %1 client(s): p99 %2 ms%3 (target <= 10 ms)")
                    .arg(clients)
                    .arg(median(ourP99), 0, 'f', 2)
                    .arg(ourFailed ? QStringLiteral(", %1 failed").arg(ourFailed) : QString()));
        verdict(median(cpuPerSession) <= 100,
                QStringLiteral("setup %1 client(s): Center CPU %2 us per session (target <= 100 "
                               "us)")
                    .arg(clients)
                    .arg(median(cpuPerSession), 0, 'f', 0));
    }
    // The same load for longer: does the rate hold?
    const double window = std::min(60.0, longSeconds / 3.0);
    const double cpuBefore = ProcStatus::cpuSeconds(ours.center.pid);
    const long rssBefore = ProcStatus::statusNumber(ours.center.pid, "VmRSS:");
    const SessionLoad::Run run = SessionLoad::run(ours.offerPort, 32, longSeconds);
    const double firstRate = SessionLoad::rate(run, 0, window);
    const double lastRate = SessionLoad::rate(run, run.seconds - window, run.seconds);
    info(QStringLiteral("%1 s with 32 clients: %2 sessions, %3 failed; %4 sessions/s in the first "
                        "%5 s, %6 in the last; Center CPU %7 us per session, RSS %8 -> %9 MiB")
             .arg(run.seconds, 0, 'f', 0)
             .arg(run.sessions)
             .arg(run.failed)
             .arg(firstRate, 0, 'f', 0)
             .arg(window, 0, 'f', 0)
             .arg(lastRate, 0, 'f', 0)
             .arg((ProcStatus::cpuSeconds(ours.center.pid) - cpuBefore) * 1e6 /
                      std::max(1L, run.sessions),
                  0, 'f', 0)
             .arg(double(rssBefore) / 1024, 0, 'f', 1)
             .arg(double(ProcStatus::statusNumber(ours.center.pid, "VmRSS:")) / 1024, 0, 'f', 1));
    const double held = lastRate / std::max(1e-9, firstRate);
    verdict(held >= 0.9, QStringLiteral("setup: rate in the last %1 s / first %1 s = %2 (target "
                                        ">= 0.9; WK_BENCH_LONG=1 runs 5 minutes)")
                             .arg(window, 0, 'f', 0)
                             .arg(held, 0, 'f', 2));
}

// ---- bulk throughput (the older table) ----

void throughputPart(const QString& bin) {
    const qint64 single = qint64(setting("WK_BENCH_SINGLE_MIB", 1024)) << 20;
    const int many = setting("WK_BENCH_STREAMS", 100);
    const qint64 eachOfMany = qint64(setting("WK_BENCH_EACH_MIB", 16)) << 20;
    printf("\n== throughput: loopback bulk transfer, one direction (client -> service) ==\n"
           "single stream: %lld MiB; %d streams: %lld MiB each\n\n",
           single >> 20, many, eachOfMany >> 20);
    printf("| %-34s | %7s | %9s | %7s | %9s |\n", "path", "streams", "MiB", "seconds", "MiB/s");
    printf("|%s|%s|%s|%s|%s|\n", "------------------------------------", "---------", "-----------",
           "---------", "-----------");
    WholePathRun memory;
    for (int streams : {1, many}) {
        const qint64 each = streams == 1 ? single : eachOfMany;
        printRow("direct loopback", streams, direct(streams, each));
        for (int buffer : {0, 128 * 1024}) {
            const char* label = buffer ? "socat x2 hops, -b 131072" : "socat x2 hops (8 KiB)";
            bool there = false;
            const Result s = throughSocatChain(streams, each, buffer, &there);
            if (there)
                printRow(label, streams, s);
            else
                printf("| %-34s | %7d | socat not available\n", label, streams);
        }
        const WholePathRun w = throughWholePath(bin, streams, each);
        if (!w.ok) {
            printf("| %-34s | %7d | session set-up failed\n", "agent -> Center -> agent", streams);
            continue;
        }
        printRow("agent -> Center -> agent", streams, w.result);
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
}

// ---- TLS: the whole path with TLS against plain and against HAProxy with TLS ----

struct TlsRow {
    Result result;
    double cpuSeconds = -1;
    bool ok = false;
};

TlsRow throughHaproxyTls(const BenchPki& pki, int streams, qint64 bytesEach) {
    TlsRow row;
    const int sinkListen = listenLoopback();
    HaproxyChain chain(portOf(sinkListen), &pki, false);
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams && chain.ready(); ++i) {
        sources.push_back(connectLoopback(chain.port()));
        const int s = acceptWithin(sinkListen, 5000);
        if (s < 0)
            break;
        sinks.push_back(s);
    }
    if (int(sinks.size()) == streams) {
        const double before = chain.cpuSeconds();
        row.result = transfer(sources, sinks, bytesEach, kIdleMs);
        row.cpuSeconds = chain.cpuSeconds() - before;
        row.ok = true;
    }
    ::close(sinkListen);
    return row;
}

void printTlsRow(const char* path, int streams, const TlsRow& row) {
    const double gib = double(row.result.bytes) / double(1LL << 30);
    const double mib = gib * 1024.0;
    printf("| %-34s | %7d | %9.0f | %9.0f | %11.2f |%s\n", path, streams, mib,
           row.result.seconds > 0 ? mib / row.result.seconds : 0.0,
           gib > 0 ? row.cpuSeconds / gib : 0.0, row.result.complete ? "" : "  INCOMPLETE");
}

void tlsPart(const QString& bin) {
    const qint64 single = qint64(setting("WK_BENCH_TLS_SINGLE_MIB", 1024)) << 20;
    const qint64 eachOfMany = qint64(setting("WK_BENCH_TLS_EACH_MIB", 32)) << 20;
    const int many = setting("WK_BENCH_TLS_STREAMS", 32);
    const int rounds = std::max(1, setting("WK_BENCH_TLS_ROUNDS", 3));
    printf("\n== tls: bulk transfer client -> service, TLS on both links that touch the Center "
           "==\nsingle stream: %lld MiB; %d streams: %lld MiB each; median of %d rounds in "
           "rotating order; CPU: every process of the path\n\n",
           single >> 20, many, eachOfMany >> 20, rounds);
    BenchPki pki(bin);
    if (!pki.ok) {
        verdict(false, QStringLiteral("tls: wharfcenter cert could not make the certificates"));
        return;
    }
    printf("| %-34s | %7s | %9s | %9s | %11s |\n", "path", "streams", "MiB", "MiB/s",
           "CPU s / GiB");
    printf("|%s|%s|%s|%s|%s|\n", "------------------------------------", "---------", "-----------",
           "-----------", "-------------");
    for (int streams : {1, many}) {
        const qint64 each = streams == 1 ? single : eachOfMany;
        const auto ours = [&](const BenchPki* with) {
            const WholePathRun w = throughWholePath(bin, streams, each, with);
            return TlsRow{w.result, w.cpuSeconds, w.ok};
        };
        const auto rate = [](const TlsRow& r) {
            return r.result.seconds > 0 ? double(r.result.bytes) / r.result.seconds : 0.0;
        };
        // Rounds in rotating order, each path's median run by rate: one run of each is at the
        // mercy of whatever else the machine did meanwhile.
        std::vector<TlsRow> plains, tlss, haproxies;
        for (int round = 0; round < rounds; ++round)
            for (int k = 0; k < 3; ++k) {
                const int path = (k + round) % 3;
                if (path == 0)
                    plains.push_back(ours(nullptr));
                else if (path == 1)
                    tlss.push_back(ours(&pki));
                else if (HaproxyChain::installed())
                    haproxies.push_back(throughHaproxyTls(pki, streams, each));
            }
        const auto medianRow = [&](std::vector<TlsRow> runs) {
            std::erase_if(runs, [](const TlsRow& r) { return !r.ok; });
            if (runs.empty())
                return TlsRow{};
            std::sort(runs.begin(), runs.end(),
                      [&](const TlsRow& x, const TlsRow& y) { return rate(x) < rate(y); });
            return runs[runs.size() / 2];
        };
        const TlsRow plain = medianRow(plains);
        const TlsRow tls = medianRow(tlss);
        const TlsRow haproxy = medianRow(haproxies);
        printTlsRow("agent -> Center -> agent, plain", streams, plain);
        printTlsRow("agent -> Center -> agent, TLS", streams, tls);
        if (haproxy.ok)
            printTlsRow("HAProxy x3, TLS on 2 links", streams, haproxy);
        else
            printf("| %-34s | %7d | HAProxy not available\n", "HAProxy x3, TLS on 2 links",
                   streams);
        if (tls.ok && plain.ok && rate(plain) > 0)
            info(QStringLiteral("tls: %1 stream(s): TLS at %2 of the plain path's rate")
                     .arg(streams)
                     .arg(rate(tls) / rate(plain), 0, 'f', 2));
        if (tls.ok && haproxy.ok && rate(haproxy) > 0)
            verdict(rate(tls) >= rate(haproxy),
                    QStringLiteral("tls: %1 stream(s): TLS path / HAProxy TLS chain = %2 (target "
                                   ">= 1.0)")
                        .arg(streams)
                        .arg(rate(tls) / rate(haproxy), 0, 'f', 2));
    }
}

// ---- cluster: sessions across two Centers against sessions within one ----

// A real etcd on free loopback ports, in a temporary data directory; stopped with the object.
struct EtcdProcess {
    BenchProgram program;
    int clientPort = 0;
    bool start() {
        const QString etcd = QStandardPaths::findExecutable(QStringLiteral("etcd"));
        if (etcd.isEmpty())
            return false;
        clientPort = freePort();
        const int peerPort = freePort();
        const std::string client = "http://127.0.0.1:" + std::to_string(clientPort);
        const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort);
        const std::string data = program.dir.filePath(QStringLiteral("data")).toStdString();
        return program.start(etcd, {"--name", "bench", "--data-dir", data, "--listen-client-urls",
                                    client, "--advertise-client-urls", client, "--listen-peer-urls",
                                    peer, "--initial-advertise-peer-urls", peer,
                                    "--initial-cluster", "bench=" + peer}) &&
               program.waitFor("ready to serve client", 20000);
    }
};

// pub on Center a publishes "sink" and "echo"; "near" (on a) and "far" (on b) each offer both.
struct ClusterNetwork {
    Program a, b, pub, near, far;
    QTemporaryDir pki;
    int portA = 0, portB = 0;
    int sinkListen = -1;
    int nearSink = 0, nearEcho = 0, farSink = 0, farEcho = 0;
    ~ClusterNetwork() {
        if (sinkListen >= 0)
            ::close(sinkListen);
    }
};

bool startClusterCenter(Program& center, const QString& bin, int port, const char* name,
                        const ClusterNetwork& n, int etcdPort) {
    const QString dir = n.pki.filePath(QLatin1String(name));
    center.write(QStringLiteral("wharfcenter.ini"),
                 "[CLUSTER]\nETCD=127.0.0.1:" + QByteArray::number(etcdPort) + "\nNAME=" + name +
                     "\nADDRESS=127.0.0.1\nPEERPORT=0\nCERTIFICATE=" + dir.toUtf8() +
                     "/peer.crt\nKEY=" + dir.toUtf8() + "/peer.key\nCA=" +
                     n.pki.filePath(QStringLiteral("ca/ca.crt")).toUtf8() + "\n");
    return startCenter(center, bin, port) && center.waitFor("event=cluster-joined", 20000);
}

bool startClusterNetwork(ClusterNetwork& n, const QString& bin, int echoPort, int etcdPort) {
    const auto pki = [&](const char* sub) {
        return n.pki.filePath(QLatin1String(sub)).toStdString();
    };
    if (!runCert(bin, {"ca", "--ca", pki("ca")}) ||
        !runCert(bin,
                 {"peer", "center-a", "127.0.0.1", "--ca", pki("ca"), "--out", pki("center-a")}) ||
        !runCert(bin,
                 {"peer", "center-b", "127.0.0.1", "--ca", pki("ca"), "--out", pki("center-b")}))
        return false;
    n.portA = freePort();
    n.portB = freePort();
    if (!startClusterCenter(n.a, bin, n.portA, "center-a", n, etcdPort) ||
        !startClusterCenter(n.b, bin, n.portB, "center-b", n, etcdPort))
        return false;
    n.sinkListen = listenLoopback();
    n.nearSink = freePort();
    n.nearEcho = freePort();
    n.farSink = freePort();
    n.farEcho = freePort();
    const auto client = [](int port, const char* node) {
        return "[SYSTEM]\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(port) +
               "\nNODENAME=" + node + "\n";
    };
    const auto offers = [](int sink, int echo) {
        return "[SYSTEM]\nCOUNT=2\n[SERVICE0]\nNODENAME=pub\nSERVICENAME=sink\nPORT=" +
               QByteArray::number(sink) +
               "\n[SERVICE1]\nNODENAME=pub\nSERVICENAME=echo\nPORT=" + QByteArray::number(echo) +
               "\n";
    };
    n.pub.write(QLatin1String(ClientSettings::kFileName), client(n.portA, "pub"));
    n.pub.write(QLatin1String(CPublicServiceManager::kFileName),
                "[SYSTEM]\nCOUNT=2\n[SERVICE0]\nSERVICENAME=sink\nPORT=" +
                    QByteArray::number(portOf(n.sinkListen)) +
                    "\n[SERVICE1]\nSERVICENAME=echo\nPORT=" + QByteArray::number(echoPort) + "\n");
    n.near.write(QLatin1String(ClientSettings::kFileName), client(n.portA, "near"));
    n.near.write(QLatin1String(CConnectServiceManager::kFileName), offers(n.nearSink, n.nearEcho));
    n.far.write(QLatin1String(ClientSettings::kFileName), client(n.portB, "far"));
    n.far.write(QLatin1String(CConnectServiceManager::kFileName), offers(n.farSink, n.farEcho));
    const QString agent = bin + "/wharfkeepd";
    return n.pub.start(agent, {}, QStringLiteral("wharfkeepd")) &&
           n.near.start(agent, {}, QStringLiteral("wharfkeepd")) &&
           n.far.start(agent, {}, QStringLiteral("wharfkeepd")) &&
           n.a.waitFor("event=registered node=pub") && listening(n.nearSink) &&
           listening(n.nearEcho) && listening(n.farSink) && listening(n.farEcho);
}

Result clusterTransfer(const ClusterNetwork& n, int offerPort, int streams, qint64 bytesEach) {
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        sources.push_back(connectLoopback(offerPort));
        const int s = acceptWithin(n.sinkListen, 10000);
        if (s < 0)
            return {};
        sinks.push_back(s);
    }
    return transfer(sources, sinks, bytesEach, kIdleMs);
}

// A Center sends a node at most one list per second while changes keep coming.
constexpr int kCenterListIntervalMs = 1000;

// A scripted node on Center a registers with one service; a scripted watcher on Center b
// waits for the list that shows it. Registrations are a list interval apart, so that each is
// the first change after a quiet moment, as a single registration in a real network is.
std::vector<double> propagationMs(const ClusterNetwork& n, int samples) {
    std::vector<double> out;
    ControlSwarm watcherSide(n.portB), newcomers(n.portA);
    bool watcherUp = false;
    QString waitingFor;
    Clock::time_point sentAt;
    double lastMs = -1;
    watcherSide.setHooks(
        {[&](int index) {
             NodeRegisterMsg msg;
             msg.nodeName = QStringLiteral("bench-watcher");
             watcherSide.writeTo(index, ControlMessageCodec::build(msg));
         },
         [&](int, const ControlFrameView& frame) {
             if (frame.type() == NodeRegisterResult)
                 watcherUp = true;
             if (frame.type() != ConnectServiceList || waitingFor.isEmpty())
                 return;
             const ConnectServiceListMsg list = ControlMessageCodec::parseConnectServiceList(frame);
             for (const auto& e : list.entries)
                 if (e.first == waitingFor) {
                     lastMs =
                         std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count();
                     waitingFor.clear();
                 }
         },
         [](int) {}});
    watcherSide.open();
    if (!watcherSide.runUntil([&] { return watcherUp; }, 10000))
        return out;
    newcomers.setHooks({[](int) {}, [](int, const ControlFrameView&) {}, [](int) {}});
    for (int i = 0; i < samples; ++i) {
        watcherSide.runFor(kCenterListIntervalMs + 100);
        const int index = newcomers.open();
        newcomers.runUntil([&] { return newcomers.isConnected(index); }, 5000);
        NodeRegisterMsg msg;
        msg.nodeName = QStringLiteral("bench-new%1").arg(i);
        msg.serviceNames = {QStringLiteral("svc")};
        waitingFor = msg.nodeName;
        lastMs = -1;
        sentAt = Clock::now();
        newcomers.writeTo(index, ControlMessageCodec::build(msg));
        newcomers.runFor(20);
        watcherSide.runUntil([&] { return lastMs >= 0; }, 10000);
        if (lastMs >= 0)
            out.push_back(lastMs);
    }
    return out;
}

void clusterPart(const QString& bin) {
    printf("\n== cluster: two Centers through etcd, sessions across them against within one ==\n");
    EtcdProcess etcd;
    if (!etcd.start()) {
        info(QStringLiteral("etcd is not available (Debian: etcd-server): no cluster figures"));
        return;
    }
    EchoService echo;
    ClusterNetwork n;
    if (!startClusterNetwork(n, bin, echo.port(), etcd.clientPort)) {
        verdict(false, QStringLiteral("cluster: the network did not start"));
        return;
    }
    const int rounds = setting("WK_BENCH_CLUSTER_ROUNDS", 3);
    // The first session through each offer waits for lists and links; not part of any figure.
    SessionLoad::run(n.nearEcho, 1, 0.5);
    SessionLoad::run(n.farEcho, 1, 0.5);
    for (int streams : {1, 32}) {
        const qint64 each = streams == 1
                                ? (qint64(setting("WK_BENCH_CLUSTER_SINGLE_MIB", 512)) << 20)
                                : (qint64(setting("WK_BENCH_CLUSTER_EACH_MIB", 16)) << 20);
        std::vector<double> within, across;
        for (int r = 0; r < rounds; ++r)
            for (int k = 0; k < 2; ++k) {
                const bool far = (k == 0) == (r % 2 == 1);
                const Result res = clusterTransfer(n, far ? n.farSink : n.nearSink, streams, each);
                const double mibs = res.complete ? double(res.bytes) / (1 << 20) / res.seconds : 0;
                (far ? across : within).push_back(mibs);
            }
        info(QStringLiteral("throughput, %1 stream(s), median of %2: within a Center %3 MiB/s, "
                            "across two Centers %4 MiB/s: ratio %5")
                 .arg(streams)
                 .arg(rounds)
                 .arg(median(within), 0, 'f', 0)
                 .arg(median(across), 0, 'f', 0)
                 .arg(median(across) / std::max(1e-9, median(within)), 0, 'f', 2));
    }
    for (int clients : {1, 32}) {
        std::vector<double> within, across, withinP99, acrossP99;
        long failed = 0;
        for (int r = 0; r < rounds; ++r)
            for (int k = 0; k < 2; ++k) {
                const bool far = (k == 0) == (r % 2 == 1);
                const SessionLoad::Run run =
                    SessionLoad::run(far ? n.farEcho : n.nearEcho, clients, 5);
                (far ? across : within).push_back(double(run.sessions) / run.seconds);
                (far ? acrossP99 : withinP99)
                    .push_back(SessionLoad::quantile(run.latenciesMs, 0.99));
                failed += run.failed;
            }
        info(QStringLiteral("set-up rate, %1 client(s), median of %2: within %3/s (p99 %4 ms), "
                            "across %5/s (p99 %6 ms), %7 failed: ratio %8")
                 .arg(clients)
                 .arg(rounds)
                 .arg(median(within), 0, 'f', 0)
                 .arg(median(withinP99), 0, 'f', 2)
                 .arg(median(across), 0, 'f', 0)
                 .arg(median(acrossP99), 0, 'f', 2)
                 .arg(failed)
                 .arg(median(across) / std::max(1e-9, median(within)), 0, 'f', 2));
    }
    const std::vector<double> reach = propagationMs(n, setting("WK_BENCH_CLUSTER_SAMPLES", 20));
    if (reach.empty()) {
        verdict(false, QStringLiteral("cluster: no registration reached the other Center"));
        return;
    }
    info(QStringLiteral("registration on Center a to a list on Center b: p50 %1 ms, p99 %2 ms "
                        "(%3 samples)")
             .arg(SessionLoad::quantile(reach, 0.5), 0, 'f', 1)
             .arg(SessionLoad::quantile(reach, 0.99), 0, 'f', 1)
             .arg(reach.size()));
}

bool wanted(const char* part) {
    const QByteArray only = qgetenv("WK_BENCH_ONLY");
    if (only.isEmpty())
        return strcmp(part, "throughput") != 0 && strcmp(part, "tls") != 0 &&
               strcmp(part, "cluster") != 0;
    const QList<QByteArray> parts = only.split(',');
    return parts.contains(QByteArray(part)) || (parts.contains("all"));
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
    printf("Center benchmark; descriptors: %llu; parts: %s\n",
           static_cast<unsigned long long>(lim.rlim_cur),
           qgetenv("WK_BENCH_ONLY").isEmpty() ? "register,change,flood,lockout,setup"
                                              : qgetenv("WK_BENCH_ONLY").constData());
    if (wanted("register"))
        registerPart(bin);
    if (wanted("change"))
        changePart(bin);
    if (wanted("flood"))
        floodPart(bin);
    if (wanted("lockout"))
        lockoutPart(bin);
    if (wanted("setup"))
        setupPart(bin);
    if (wanted("throughput"))
        throughputPart(bin);
    if (wanted("tls"))
        tlsPart(bin);
    if (wanted("cluster"))
        clusterPart(bin);
    return 0;
}
