// Relay benchmark: bulk loopback throughput of 1, 32 and 100 streams through wharfkeepd's public
// session path (this build and, when given, an older build), through socat as a one-hop relay
// (default and -b 65536) and directly, in alternating order with the median of several rounds;
// the agent's CPU seconds per relayed GiB; memory per session (user and kernel pipe buffers);
// one stream beside thousands of idle relaying sessions; wake-ups of a connected idle agent.
// Owns the processes it starts and every socket it opens.
//
// The benchmark plays the Center itself (control connection, relay port) and the published
// service (a sink). Sources and sinks run on two threads with epoll and non-blocking sockets,
// identical for every path, so only the relay in the middle differs.
#include "bench/support/LoopbackTraffic.h"
#include "bench/support/ProcStatus.h"
#include "control/ClientSettings.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"
#include "publicservice/CPublicServiceManager.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace LoopbackTraffic;

namespace {

using Clock = std::chrono::steady_clock;

// A path that moves nothing for this long ends its measurement.
constexpr int kIdleMs = 10000;

// Extends the plain transfer figures with the relay's CPU time. The converting constructor lets
// the direct path return its transfer unchanged, with the CPU field still at -1.
struct Result : Transfer {
    Result() = default;
    // Not explicit: every transfer is a result, with the relay's CPU not measured (yet).
    Result(const Transfer& t) : Transfer(t) {}
    double relayCpuSeconds = -1; // the relay's, where it was measured
};

// ---- the three paths ----

Result direct(int streams, qint64 bytesEach) {
    // There is no relay process here, so relayCpuSeconds stays at -1, measured() leaves cpuPerGiB
    // at -1 too, and the table prints an empty CPU column for this path.
    return LoopbackTraffic::direct(streams, bytesEach, kIdleMs);
}

// CPU seconds of a process, and with `children` those of the children it has waited for too:
// socat relays each connection in a child of its own.
double cpuSeconds(pid_t pid, bool children = false) {
    // Reads the counters from /proc. Callers take the value before and after a transfer and
    // subtract, so what the process used earlier drops out.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = f.readAll();
    // Fields after the command name start with the state (field 3); utime and stime are 14,
    // 15, cutime and cstime 16, 17.
    const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
    double ticks = 0;
    // Without children this adds indices 11 and 12 (utime, stime); with them it goes on through 13
    // and 14 (cutime, cstime). A missing field counts as 0, because value() returns an empty array
    // for an index out of range.
    for (int i = 11; i <= (children ? 14 : 12); ++i)
        ticks += fields.value(i).toDouble();
    // The kernel reports these counters in clock ticks. At 100 ticks per second, for example, a
    // sum of 250 is 2.5 seconds.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Waits (bounded) until `pid` has reaped every child, so their CPU is in its account.
void waitForChildrenReaped(pid_t pid, int timeoutMs) {
    const QString path = QStringLiteral("/proc/%1/task/%1/children").arg(pid);
    // Polls about once a millisecond. The wait ends early when the list is empty or can't be
    // opened, as when the process has gone, and otherwise gives up silently after timeoutMs
    // rounds.
    for (int waited = 0; waited < timeoutMs; ++waited) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || f.readAll().trimmed().isEmpty())
            return;
        usleep(1000);
    }
}

// socat with its default 8 KiB buffer, or with `buffer` bytes (-b) when that is not 0.
Result throughSocat(int streams, qint64 bytesEach, int buffer, bool* available) {
    // Starts socat, opens the connections one at a time, then measures the transfer. *available is
    // set on both return paths: false when a connection doesn't arrive at the sink in time, which
    // includes socat not being installed.
    const int sinkListen = listenLoopback();
    // socat needs its port number on the command line, so a listener is opened just to obtain a
    // free port and closed again before socat binds that port.
    const int probe = listenLoopback();
    const int relayPort = portOf(probe);
    ::close(probe);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // "fork" makes socat handle each connection in its own child, so one instance serves all
        // streams. The backlog of 512 leaves room for many connections arriving close together.
        const std::string listen = "TCP-LISTEN:" + std::to_string(relayPort) +
                                   ",bind=127.0.0.1,fork,reuseaddr,backlog=512";
        const std::string to = "TCP:127.0.0.1:" + std::to_string(portOf(sinkListen));
        const std::string size = std::to_string(buffer);
        // execlp searches PATH. It returns only on failure, and then the child ends with 127 and
        // nothing listens on the relay port.
        if (buffer > 0)
            ::execlp("socat", "socat", "-b", size.c_str(), listen.c_str(), to.c_str(),
                     static_cast<char*>(nullptr));
        else
            ::execlp("socat", "socat", listen.c_str(), to.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        sources.push_back(connectLoopback(relayPort));
        // Waiting for the sink's end before opening the next stream shows that socat has accepted
        // this one and connected onwards, so connection set-up is over before the clock and the
        // CPU reading start.
        const int s = acceptWithin(sinkListen, 5000);
        if (s < 0) {
            *available = false;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return {};
        }
        sinks.push_back(s);
    }
    *available = true;
    // Taken after all streams are connected. It must include waited-for children just as the
    // second reading does, otherwise the difference would mix two accounts.
    const double cpuBefore = cpuSeconds(pid, true);
    Result r = transfer(sources, sinks, bytesEach, kIdleMs);
    // A child's CPU time reaches its parent's cutime and cstime only once the parent has waited
    // for it. Reading straight after the transfer would miss children that are still exiting, and
    // with them nearly all of the relaying work.
    waitForChildrenReaped(pid, 5000);
    r.relayCpuSeconds = cpuSeconds(pid, true) - cpuBefore;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(sinkListen);
    return r;
}

