// A program a benchmark starts: in a temporary directory of its own beside the files written
// there, its standard output and error in out.log. Started with fork and exec (no shell), so
// its pid is the program's own, for CPU and memory figures; stopped with SIGTERM and reaped
// when the object goes or stop() is called. Owns the directory and the process.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <string>
#include <sys/types.h>
#include <vector>

struct BenchProgram {
    pid_t pid = -1;
    QTemporaryDir dir;
    QString log;

    BenchProgram() = default;
    BenchProgram(const BenchProgram&) = delete;
    BenchProgram& operator=(const BenchProgram&) = delete;
    ~BenchProgram() { stop(); }

    void stop();
    void write(const QString& name, const QByteArray& content);
    // Runs `binary` with `args` from the directory. With `copyAs`, the binary is copied into
    // the directory under that name first and run from there, so the directory is its program
    // directory (where an agent looks for its settings files).
    bool start(const QString& binary, const std::vector<std::string>& args,
               const QString& copyAs = QString());
    // Whether out.log holds `text`; waitFor polls for it (a benchmark's set-up, not a test).
    bool logHas(const QByteArray& text) const;
    bool waitFor(const QByteArray& text, int timeoutMs = 10000) const;
};
