// Settings benchmark: how long the agent's managers take to load "ConnectService.ini" and
// "PublicService.ini" files just under the 4 MiB size limit at start, and to save them at stop;
// beside it, what the same reads would cost one key at a time. Owns its temporary program
// directory.
#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "platform/settings/NumberedSections.h"
#include "platform/settings/ProfileFile.h"
#include "platform/settings/ProgramDirectory.h"
#include "publicservice/CPublicServiceManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Windows writes these files as UTF-16LE with a BOM and CRLF line ends.
QByteArray utf16le(const QString& text) {
    QByteArray out("\xFF\xFE");
    out.reserve(2 + text.size() * 2);
    for (const QChar ch : text) {
        out.append(static_cast<char>(ch.unicode() & 0xff));
        out.append(static_cast<char>(ch.unicode() >> 8));
    }
    return out;
}

int writeLargeFile(const QString& path, bool withNodeNames) {
    const qsizetype limit = ProfileFile::maxFileSize - 4096;
    QString body;
    int entries = 0;
    while (true) {
        QString section = QStringLiteral("[SERVICE%1]\r\n").arg(entries);
        if (withNodeNames)
            section += QStringLiteral("NODENAME=node%1\r\n").arg(entries % 1000);
        section +=
            QStringLiteral("SERVICENAME=service%1\r\nPORT=%2\r\n").arg(entries).arg(1000 + entries);
        if (2 * (body.size() + section.size()) + 64 > limit || 1000 + entries >= 65535)
            break;
        body += section;
        ++entries;
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    f.write(utf16le(QStringLiteral("[SYSTEM]\r\nCOUNT=%1\r\n").arg(entries) + body));
    return entries;
}

// The reads of the first `sample` entries one key at a time, scaled to all entries.
double perKeySeconds(const QString& path, int entries, int keys) {
    const int sample = 5;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < sample; ++i) {
        const QString section = NumberedSections::section(i);
        ProfileFile::readString(path, section, QStringLiteral("SERVICENAME"), QString());
        ProfileFile::readInt(path, section, QStringLiteral("PORT"), 0);
        if (keys == 3)
            ProfileFile::readString(path, section, QStringLiteral("NODENAME"), QString());
    }
    return timer.nsecsElapsed() / 1e9 / sample * entries;
}

struct Row {
    const char* file;
    qint64 bytes = 0;
    int entries = 0;
    int loaded = 0;
    double loadMs = 0;
    double stopMs = 0;
    double changedStopMs = 0;
    double perKeyS = 0;
};

// Start and stop as they are, then start, remove the first entry (every later entry moves up
// one section, so every value of the file changes) and stop.
template <typename Manager, typename Count, typename RemoveFirst>
Row measure(ControlChannel& control, const char* file, bool withNodeNames, Count countOf,
            RemoveFirst removeFirst) {
    Row row;
    row.file = file;
    const QString path = ProgramDirectory::filePath(QLatin1String(file));
    row.entries = writeLargeFile(path, withNodeNames);
    row.bytes = QFile(path).size();
    QElapsedTimer timer;
    timer.start();
    Manager* manager = Manager::create(control);
    row.loadMs = timer.nsecsElapsed() / 1e6;
    row.loaded = countOf(manager);
    timer.restart();
    bool saved = Manager::destroyInstance();
    row.stopMs = timer.nsecsElapsed() / 1e6;
    manager = Manager::create(control);
    timer.restart();
    removeFirst(manager);
    saved = Manager::destroyInstance() && saved;
    row.changedStopMs = timer.nsecsElapsed() / 1e6;
    if (!saved || countOf(Manager::create(control)) != row.loaded - 1)
        row.loaded = -1;
    Manager::destroyInstance();
    row.perKeyS = perKeySeconds(path, row.entries, withNodeNames ? 3 : 2);
    return row;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    ProgramDirectory::set(dir.path());
    // No Center: the managers' channel is a control connection that stays down.
    CControlConManager control;
    const Row rows[] = {
        measure<CConnectServiceManager>(
            control, CConnectServiceManager::kFileName, true,
            [](CConnectServiceManager* m) { return int(m->services().size()); },
            [](CConnectServiceManager* m) {
                const ConnectServiceInfo first = m->services().value(0);
                m->disableService(first.nodeName, first.serviceName);
            }),
        measure<CPublicServiceManager>(
            control, CPublicServiceManager::kFileName, false,
            [](CPublicServiceManager* m) { return m->getServiceCount(); },
            [](CPublicServiceManager* m) { m->deleteService(0); }),
    };
    printf("Settings files just under the 4 MiB limit (UTF-16LE, CRLF), read at start and "
           "saved at stop\n");
    printf("%-20s %10s %8s %8s %10s %10s %14s %18s\n", "file", "bytes", "entries", "loaded",
           "start ms", "stop ms", "changed stop ms", "one key at a time");
    for (const Row& r : rows)
        printf("%-20s %10lld %8d %8d %10.1f %10.1f %14.1f %16.1f s\n", r.file,
               static_cast<long long>(r.bytes), r.entries, r.loaded, r.loadMs, r.stopMs,
               r.changedStopMs, r.perKeyS);
    printf("(\"stop\": nothing changed, nothing written; \"changed stop\": the first entry "
           "removed, so every later entry moves up and the whole file is rewritten, fsync "
           "included; \"one key at a time\": the start-up read cost of re-reading the file for "
           "every key, estimated from 5 entries)\n");
    return 0;
}