// ---- wharfkeepd as the relay, with this benchmark as its Center ----

QByteArray readFrame(int fd) {
    // Reads one whole control frame: first the fixed header, then as many bytes as its length
    // field leaves. An empty result stands for end of stream, an error or an unacceptable length,
    // and callers test for it with isEmpty().
    QByteArray head(kControlHeaderLength, '\0');
    if (::recv(fd, head.data(), kControlHeaderLength, MSG_WAITALL) != kControlHeaderLength)
        return {};
    // The length covers the header too, so a frame without a body has exactly
    // kControlHeaderLength. Checking both bounds before the subtraction keeps the body size from
    // going negative or beyond the protocol's maximum.
    const quint32 length = ControlFrameView(head).frameLength();
    if (length < quint32(kControlHeaderLength) || length > quint32(kControlMaxFrameLength))
        return {};
    QByteArray body(qsizetype(length) - kControlHeaderLength, '\0');
    if (!body.isEmpty() && ::recv(fd, body.data(), size_t(body.size()), MSG_WAITALL) != body.size())
        return {};
    return head + body;
}

// Frames of other types are read and dropped, not kept for later. Callers therefore have to ask
// for answers in the order the agent sends them; waiting for a later type first would lose the
// earlier one. An empty frame ends the loop, so a closed connection doesn't spin here.
QByteArray readFrameOfType(int fd, quint32 type) {
    for (;;) {
        QByteArray f = readFrame(fd);
        if (f.isEmpty() || ControlFrameView(f).type() == type)
            return f;
    }
}

// One send must take the whole buffer; a short count is treated as a failure, since the rest of a
// half-sent frame would be missing from the stream. MSG_NOSIGNAL turns a closed peer into an error
// return instead of SIGPIPE.
void sendAll(int fd, const QByteArray& bytes) {
    if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
        die("send control frame");
}

// One running wharfkeepd with the sockets this benchmark holds for it. The -1 defaults mark what
// hasn't been opened yet, so stopAgent() can clean up after a start that failed halfway. The
// temporary directory goes when the object does, so stopAgent() has to come first.
struct Agent {
    pid_t pid = -1;
    int control = -1;
    int relayListen = -1;
    int sinkListen = -1;
    int idleListen = -1; // a second service for the idle sessions, held by another process
    QTemporaryDir dir;
    // Session IDs count up over the agent's whole life, shared by openSessions() and
    // openSession(), so a later session doesn't reuse the ID of one that is still open.
    int nextSession = 1;
};

// Brings up an agent and completes its registration. When this returns true the agent has been
// told it is registered and sessions can be requested. On false the Agent may be partly filled in,
// and the callers pass it to stopAgent() in either case.
bool startAgent(Agent& agent, const QString& binary) {
    // All listeners exist before the agent starts, because their port numbers go into its settings
    // files and the agent may connect as soon as it runs.
    const int controlListen = listenLoopback(4);
    agent.relayListen = listenLoopback();
    agent.sinkListen = listenLoopback();
    agent.idleListen = listenLoopback();
    // Each agent gets its own copy of the binary with the settings files beside it, so two agents
    // with different ports can run at once, as besideIdleSessions() needs.
    const QString exe = agent.dir.filePath(QStringLiteral("wharfkeepd"));
    if (!QFile::copy(binary, exe))
        return false;
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile ini(agent.dir.filePath(QLatin1String(ClientSettings::kFileName)));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write("[SYSTEM]\nNODENAME=bench\nHOSTNAME=127.0.0.1\nPORT=" +
              QByteArray::number(portOf(controlListen)) + "\n");
    // Closing flushes the buffered text to disk before the agent is started, so it can't read an
    // empty or partial file.
    ini.close();
    QFile services(agent.dir.filePath(QLatin1String(CPublicServiceManager::kFileName)));
    if (!services.open(QIODevice::WriteOnly))
        return false;
    // Two services with separate listeners: "sink" for streams that carry data and "idle" for
    // sessions whose ends another process accepts. With one shared listener, that process could
    // take connections meant for a measurement.
    services.write("[SYSTEM]\nCOUNT=2\n[SERVICE0]\nSERVICENAME=sink\nPORT=" +
                   QByteArray::number(portOf(agent.sinkListen)) +
                   "\n[SERVICE1]\nSERVICENAME=idle\nPORT=" +
                   QByteArray::number(portOf(agent.idleListen)) + "\n");
    services.close();

    // Converted before the fork, so the child only opens, duplicates and executes, with no
    // allocation in between.
    const QByteArray exePath = exe.toLocal8Bit();
    agent.pid = ::fork();
    if (agent.pid == 0) {
        // The agent's standard output is discarded to keep it out of the result tables; its
        // standard error still reaches the terminal.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::execl(exePath.constData(), "wharfkeepd", static_cast<char*>(nullptr));
        _exit(127);
    }
    // This wait also catches a binary that can't be executed: the child ends with 127, no
    // connection comes, and the accept gives up after ten seconds.
    agent.control = acceptWithin(controlListen, 10000);
    ::close(controlListen);
    if (agent.control < 0 || readFrameOfType(agent.control, NodeRegister).isEmpty())
        return false;
    // The result value 1 tells the agent that its registration was accepted. It goes out only
    // after the NodeRegister frame has been read, since it is the answer to it.
    sendAll(agent.control, ControlMessageCodec::build(NodeRegisterResultMsg{1}));
    return true;
}

