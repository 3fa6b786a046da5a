// Relay benchmark: bulk loopback throughput of one and of many streams through wharfkeepd's
// public session path, through socat as a one-hop relay, and directly; plus the agent's peak
// resident memory per live session. Owns the processes it starts and every socket it opens.
//
// The benchmark plays the Center itself (control connection, relay port) and the published
// service (a sink). Sources and sinks run on two threads with epoll and non-blocking sockets,
// identical for every path, so only the relay in the middle differs.
#include "control/ControlFrameView.h"
#include "control/ControlMessageCodec.h"
#include "control/ControlMessageHeader.h"
#include "control/ControlMessageType.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "relaybench: %s: %s\n", what, strerror(errno));
    exit(1);
}

int listenLoopback(int backlog = 512) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0)
        die("listen");
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        if (errno != ECONNREFUSED)
            break;
        usleep(10000); // socat may still be starting; this is the benchmark, not the agent
    }
    die("connect");
}

// Waits up to timeoutMs for a connection on a listening socket.
int acceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// An epoll set watching every socket (made non-blocking) for `events`; each event carries the
// socket's index in `fds`.
int watchAll(const std::vector<int>& fds, uint32_t events) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
        setNonBlocking(fds[i]);
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    return ep;
}

// Writes `bytesEach` to every socket, then closes it.
void runSources(std::vector<int> fds, qint64 bytesEach) {
    static char chunk[256 * 1024];
    memset(chunk, 0x5a, sizeof chunk);
    const int ep = watchAll(fds, EPOLLOUT);
    std::vector<qint64> left(fds.size(), bytesEach);
    size_t open = fds.size();
    epoll_event events[256];
    while (open > 0) {
        const int n = ::epoll_wait(ep, events, 256, 10000);
        if (n <= 0)
            break;
        for (int e = 0; e < n; ++e) {
            const size_t i = events[e].data.u64;
            while (left[i] > 0) {
                const ssize_t w = ::send(
                    fds[i], chunk, size_t(std::min<qint64>(left[i], sizeof chunk)), MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                left[i] -= w;
            }
            if (left[i] == 0) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                ::close(fds[i]);
                left[i] = -1;
                --open;
            }
        }
    }
    ::close(ep);
}

// Reads every socket to its end; returns the bytes received.
qint64 runSinks(std::vector<int> fds) {
    static char buf[256 * 1024];
    const int ep = watchAll(fds, EPOLLIN);
    qint64 total = 0;
    size_t open = fds.size();
    epoll_event events[256];
    while (open > 0) {
        const int n = ::epoll_wait(ep, events, 256, 10000);
        if (n <= 0)
            break;
        for (int e = 0; e < n; ++e) {
            const size_t i = events[e].data.u64;
            for (;;) {
                const ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
                if (r > 0) {
                    total += r;
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
                ::close(fds[i]);
                --open;
                break;
            }
        }
    }
    ::close(ep);
    return total;
}

struct Result {
    qint64 bytes = 0;
    double seconds = 0;
    bool complete = false;
};

Result transfer(std::vector<int> sources, std::vector<int> sinks, qint64 bytesEach) {
    const qint64 expected = bytesEach * qint64(sources.size());
    const auto start = Clock::now();
    std::thread src(runSources, std::move(sources), bytesEach);
    Result r;
    r.bytes = runSinks(std::move(sinks));
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    src.join();
    r.complete = r.bytes == expected;
    return r;
}

// ---- the three paths ----

Result direct(int streams, qint64 bytesEach) {
    const int l = listenLoopback();
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        sources.push_back(connectLoopback(portOf(l)));
        sinks.push_back(acceptWithin(l, 5000));
    }
    ::close(l);
    return transfer(sources, sinks, bytesEach);
}

// socat with its default 8 KiB buffer, or with `buffer` bytes (-b) when that is not 0.
Result throughSocat(int streams, qint64 bytesEach, int buffer, bool* available) {
    const int sinkListen = listenLoopback();
    const int probe = listenLoopback();
    const int relayPort = portOf(probe);
    ::close(probe);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string listen = "TCP-LISTEN:" + std::to_string(relayPort) +
                                   ",bind=127.0.0.1,fork,reuseaddr,backlog=512";
        const std::string to = "TCP:127.0.0.1:" + std::to_string(portOf(sinkListen));
        const std::string size = std::to_string(buffer);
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
    const Result r = transfer(sources, sinks, bytesEach);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(sinkListen);
    return r;
}

// ---- wharfkeepd as the relay, with this benchmark as its Center ----

QByteArray readFrame(int fd) {
    QByteArray head(kControlHeaderLength, '\0');
    if (::recv(fd, head.data(), kControlHeaderLength, MSG_WAITALL) != kControlHeaderLength)
        return {};
    const quint32 length = ControlFrameView(head).frameLength();
    if (length < quint32(kControlHeaderLength) || length > quint32(kControlMaxFrameLength))
        return {};
    QByteArray body(qsizetype(length) - kControlHeaderLength, '\0');
    if (!body.isEmpty() && ::recv(fd, body.data(), size_t(body.size()), MSG_WAITALL) != body.size())
        return {};
    return head + body;
}

QByteArray readFrameOfType(int fd, quint32 type) {
    for (;;) {
        QByteArray f = readFrame(fd);
        if (f.isEmpty() || ControlFrameView(f).type() == type)
            return f;
    }
}

void sendAll(int fd, const QByteArray& bytes) {
    if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
        die("send control frame");
}

