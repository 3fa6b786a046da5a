// /proc/self/stat, /proc/self/fd and the boot time of /proc/stat.
#include "platform/base/ProcessStats.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <dirent.h>
#include <unistd.h>

namespace {
QByteArray readProcFile(const char* path) {
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    // /proc files report no size: read to the end.
    return f.readAll();
}

qint64 bootTimeSeconds() {
    for (const QByteArray& line : readProcFile("/proc/stat").split('\n'))
        if (line.startsWith("btime "))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

qint64 countOpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    qint64 n = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n - 1; // the listing's own descriptor
}
} // namespace

ProcessStats::Sample ProcessStats::current() {
    Sample s;
    s.openDescriptors = countOpenDescriptors();
    const QByteArray stat = readProcFile("/proc/self/stat");
    // The command name, in parentheses, may hold blanks: the fields start after its last ')'.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return s;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Field 3 of proc(5) is fields[0]: utime 14, stime 15, starttime 22, rss 24.
    if (fields.size() < 22)
        return s;
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (ticks > 0) {
        s.cpuSeconds = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(ticks);
        const qint64 boot = bootTimeSeconds();
        if (boot >= 0)
            s.startTimeSeconds = double(boot) + double(fields[19].toLongLong()) / double(ticks);
    }
    if (page > 0)
        s.residentBytes = fields[21].toLongLong() * page;
    return s;
}