// Many public sessions at once, a batch of requests in flight: the Center's ends and, unless
// `setUpOnly` (the sessions then wait for PublicLocalOpen), the service's ends. The two lists
// are not paired; bulk transfers count bytes over all streams. Without `serviceEnds` the
// sessions go to the "idle" service, whose ends another process accepts and holds.
bool openSessions(Agent& agent, int count, bool setUpOnly, std::vector<int>* centerEnds,
                  std::vector<int>* serviceEnds) {
    // The presence of serviceEnds picks the service, even with setUpOnly, where the list then
    // stays empty. On failure the ends accepted so far remain in the caller's lists, for the
    // caller to close.
    const QString service = serviceEnds ? QStringLiteral("sink") : QStringLiteral("idle");
    // Bounds how many connections and answers are outstanding at once. A count of 1000 takes five
    // rounds of 200, and 450 takes 200, 200 and 50.
    constexpr int kBatch = 200;
    for (int done = 0; done < count;) {
        const int n = std::min(kBatch, count - done);
        const int first = agent.nextSession;
        agent.nextSession += n;
        QByteArray requests;
        for (int i = 0; i < n; ++i) {
            PublicSessionRequestMsg request;
            // IDs run from first to first + n - 1 within the batch. nextSession has already moved
            // past them, so the next batch starts after this range even when this one stops at
            // set-up.
            request.sessionID = first + i;
            request.nodeName = QStringLiteral("bench");
            request.serviceName = service;
            request.relayPort = portOf(agent.relayListen);
            request.reqNode = QStringLiteral("client");
            requests += ControlMessageCodec::build(request);
        }
        sendAll(agent.control, requests);
        for (int i = 0; i < n; ++i) {
            // Every relay connection of the batch is accepted before any answer is read. They may
            // arrive in a different order from the requests, which is why position i in centerEnds
            // doesn't identify session first + i.
            const int c = acceptWithin(agent.relayListen, 10000);
            if (c < 0)
                return false;
            centerEnds->push_back(c);
        }
        QByteArray opens;
        for (int i = 0; i < n; ++i) {
            const QByteArray r = readFrameOfType(agent.control, PublicRelayResult);
            if (r.isEmpty() ||
                ControlMessageCodec::parsePublicRelayResult(ControlFrameView(r)).result != 1)
                return false;
            // Answers are counted, not matched to their session: a single refusal fails the whole
            // call, so when the loop finishes all n sessions of the batch succeeded and the IDs
            // can be generated from the range.
            opens += ControlMessageCodec::build(PublicLocalOpenMsg{first + i});
        }
        done += n;
        // The prepared open messages are dropped here, which leaves the sessions of this batch
        // waiting in set-up while the next batch is requested.
        if (setUpOnly)
            continue;
        sendAll(agent.control, opens);
        // With serviceEnds null the loop doesn't run at all; the holder process accepts those
        // connections. The answers below are still awaited, so on return each session has reported
        // its local connection as open.
        for (int i = 0; serviceEnds && i < n; ++i) {
            const int s = acceptWithin(agent.sinkListen, 10000);
            if (s < 0)
                return false;
            serviceEnds->push_back(s);
        }
        for (int i = 0; i < n; ++i) {
            const QByteArray r = readFrameOfType(agent.control, PublicLocalResult);
            if (r.isEmpty() ||
                ControlMessageCodec::parsePublicLocalResult(ControlFrameView(r)).result != 1)
                return false;
        }
    }
    return true;
}

// One public session from request to relaying: the Center's end and the service's end.
bool openSession(Agent& agent, int* centerEnd, int* serviceEnd) {
    // Unlike the batch version this takes one session through all its steps before returning, so
    // the two descriptors belong to the same stream. That holds as long as no other connection is
    // pending on the relay or sink listener.
    const int id = agent.nextSession++;
    PublicSessionRequestMsg request;
    request.sessionID = id;
    request.nodeName = QStringLiteral("bench");
    request.serviceName = QStringLiteral("sink");
    request.relayPort = portOf(agent.relayListen);
    request.reqNode = QStringLiteral("client");
    sendAll(agent.control, ControlMessageCodec::build(request));
    *centerEnd = acceptWithin(agent.relayListen, 5000);
    const QByteArray relayed = readFrameOfType(agent.control, PublicRelayResult);
    if (*centerEnd < 0 ||
        ControlMessageCodec::parsePublicRelayResult(ControlFrameView(relayed)).result != 1)
        return false;
    // The local side is requested only once the relay side has reported success. Swapping the two
    // steps would also break the reading of answers, as readFrameOfType() discards whatever it
    // isn't waiting for.
    sendAll(agent.control, ControlMessageCodec::build(PublicLocalOpenMsg{id}));
    *serviceEnd = acceptWithin(agent.sinkListen, 5000);
    const QByteArray local = readFrameOfType(agent.control, PublicLocalResult);
    return *serviceEnd >= 0 &&
           ControlMessageCodec::parsePublicLocalResult(ControlFrameView(local)).result == 1;
}