long statusKiB(pid_t pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

struct Agent {
    pid_t pid = -1;
    int control = -1;
    int relayListen = -1;
    int sinkListen = -1;
    QTemporaryDir dir;
    int nextSession = 1;
};

bool startAgent(Agent& agent, const QString& binary) {
    const int controlListen = listenLoopback(4);
    agent.relayListen = listenLoopback();
    agent.sinkListen = listenLoopback();
    const QString exe = agent.dir.filePath(QStringLiteral("wharfkeepd"));
    if (!QFile::copy(binary, exe))
        return false;
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile ini(agent.dir.filePath(QStringLiteral("SkerlinClient.ini")));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write("[SYSTEM]\nNODENAME=bench\nHOSTNAME=127.0.0.1\nPORT=" +
              QByteArray::number(portOf(controlListen)) + "\n");
    ini.close();
    QFile services(agent.dir.filePath(QStringLiteral("PublicService.ini")));
    if (!services.open(QIODevice::WriteOnly))
        return false;
    services.write("[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=sink\nPORT=" +
                   QByteArray::number(portOf(agent.sinkListen)) + "\n");
    services.close();

    const QByteArray exePath = exe.toLocal8Bit();
    agent.pid = ::fork();
    if (agent.pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::execl(exePath.constData(), "wharfkeepd", static_cast<char*>(nullptr));
        _exit(127);
    }
    agent.control = acceptWithin(controlListen, 10000);
    ::close(controlListen);
    if (agent.control < 0 || readFrameOfType(agent.control, NodeRegister).isEmpty())
        return false;
    sendAll(agent.control, ControlMessageCodec::build(NodeRegisterResultMsg{1}));
    return true;
}

// One public session from request to relaying: the Center's end and the service's end.
bool openSession(Agent& agent, int* centerEnd, int* serviceEnd) {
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
    sendAll(agent.control, ControlMessageCodec::build(PublicLocalOpenMsg{id}));
    *serviceEnd = acceptWithin(agent.sinkListen, 5000);
    const QByteArray local = readFrameOfType(agent.control, PublicLocalResult);
    return *serviceEnd >= 0 &&
           ControlMessageCodec::parsePublicLocalResult(ControlFrameView(local)).result == 1;
}

void stopAgent(Agent& agent) {
    if (agent.pid > 0) {
        ::kill(agent.pid, SIGTERM);
        ::waitpid(agent.pid, nullptr, 0);
    }
    for (int fd : {agent.control, agent.relayListen, agent.sinkListen})
        if (fd >= 0)
            ::close(fd);
}

struct AgentRun {
    Result result;
    long baselineKiB = -1;
    long peakKiB = -1;
    bool ok = false;
};

AgentRun throughAgent(const QString& binary, int streams, qint64 bytesEach) {
    AgentRun run;
    Agent agent;
    if (!startAgent(agent, binary)) {
        stopAgent(agent);
        return run;
    }
    run.baselineKiB = statusKiB(agent.pid, "VmRSS:");
    std::vector<int> sources, sinks;
    for (int i = 0; i < streams; ++i) {
        int c = -1, s = -1;
        if (!openSession(agent, &c, &s)) {
            stopAgent(agent);
            return run;
        }
        sources.push_back(c);
        sinks.push_back(s);
    }
    run.result = transfer(sources, sinks, bytesEach);
    run.peakKiB = statusKiB(agent.pid, "VmHWM:");
    run.ok = true;
    stopAgent(agent);
    return run;
}

int setting(const char* name, int fallback) {
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

void row(const char* path, int streams, const Result& r) {
    const double mib = double(r.bytes) / (1024.0 * 1024.0);
    printf("| %-22s | %7d | %9.0f | %7.2f | %9.0f |%s\n", path, streams, mib, r.seconds,
           r.seconds > 0 ? mib / r.seconds : 0.0, r.complete ? "" : "  INCOMPLETE");
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    QString binary = QStringLiteral("wharfkeepd");
    if (argc > 1)
        binary = QString::fromLocal8Bit(argv[1]);
    const qint64 single = qint64(setting("WK_BENCH_SINGLE_MIB", 2048)) << 20;
    const int many = setting("WK_BENCH_STREAMS", 100);
    const qint64 eachOfMany = qint64(setting("WK_BENCH_EACH_MIB", 24)) << 20;

    printf("Loopback bulk transfer, one direction (relay side -> service side).\n"
           "single stream: %lld MiB; %d streams: %lld MiB each\n\n",
           single >> 20, many, eachOfMany >> 20);
    printf("| %-22s | %7s | %9s | %7s | %9s |\n", "path", "streams", "MiB", "seconds", "MiB/s");
    printf("|%s|%s|%s|%s|%s|\n", "------------------------", "---------", "-----------",
           "---------", "-----------");

    AgentRun memory;
    for (int streams : {1, many}) {
        const qint64 each = streams == 1 ? single : eachOfMany;
        row("direct loopback", streams, direct(streams, each));
        for (int buffer : {0, 128 * 1024}) {
            const char* label = buffer ? "socat -b 131072" : "socat (one hop)";
            bool socatThere = false;
            const Result s = throughSocat(streams, each, buffer, &socatThere);
            if (socatThere)
                row(label, streams, s);
            else
                printf("| %-22s | %7d | socat not available\n", label, streams);
        }
        const AgentRun a = throughAgent(binary, streams, each);
        if (!a.ok) {
            printf("| %-22s | %7d | agent session setup failed\n", "wharfkeepd", streams);
            continue;
        }
        row("wharfkeepd (public)", streams, a.result);
        if (streams == many)
            memory = a;
    }
    if (memory.peakKiB > 0 && memory.baselineKiB > 0)
        printf("\nwharfkeepd peak RSS: %ld KiB with %d live sessions, %ld KiB before them: "
               "%.0f KiB per live session (its legs' buffers: 2 x 128 KiB per session)\n",
               memory.peakKiB, many, memory.baselineKiB,
               double(memory.peakKiB - memory.baselineKiB) / double(many));
    return 0;
}
