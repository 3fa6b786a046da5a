// Real daemon process for end-to-end tests.
#include "support/DaemonProcess.h"

#include "control/ClientSettings.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs one program from a private directory and collects what it prints. The constructor copies
// the binary from WK_BIN_DIR; the settings files, environment and limits have to be in place
// before start(), which applies them to the child before exec. Afterwards output() and
// errorOutput() move what has arrived into m_out and m_err, and the waiting methods build on them.
// The object can be started again, and the collected text then goes on growing.
DaemonProcess::DaemonProcess(const QString& program) : m_program(program) {
    // A test that runs under a service manager must not hand its directory to the program.
    m_environment.remove(QStringLiteral("STATE_DIRECTORY"));
    const QString bin = qEnvironmentVariable("WK_BIN_DIR") + u'/' + program;
    // A copy that failed shows up in start(), which returns false when the program is not in the
    // directory.
    QFile::copy(bin, m_dir.filePath(program));
    QFile::setPermissions(m_dir.filePath(program),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

DaemonProcess::~DaemonProcess() {
    if (running()) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void DaemonProcess::writeFile(const QString& fileName, const QByteArray& content) {
    QFile f(m_dir.filePath(fileName));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

QByteArray DaemonProcess::readFile(const QString& fileName) const {
    QFile f(m_dir.filePath(fileName));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void DaemonProcess::writeClientIni(quint16 centerPort, const QString& nodeName) {
    writeFile(QLatin1String(ClientSettings::kFileName),
              "[SYSTEM]\nNODENAME=" + nodeName.toUtf8() +
                  "\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(centerPort) + "\n");
}

void DaemonProcess::setEnvironmentVariable(const QString& name, const QString& value) {
    if (value.isEmpty())
        m_environment.remove(name);
    else
        m_environment.insert(name, value);
}

namespace {
// In the child, before exec: a private copy of the mount table with `hosts` over /etc/hosts.
bool bindHostsFile(const char* hosts) {
    // The order matters: first a namespace of its own, then every mount in it made private, so
    // that the bind over /etc/hosts does not spread back to the host's mount table.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}
} // namespace

QString DaemonProcess::ownHostsSkipReason() {
    QTemporaryDir dir;
    const QString hosts = dir.filePath(QStringLiteral("hosts"));
    QFile f(hosts);
    if (!f.open(QIODevice::WriteOnly) || f.write("127.0.0.1 localhost\n") <= 0)
        return QStringLiteral("cannot write a hosts file");
    f.close();
    const QByteArray path = hosts.toLocal8Bit();
    // The attempt is made in a forked child, so the test process keeps its own mount table. The
    // path is converted before the fork, and _exit() leaves without running the test's exit
    // handlers or flushing its copied buffers.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(bindHostsFile(path.constData()) ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return QStringLiteral("a private /etc/hosts needs a mount namespace (run as root)");
    return QString();
}

bool DaemonProcess::start(const QStringList& arguments) {
    const QString exe = m_dir.filePath(m_program);
    if (!QFile::exists(exe))
        return false;
    m_process.setWorkingDirectory(QStringLiteral("/"));
    m_process.setProcessEnvironment(m_environment);
    const rlim_t limit = rlim_t(m_openFileLimit);
    const qint64 fileSizeLimit = m_fileSizeLimit;
    int pipeEnds[2] = {-1, -1};
    if (m_closedOutput && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return false;
    const int writeEnd = pipeEnds[1];
    const QByteArray hosts = m_hostsFile;
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed.
    // That is why the values are prepared beforehand and captured by copy. If the hosts file
    // cannot be bound, the child ends with code 125 instead of running with the wrong names.
    m_process.setChildProcessModifier([limit, fileSizeLimit, writeEnd, hosts] {
        if (!hosts.isEmpty() && !bindHostsFile(hosts.constData()))
            ::_exit(125);
        if (limit > 0) {
            const rlimit r{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        if (fileSizeLimit >= 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ignore, nullptr); // stays ignored across exec
            const rlimit r{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        // The pipe was made with O_CLOEXEC, so both original ends close at exec; the copy made by
        // dup2() does not carry that flag and stays as standard output.
        if (writeEnd >= 0)
            ::dup2(writeEnd, STDOUT_FILENO);
    });
    m_process.start(exe, arguments);
    const bool started = m_process.waitForStarted(5000);
    for (const int fd : pipeEnds) {
        if (fd >= 0)
            ::close(fd); // the read end goes with it: nobody reads the child's output
    }
    // The modifier would otherwise stay on the QProcess and keep the number of a descriptor that
    // has just been closed.
    m_process.setChildProcessModifier({});
    return started;
}

int DaemonProcess::stop(int timeoutMs) {
    // The check for a positive pid matters because kill() with pid 0 signals the caller's whole
    // process group.
    if (running() && m_process.processId() > 0)
        ::kill(pid_t(m_process.processId()), SIGTERM);
    return waitForExit(timeoutMs);
}

void DaemonProcess::sendSignal(int signal) {
    if (running() && m_process.processId() > 0)
        ::kill(pid_t(m_process.processId()), signal);
}

int DaemonProcess::waitForExit(int timeoutMs) {
    // The result is not used: waitForFinished() also returns false for a process that has already
    // ended, so running() decides.
    m_process.waitForFinished(timeoutMs);
    if (running())
        return -1;
    // Collects what was printed just before the end, so that it is in m_out and m_err for later
    // checks.
    output();
    errorOutput();
    if (m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QByteArray DaemonProcess::output() {
    m_out += m_process.readAllStandardOutput();
    return m_out;
}

QByteArray DaemonProcess::errorOutput() {
    m_err += m_process.readAllStandardError();
    return m_err;
}

// Searches everything collected so far, so text printed by an earlier run of this object matches
// at once.
bool DaemonProcess::waitForOutput(const QByteArray& text, int timeoutMs) {
    return QTest::qWaitFor([&] { return output().contains(text); }, timeoutMs);
}