void stopAgent(Agent& agent) {
    // The pid must be positive: after a failed fork it is -1, and kill(-1) would signal every
    // process this user may signal. Waiting for the agent to end also makes sure it no longer uses
    // its directory or competes with the next measurement.
    if (agent.pid > 0) {
        ::kill(agent.pid, SIGTERM);
        ::waitpid(agent.pid, nullptr, 0);
    }
    // Entries that are still -1 were not opened and are skipped. The fields aren't reset
    // afterwards, so an Agent is stopped once.
    for (int fd : {agent.control, agent.relayListen, agent.sinkListen, agent.idleListen})
        if (fd >= 0)
            ::close(fd);
}

// A child that accepts and holds the service ends of idle sessions, so that neither process
// needs more descriptors than its limit allows. Ends with SIGTERM.
pid_t startHolder(int listenFd) {
    // The parent gets the child's pid, or -1 if the fork failed. The child doesn't return from
    // this function: it stays in the loop below until it is signalled or an accept fails.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<int> held;
    for (;;) {
        const int fd = acceptWithin(listenFd, 600000);
        // Running out of descriptors or being interrupted must not end the process, since its exit
        // would close all held ends and with them the idle sessions. Other failures end it.
        if (fd < 0 && errno != EMFILE && errno != EINTR)
            _exit(0);
        if (fd >= 0)
            held.push_back(fd);
    }
}

// CPU seconds (user + system) the process has used so far.

struct Descriptors {
    // Everything open in the process: sockets, files and pipe ends together.
    int total = 0;
    // Pipe ends, not pipes: a pipe with both ends open in the process counts twice here.
    int pipes = 0;
};

// Counts the entries of /proc/<pid>/fd. If the directory can't be read, both counts are 0.
Descriptors descriptorsOf(pid_t pid) {
    Descriptors d;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return d;
    while (const dirent* e = ::readdir(listing)) {
        if (e->d_name[0] == '.')
            continue;
        // readlink doesn't terminate the string. The zeroed buffer with one byte held back does
        // that, and a longer target is merely cut, which leaves the "pipe:" prefix intact.
        char target[64] = {};
        ++d.total;
        const std::string path = dir + "/" + e->d_name;
        // A descriptor closed between the listing and this call makes readlink fail; it then
        // counts in the total but not as a pipe.
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "pipe:", 5) == 0)
            ++d.pipes;
    }
    ::closedir(listing);
    return d;
}

// One measurement in the units of the table. A default Measure, with a speed of 0, means that the
// path gave no result, and main() leaves it out of the medians.
struct Measure {
    double mibps = 0;
    bool complete = false;
    double cpuPerGiB = -1; // the relay's (the agent, or socat with its children)
};

// Converts bytes and seconds: 1 GiB in 2 seconds gives 512 MiB/s, and 0.5 CPU seconds for 2 GiB
// gives 0.25 s/GiB. Zero time or zero bytes would divide by zero, so the speed stays 0 and the CPU
// figure -1.
Measure measured(const Result& r) {
    Measure m;
    m.mibps = r.seconds > 0 ? double(r.bytes) / (1024.0 * 1024.0) / r.seconds : 0;
    m.complete = r.complete;
    if (r.relayCpuSeconds >= 0 && r.bytes > 0)
        m.cpuPerGiB = r.relayCpuSeconds / (double(r.bytes) / double(1 << 30));
    return m;
}

// Samples the agent's descriptors while a transfer runs: the most pipes and descriptors held.
class DescriptorSampler {
public:
    // The thread begins in the constructor and uses the atomics at once. That works because
    // m_thread is declared last and members are initialised in declaration order; moving it up
    // would let the thread touch members not yet initialised.
    explicit DescriptorSampler(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop.load()) {
                  const Descriptors d = descriptorsOf(pid);
                  // Only this thread writes the maxima, so the separate load and store can't lose
                  // an update. With a sample about every 20 ms, a shorter peak can go unseen.
                  m_maxPipes = std::max(m_maxPipes.load(), d.pipes);
                  m_maxTotal = std::max(m_maxTotal.load(), d.total);
                  usleep(20000);
              }
          }) {}
    ~DescriptorSampler() { stop(); }
    // Can be called more than once: the destructor calls it again after an explicit stop, and
    // joinable() is false by then. After the join the maxima no longer change, so they are read
    // after stop().
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int maxPipes() const { return m_maxPipes; }
    int maxTotal() const { return m_maxTotal; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_maxPipes{0};
    std::atomic<int> m_maxTotal{0};
    std::thread m_thread;
};

// Memory of sessions under load, split into the agent's own pages and the kernel's pipe buffers. A
// value of -1 means not measured.
struct ActiveMemory {
    double userKiBPerSession = -1;
    double pipeKiBPerSession = -1;
    int descriptors = 0;
};

