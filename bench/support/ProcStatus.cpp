// Number fields of /proc/<pid>/status for the benchmarks.
#include "bench/support/ProcStatus.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <cstring>

namespace ProcStatus {

long value(pid_t pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').first().toLong();
    return -1;
}

} // namespace ProcStatus
