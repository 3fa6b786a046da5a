// A real program of ours (wharfkeepd by default, or wharfcenter) for end-to-end tests: copied
// into a temporary directory beside its settings files (so that directory is its program
// directory), started, and stopped with SIGTERM. Owns the directory and the process.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

class DaemonProcess {
public:
    explicit DaemonProcess(const QString& program = QStringLiteral("wharfkeepd"));
    ~DaemonProcess();

    // Writes `fileName` (e.g. "SkerlinClient.ini") in the program directory.
    void writeFile(const QString& fileName, const QByteArray& content);
    QByteArray readFile(const QString& fileName) const;
    // SkerlinClient.ini pointing at 127.0.0.1:centerPort under `nodeName`.
    void writeClientIni(quint16 centerPort, const QString& nodeName = QStringLiteral("node-E"));

    // Sets (or with an empty value removes) an environment variable for the next start().
    void setEnvironmentVariable(const QString& name, const QString& value);
    // Starts the next process with at most `descriptors` open files (soft and hard limit, so
    // that raising the soft limit at start gains nothing). 0: the test's own limits.
    void setOpenFileLimit(int descriptors) { m_openFileLimit = descriptors; }
    // Starts the next process with files limited to `bytes` (RLIMIT_FSIZE) and SIGXFSZ
    // ignored, so that writing past it fails with EFBIG (root or not). -1: no limit.
    void setFileSizeLimit(qint64 bytes) { m_fileSizeLimit = bytes; }

    // Starts the next process in a mount namespace of its own where `path` stands in for
    // /etc/hosts, so a name can resolve to several loopback addresses. Needs root (or what
    // unshare(CLONE_NEWNS) needs); ownHostsSkipReason() says why it cannot be had here.
    void setHostsFile(const QString& path) { m_hostsFile = path.toLocal8Bit(); }
    static QString ownHostsSkipReason();

    // The next start gives the process a standard output whose reader has already gone, as
    // `wharfkeepd -D119 | head -1` does once head has its line.
    void closeOutputBeforeStart() { m_closedOutput = true; }
    bool start(const QStringList& arguments = {QStringLiteral("-D119")});
    // SIGTERM, then waits for the exit; returns the exit code (-1 on crash or timeout).
    int stop(int timeoutMs = 10000);
    // Waits for the process to end by itself; returns the exit code (-1 on crash or timeout).
    int waitForExit(int timeoutMs = 10000);
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // Everything it printed on standard output / error so far.
    QByteArray output();
    QByteArray errorOutput();
    bool waitForOutput(const QByteArray& text, int timeoutMs = 10000);
    QString directory() const { return m_dir.path(); }
    qint64 processId() const { return m_process.processId(); }
    // Sends `signal` (e.g. SIGSTOP, SIGCONT, SIGKILL) to the process.
    void sendSignal(int signal);

private:
    QString m_program;
    QTemporaryDir m_dir;
    QProcess m_process;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QByteArray m_out;
    QByteArray m_err;
    int m_openFileLimit = 0;
    qint64 m_fileSizeLimit = -1;
    bool m_closedOutput = false;
    QByteArray m_hostsFile;
};