// A fresh agent for every measurement, so memory and CPU history from one run can't leak into the
// next. If the start or a session fails, the default Measure is returned and the row counts as
// unavailable.
Measure throughAgent(const QString& binary, int streams, qint64 bytesEach,
                     ActiveMemory* memory = nullptr) {
    Measure m;
    Agent agent;
    std::vector<int> sources, sinks;
    if (!startAgent(agent, binary)) {
        stopAgent(agent);
        return m;
    }
    // Baselines of the connected agent without sessions, subtracted later so that only what the
    // sessions add is divided among them.
    const long rssBefore = ProcStatus::statusNumber(agent.pid, "VmRSS:");
    const int pipesBefore = descriptorsOf(agent.pid).pipes;
    if (!openSessions(agent, streams, false, &sources, &sinks)) {
        stopAgent(agent);
        return m;
    }
    std::unique_ptr<DescriptorSampler> sampler;
    if (memory)
        sampler = std::make_unique<DescriptorSampler>(agent.pid);
    // Read after the sessions are open, which keeps the cost of setting them up out of the CPU per
    // GiB. Unlike with socat, only the process's own time is counted.
    const double cpuBefore = cpuSeconds(agent.pid);
    Result r = transfer(sources, sinks, bytesEach, kIdleMs);
    r.relayCpuSeconds = cpuSeconds(agent.pid) - cpuBefore;
    m = measured(r);
    if (memory) {
        sampler->stop();
        // The peak includes the sessions' own bookkeeping; the pipes' pages are the kernel's.
        memory->userKiBPerSession =
            double(ProcStatus::statusNumber(agent.pid, "VmHWM:") - rssBefore) / double(streams);
        // Two descriptors make one pipe, and each pipe is charged the full 128 KiB, so this is an
        // upper bound. With 100 streams and 400 additional pipe descriptors: 200 pipes x 128 / 100
        // = 256 KiB per session.
        memory->pipeKiBPerSession =
            double(sampler->maxPipes() - pipesBefore) / 2.0 * 128.0 / double(streams);
        memory->descriptors = sampler->maxTotal();
    }
    stopAgent(agent);
    return m;
}

// Memory of sessions that have not relayed a byte: in set-up (waiting for PublicLocalOpen),
// then linked and idle.
struct IdleMemory {
    double setUpKiB = -1;
    double linkedKiB = -1;
    int pipes = 0;
};

// Uses one agent per state, so the linked figure starts from its own clean baseline and not from
// memory the set-up phase has already claimed. If one half fails, its value stays -1 and the other
// is still measured.
IdleMemory idleMemory(const QString& binary, int sessions) {
    IdleMemory mem;
    Agent agent;
    if (!startAgent(agent, binary)) {
        stopAgent(agent);
        return mem;
    }
    std::vector<int> centerEnds, serviceEnds;
    const long base = ProcStatus::statusNumber(agent.pid, "VmRSS:");
    if (openSessions(agent, sessions, true, &centerEnds, &serviceEnds)) {
        usleep(200000); // let the agent finish its last answers before reading its memory
        mem.setUpKiB = double(ProcStatus::statusNumber(agent.pid, "VmRSS:") - base) / sessions;
    }
    stopAgent(agent);
    for (int fd : centerEnds)
        ::close(fd);
    // The list is filled again below. Without clearing it, the final loop would close the old
    // descriptor numbers a second time, and by then they may belong to other sockets.
    centerEnds.clear();

    Agent linked;
    if (startAgent(linked, binary)) {
        const long before = ProcStatus::statusNumber(linked.pid, "VmRSS:");
        const int pipesBefore = descriptorsOf(linked.pid).pipes;
        if (openSessions(linked, sessions, false, &centerEnds, &serviceEnds)) {
            usleep(200000);
            mem.linkedKiB =
                double(ProcStatus::statusNumber(linked.pid, "VmRSS:") - before) / sessions;
            mem.pipes = descriptorsOf(linked.pid).pipes - pipesBefore;
        }
    }
    stopAgent(linked);
    for (int fd : centerEnds)
        ::close(fd);
    for (int fd : serviceEnds)
        ::close(fd);
    return mem;
}

// Takes a copy because it sorts. {100, 300} gives 200 and {1, 2, 9} gives 2; an empty list gives
// 0, which callers read as "no value".
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One stream alone against one stream beside `idle` idle relaying sessions: two agents, the
// measurements alternating between them.
struct IdleCase {
    double alone = 0;
    double beside = 0;
    int idle = 0;
    int descriptors = 0;
    bool ok = false;
};

// Keeps both agents running throughout, so the only intended difference between the two figures is
// the crowd of idle sessions on one of them.
IdleCase besideIdleSessions(const QString& binary, int idle, qint64 bytes, int rounds) {
    IdleCase c;
    Agent quiet, crowded;
    std::vector<int> idleCenter;
    pid_t holder = -1;
    // Shared by every exit after this point and usable at each stage: agents not started, the
    // holder not forked and an empty list are all skipped.
    const auto stopAll = [&] {
        stopAgent(quiet);
        stopAgent(crowded);
        if (holder > 0) {
            ::kill(holder, SIGTERM);
            ::waitpid(holder, nullptr, 0);
        }
        for (int fd : idleCenter)
            ::close(fd);
    };
    if (!startAgent(quiet, binary) || !startAgent(crowded, binary)) {
        stopAll();
        return c;
    }
    // The holder has to accept before the sessions are opened, because openSessions() leaves the
    // "idle" service's ends to it.
    holder = startHolder(crowded.idleListen);
    if (!openSessions(crowded, idle, false, &idleCenter, nullptr)) {
        stopAll();
        return c;
    }
    c.idle = idle;
    c.descriptors = descriptorsOf(crowded.pid).total;
    usleep(500000); // the agent finishes its set-up work before the first measurement
    std::vector<double> alone, beside;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            // Even rounds measure the quiet agent first, odd rounds the crowded one, so a slow
            // drift of the machine doesn't favour one side.
            Agent& a = (round + which) % 2 ? crowded : quiet;
            int centerEnd = -1, serviceEnd = -1;
            if (!openSession(a, &centerEnd, &serviceEnd))
                break;
            // Each measurement uses a new session. A transfer that didn't finish enters as 0 and
            // pulls the median down instead of disappearing from it.
            const Measure m = measured(transfer({centerEnd}, {serviceEnd}, bytes, kIdleMs));
            (&a == &crowded ? beside : alone).push_back(m.complete ? m.mibps : 0);
        }
    }
    c.alone = median(alone);
    c.beside = median(beside);
    c.ok = !alone.empty() && !beside.empty();
    stopAll();
    return c;
}

