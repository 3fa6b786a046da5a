// Benchmark's child programs.
#include "bench/support/BenchProgram.h"

#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Asks the child to end with SIGTERM, then blocks in waitpid until it has gone, so no zombie is
// left behind.
void BenchProgram::stop() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // The reset makes a second stop(), such as the destructor's after an explicit one, do nothing;
    // an old pid could by then belong to another process.
    pid = -1;
}

void BenchProgram::write(const QString& name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

bool BenchProgram::start(const QString& binary, const std::vector<std::string>& args,
                         const QString& copyAs) {
    QString exe = binary;
    if (!copyAs.isEmpty()) {
        exe = dir.filePath(copyAs);
        // QFile::copy does not overwrite, so a second start with the same `copyAs` returns false
        // before any fork.
        if (!QFile::copy(binary, exe))
            return false;
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    log = dir.filePath(QStringLiteral("out.log"));
    const QByteArray exePath = exe.toLocal8Bit();
    const QByteArray logPath = log.toLocal8Bit();
    const QByteArray dirPath = dir.path().toLocal8Bit();
    std::vector<char*> argv{const_cast<char*>(exePath.constData())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
        const int out = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir(dirPath.constData()) != 0)
            _exit(126);
        ::execvp(exePath.constData(), argv.data());
        // Reached only when exec failed. _exit skips the exit handlers and buffered output that
        // the child inherited from the benchmark.
        _exit(127);
    }
    return pid > 0;
}

bool BenchProgram::logHas(const QByteArray& text) const {
    QFile f(log);
    return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
}

bool BenchProgram::waitFor(const QByteArray& text, int timeoutMs) const {
    // Counts the sleeps, not the clock: 10000 ms means up to 1000 looks, 10 ms apart.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (logHas(text))
            return true;
        usleep(10000);
    }
    return false;
}
