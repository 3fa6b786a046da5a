// Number fields of /proc/<pid>/status, CPU time and descriptors for the benchmarks.
#include "bench/support/ProcStatus.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstring>
#include <unistd.h>

namespace ProcStatus {

// `field` must carry its colon: for "VmRSS:" and the line "VmRSS:   1234 kB", what is left after
// the name is trimmed to "1234 kB" and its first word gives 1234. The first line that starts with
// `field` wins.
long statusNumber(pid_t pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

double cpuSeconds(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray all = f.readAll();
    // After the command name (which may hold spaces) come the state (field 3) and onwards;
    // utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = all.mid(all.lastIndexOf(')') + 2).split(' ');
    // Index 0 here is field 3, so utime (14) is index 11 and stime (15) index 12, which takes at
    // least 13 entries.
    if (fields.size() < 13)
        return -1;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

long long cpuNanos(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    long long total = 0;
    bool any = false;
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid + QStringLiteral("/schedstat")));
        // A thread can end between the listing and this open; it is skipped and its time is
        // missing from the sum.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        total += f.readAll().split(' ').first().toLongLong();
        any = true;
    }
    // `any` tells a process that has used no time yet from one whose counters could not be read.
    return any ? total : -1;
}

void resetPeak(pid_t pid) {
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

int openFiles(pid_t pid) {
    // Descriptors of sockets and pipes are links to no real path; QDir lists such entries only
    // with QDir::System.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

} // namespace ProcStatus