// Voluntary + involuntary context switches per second of a connected agent with nothing to do.
double idleWakeups(const QString& binary, int seconds) {
    // Takes the difference of the kernel's context-switch counters over the interval: 10 switches
    // in 5 seconds are 2.0 per second. The result is -1 when the agent couldn't be started, which
    // main() reports as a target not met.
    Agent agent;
    double rate = -1;
    if (startAgent(agent, binary)) {
        usleep(1000000); // registration and its answers settle first
        const long before = ProcStatus::statusNumber(agent.pid, "voluntary_ctxt_switches:") +
                            ProcStatus::statusNumber(agent.pid, "nonvoluntary_ctxt_switches:");
        usleep(useconds_t(seconds) * 1000000);
        const long after = ProcStatus::statusNumber(agent.pid, "voluntary_ctxt_switches:") +
                           ProcStatus::statusNumber(agent.pid, "nonvoluntary_ctxt_switches:");
        rate = double(after - before) / seconds;
    }
    stopAgent(agent);
    return rate;
}

// Reads a non-negative integer from the environment. Unset, non-numeric and negative values give
// the fallback; 0 is accepted, so callers that need at least one apply their own minimum.
int setting(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v >= 0 ? v : fallback;
}

// The ways a stream can travel. AgentBefore is the older build given as the second argument; it
// takes part only when there is one.
enum class Path { Direct, Socat, Socat64k, AgentBefore, Agent };

const char* label(Path p) {
    switch (p) {
    case Path::Direct:
        return "direct (no relay)";
    case Path::Socat:
        return "socat (default)";
    case Path::Socat64k:
        return "socat -b 65536";
    case Path::AgentBefore:
        return "wharfkeepd before";
    case Path::Agent:
        return "wharfkeepd";
    }
    return "";
}

// Maps a path to its measurement. A missing socat becomes a default Measure, the same "no result"
// that a failed agent start gives.
Measure run(Path p, int streams, qint64 bytesEach, const QString& agent, const QString& before) {
    bool socatThere = false;
    switch (p) {
    case Path::Direct:
        return measured(direct(streams, bytesEach));
    case Path::Socat:
    case Path::Socat64k: {
        const Result r =
            throughSocat(streams, bytesEach, p == Path::Socat ? 0 : 65536, &socatThere);
        return socatThere ? measured(r) : Measure{};
    }
    case Path::AgentBefore:
        return throughAgent(before, streams, bytesEach);
    case Path::Agent:
        return throughAgent(agent, streams, bytesEach);
    }
    return {};
}

// Room for the idle sessions: both this process and the agent hold two descriptors each.
int raiseDescriptorLimit(int wanted) {
    // Tries to lift the hard limit, which usually needs privileges, then raises the soft limit to
    // whatever hard limit applies. The result may be below `wanted`, and main() scales the number
    // of idle sessions to it.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = rlim_t(wanted);
    if (lim.rlim_max < need) {
        rlimit raised{need, need};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            lim = raised;
    }
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // An unlimited value doesn't fit an int, so the result is capped at 2^30.
    return int(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
}

// WK_BENCH_ONLY=throughput,memory,idle,wake runs only the named parts.
// WK_BENCH_STREAMS=1,32 measures only those stream counts (default 1,32,100).
std::vector<int> streamCounts() {
    // Entries that aren't positive numbers are ignored, which also protects the later division of
    // the total by the stream count. An unset variable yields one empty entry, hence no counts and
    // the default list.
    std::vector<int> counts;
    for (const QByteArray& n : qgetenv("WK_BENCH_STREAMS").split(','))
        if (n.toInt() > 0)
            counts.push_back(n.toInt());
    return counts.empty() ? std::vector<int>{1, 32, 100} : counts;
}

// An unset or empty variable selects everything. Names are compared exactly, so a space after a
// comma keeps the name from matching.
bool part(const char* name) {
    const QByteArray only = qgetenv("WK_BENCH_ONLY");
    return only.isEmpty() || only.split(',').contains(name);
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

} // namespace

int main(int argc, char** argv) {
    setProgramName("relaybench");
    // A peer closing early must show up as a write error, not end the benchmark. An ignored signal
    // stays ignored across exec, so the relays are started with this setting too.
    signal(SIGPIPE, SIG_IGN);
    // The file is copied by path and not looked up in PATH, so the default name refers to the
    // working directory.
    const QString agent = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("wharfkeepd");
    const QString before = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const qint64 total = qint64(setting("WK_BENCH_MIB", 1024)) << 20;
    const int rounds = std::max(1, setting("WK_BENCH_ROUNDS", 3));
    const int wantedIdle = setting("WK_BENCH_IDLE_SESSIONS", 10000);
    // The agent holds two sockets per session and inherits this process's limit.
    const int limit = raiseDescriptorLimit(2 * wantedIdle + 256);
    // Fits the crowd to the limit, with 256 descriptors set aside for everything else. If 20256
    // were wanted but only 4096 allowed, (4096 - 256) / 2 = 1920 sessions remain.
    const int idle = std::min(wantedIdle, (limit - 256) / 2);

    std::vector<Path> paths = {Path::Direct, Path::Socat, Path::Socat64k};
    if (!before.isEmpty())
        paths.push_back(Path::AgentBefore);
    paths.push_back(Path::Agent);
    // WK_BENCH_AGENT_ONLY=1: only the agent's rows (for profiling the agent alone).
    if (setting("WK_BENCH_AGENT_ONLY", 0))
        std::erase_if(paths, [](Path p) { return p != Path::Agent; });

    printf("Loopback bulk transfer, one direction (relay side -> service side), %lld MiB per "
           "measurement split over the streams; median of %d rounds, paths in rotating order.\n",
           total >> 20, rounds);
    printf("wharfkeepd: %s\n", qPrintable(agent));
    if (!before.isEmpty())
        printf("wharfkeepd before: %s\n", qPrintable(before));
    printf("\n| %-18s | %7s | %9s | %9s | %9s | %11s | %13s |\n", "path", "streams", "MiB/s med",
           "min", "max", "CPU s/GiB", "x socat -b64k");
    printf("|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------", "---------", "-----------",
           "-----------", "-----------", "-------------", "---------------");

    std::map<std::pair<int, Path>, double> medians, cpuMedians;
    for (int streams : streamCounts()) {
        if (!part("throughput"))
            break;
        // The volume is the same for every stream count, up to rounding: 1 GiB over 100 streams is
        // 10737418 bytes each, 24 bytes short in total.
        const qint64 each = total / streams;
        std::map<Path, std::vector<double>> speeds, cpu;
        std::map<Path, bool> incomplete;
        for (int round = 0; round < rounds; ++round)
            for (size_t i = 0; i < paths.size(); ++i) {
                // Each round starts one path later. With four paths, round 0 runs 0 1 2 3 and
                // round 1 runs 1 2 3 0, so no path keeps the same place in the order.
                const Path p = paths[(i + size_t(round)) % paths.size()];
                const Measure m = run(p, streams, each, agent, before);
                // A run without any throughput is left out, so the median may rest on fewer
                // rounds. A run that moved data but didn't finish is kept, and marks the row as
                // INCOMPLETE.
                if (m.mibps <= 0)
                    continue;
                speeds[p].push_back(m.mibps);
                incomplete[p] = incomplete[p] || !m.complete;
                if (m.cpuPerGiB >= 0)
                    cpu[p].push_back(m.cpuPerGiB);
            }
        // The reference for the last column. It is 0 when socat gave no results, and the column
        // then shows 0.00.
        const double socat = median(speeds[Path::Socat64k]);
        for (Path p : paths) {
            if (speeds[p].empty()) {
                printf("| %-18s | %7d | not available\n", label(p), streams);
                continue;
            }
            const auto [lo, hi] = std::minmax_element(speeds[p].begin(), speeds[p].end());
            const double med = median(speeds[p]);
            // Kept beyond this loop, keyed by stream count and path, for the target checks at the
            // end.
            medians[{streams, p}] = med;
            char cpuText[32] = "";
            if (!cpu[p].empty()) {
                cpuMedians[{streams, p}] = median(cpu[p]);
                snprintf(cpuText, sizeof cpuText, "%.3f", median(cpu[p]));
            }
            printf("| %-18s | %7d | %9.0f | %9.0f | %9.0f | %11s | %13.2f |%s\n", label(p), streams,
                   med, *lo, *hi, cpuText, socat > 0 ? med / socat : 0.0,
                   incomplete[p] ? "  INCOMPLETE" : "");
        }
        fflush(stdout);
    }

    ActiveMemory active, activeBefore;
    // Memory per session needs no full crowd, so at most 1000 sessions are used, or fewer if the
    // descriptor limit allows only that.
    const int idleMemorySessions = std::min(1000, idle);
    IdleMemory mem, memBefore;
    if (part("memory")) {
        // Run for the memory figures alone; the returned speed is discarded. It uses 100 streams
        // whatever WK_BENCH_STREAMS says.
        throughAgent(agent, 100, total / 100, &active);
        mem = idleMemory(agent, idleMemorySessions);
        if (!before.isEmpty()) {
            throughAgent(before, 100, total / 100, &activeBefore);
            memBefore = idleMemory(before, idleMemorySessions);
        }
        printf("\nMemory per session (the agent's resident set growth divided by the sessions; "
               "kernel: pipe buffers, at most the pipes held at once x 128 KiB):\n");
        printf("  %d sessions in set-up (before PublicLocalOpen): %.1f KiB", idleMemorySessions,
               mem.setUpKiB);
        if (!before.isEmpty())
            printf(" (before: %.1f KiB)", memBefore.setUpKiB);
        printf("\n  %d linked sessions that relayed nothing yet: %.1f KiB, %d pipes held",
               idleMemorySessions, mem.linkedKiB, mem.pipes);
        if (!before.isEmpty())
            printf(" (before: %.1f KiB)", memBefore.linkedKiB);
        printf("\n  100 sessions relaying at full speed: user %.1f KiB (peak), kernel %.1f KiB; "
               "%d descriptors at most: %.0f relaying sessions per 1000 descriptors\n",
               active.userKiBPerSession, active.pipeKiBPerSession, active.descriptors,
               active.descriptors > 0 ? 100.0 * 1000.0 / active.descriptors : 0.0);
        if (!before.isEmpty())
            printf("  before: user %.1f KiB (peak), kernel %.1f KiB; %d descriptors at most\n",
                   activeBefore.userKiBPerSession, activeBefore.pipeKiBPerSession,
                   activeBefore.descriptors);
        fflush(stdout);
    }

    const qint64 idleBytes = qint64(setting("WK_BENCH_IDLE_MIB", 512)) << 20;
    IdleCase crowd, crowdBefore;
    if (part("idle"))
        crowd = besideIdleSessions(agent, idle, idleBytes, rounds);
    // The comparison with the older build can be switched off with WK_BENCH_IDLE_BEFORE=0.
    // crowdBefore.ok then stays false and its output line is skipped.
    if (part("idle") && !before.isEmpty() && setting("WK_BENCH_IDLE_BEFORE", 1))
        crowdBefore = besideIdleSessions(before, idle, idleBytes, rounds);
    if (part("idle"))
        printf("\nOne stream (%lld MiB) beside %d idle relaying sessions, two agents "
               "alternating%s:\n",
               idleBytes >> 20, idle,
               idle < wantedIdle ? " (fewer than asked: the open-file limit allows no more)" : "");
    // The empty branch keeps a part that wasn't selected from being reported as a failed set-up.
    if (!part("idle"))
        ;
    else if (crowd.ok)
        printf("  wharfkeepd: alone %.0f MiB/s, beside the idle sessions %.0f MiB/s: %.2fx; "
               "%d descriptors held: %.0f sessions per 1000 descriptors\n",
               crowd.alone, crowd.beside, crowd.beside / crowd.alone, crowd.descriptors,
               double(crowd.idle) * 1000.0 / crowd.descriptors);
    else
        printf("  wharfkeepd: setup failed\n");
    if (crowdBefore.ok)
        printf("  before:     alone %.0f MiB/s, beside the idle sessions %.0f MiB/s: %.2fx\n",
               crowdBefore.alone, crowdBefore.beside, crowdBefore.beside / crowdBefore.alone);
    fflush(stdout);

    const int idleSeconds = std::max(1, setting("WK_BENCH_WAKE_SECONDS", 5));
    const double wake = part("wake") ? idleWakeups(agent, idleSeconds) : -1;
    if (part("wake")) {
        printf("\nConnected idle agent over %d s: %.1f wake-ups/s (context switches)", idleSeconds,
               wake);
        if (!before.isEmpty())
            printf("; before: %.1f/s", idleWakeups(before, idleSeconds));
        printf("\n");
    }

    // Looking up a missing key inserts 0, so a value above 0 below also means that the measurement
    // took place.
    const double cpuNow = cpuMedians[{1, Path::Agent}];
    const double cpuThen = cpuMedians[{1, Path::AgentBefore}];
    printf("\nTargets:\n");
    for (int streams : streamCounts()) {
        // Tests with count() and not by value, so stream counts without an agent result are
        // skipped and get no verdict.
        if (!medians.count({streams, Path::Agent}))
            continue;
        const double ratio =
            medians[{streams, Path::Agent}] / std::max(1.0, medians[{streams, Path::Socat64k}]);
        // A single stream has to beat socat by more than many streams do. For one stream, 2600
        // against 2000 MiB/s is a ratio of 1.30 and just meets the target.
        const double want = streams == 1 ? 1.3 : 1.1;
        printf("  %3d stream(s) >= %.1fx socat -b 65536: %.2fx  %s\n", streams, want, ratio,
               verdict(ratio >= want));
    }
    // Needs a measured older build. From 0.300 s/GiB the limit is 0.200, so 0.190 passes and is
    // shown as 37% less.
    if (cpuThen > 0)
        printf("  CPU per GiB (1 stream) down by a third: %.3f -> %.3f s/GiB (%.0f%% less)  %s\n",
               cpuThen, cpuNow, 100.0 * (1 - cpuNow / cpuThen), verdict(cpuNow <= cpuThen * 2 / 3));
    // Not a target: what the same hop costs the machine, which decides throughput once the
    // relay is not the only thing running.
    for (int streams : streamCounts()) {
        // Missing entries read as 0 here as well, and the line is printed only when both sides
        // were measured.
        const double mine = cpuMedians[{streams, Path::Agent}];
        const double socat = cpuMedians[{streams, Path::Socat64k}];
        if (mine > 0 && socat > 0)
            printf("  (for reference) CPU per GiB, %3d stream(s), against socat -b 65536: %.3f vs "
                   "%.3f s/GiB (%.0f%% less)\n",
                   streams, mine, socat, 100.0 * (1 - mine / socat));
    }
    if (crowd.ok)
        printf("  beside %d idle sessions >= 0.9x alone: %.2fx  %s\n", crowd.idle,
               crowd.beside / crowd.alone, verdict(crowd.beside >= 0.9 * crowd.alone));
    if (part("memory")) {
        const double live = active.userKiBPerSession + active.pipeKiBPerSession;
        printf("  memory per live session <= 516 KiB (user + pipes): %.1f KiB  %s\n", live,
               verdict(live <= 516));
        printf("  session in set-up < 16 KiB: %.1f KiB  %s\n", mem.setUpKiB,
               verdict(mem.setUpKiB < 16));
    }
    // A rate of -1 comes from an agent that didn't start; the lower bound keeps it from passing as
    // a very quiet one.
    if (part("wake"))
        printf("  idle agent <= 1 wake-up/s: %.1f/s  %s\n", wake, verdict(wake >= 0 && wake <= 1));
    // The verdicts are for the reader: the exit status stays 0 when a target isn't met.
    return 0;
}
