// Operator log lines: key=value fields, escaped so that peer-supplied names cannot break them.
#include "center/CenterLog.h"

#include "center/LogFolder.h"
#include "platform/base/Trace.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <chrono>

#include <cstdio>

namespace {
QByteArray* g_capture = nullptr;
bool g_detailed = false;
LogFolder g_folder;
// Parented to the application, so it goes with the event loop it runs on.
QPointer<QTimer> g_flushTimer;

void writeSummaries(const std::vector<LogFolder::Summary>& due) {
    for (const LogFolder::Summary& s : due)
        CenterLog::event("folded", {{"kind", QString::fromLatin1(s.kind)},
                                    {"peer", QString::fromUtf8(s.peer)},
                                    {"count", QString::number(s.count)},
                                    {"seconds", QString::number(LogFolder::kIntervalMs / 1000)}});
}

// Whether a flush before the event loop waits is in place; without a loop (a test, the last
// lines of main) each line is flushed at once.
bool flushWhenIdle() {
    static QPointer<QAbstractEventDispatcher> flushing;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !QCoreApplication::instance())
        return false;
    if (flushing != dispatcher) {
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                         [] { fflush(stdout); });
        flushing = dispatcher;
    }
    return true;
}

// While any pair is tracked, once per interval: summaries go out even when the flood that
// owes them has stopped, and quiet pairs are forgotten.
void armFlush() {
    if (!g_flushTimer) {
        if (!QCoreApplication::instance())
            return;
        g_flushTimer = new QTimer(QCoreApplication::instance());
        g_flushTimer->setInterval(int(LogFolder::kIntervalMs));
        QObject::connect(g_flushTimer, &QTimer::timeout, [] {
            CenterLog::flushFolded(CenterLog::monotonicMs());
            if (g_folder.trackedPairs() == 0)
                g_flushTimer->stop();
        });
    }
    if (!g_flushTimer->isActive())
        g_flushTimer->start();
}
} // namespace

qint64 CenterLog::monotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CenterLog::forgetFolded() {
    g_folder = LogFolder();
}

void CenterLog::flushFolded(qint64 nowMs) {
    writeSummaries(g_folder.takeDue(nowMs));
}

void CenterLog::peerEvent(const QString& peer, const char* name,
                          std::initializer_list<Field> fields) {
    std::vector<LogFolder::Summary> due;
    const bool write = g_folder.admit(QByteArray(name), peer.toUtf8(), monotonicMs(), due);
    writeSummaries(due);
    if (write)
        event(name, fields);
    armFlush();
}

bool CenterLog::detailed() {
    return g_detailed;
}

void CenterLog::setDetailed(bool on) {
    g_detailed = on;
}

void CenterLog::setCapture(QByteArray* buffer) {
    g_capture = buffer;
}

QByteArray CenterLog::fieldValue(const QString& text) {
    QByteArray v = Trace::text(text);
    const bool quote = v.isEmpty() || v.contains(' ') || v.contains('"') || v.contains('=');
    if (!quote)
        return v;
    v.replace('\\', "\\\\");
    v.replace('"', "\\\"");
    return '"' + v + '"';
}

QByteArray CenterLog::formatLine(const char* name, std::initializer_list<Field> fields) {
    QByteArray line = QByteArray("event=") + name;
    for (const Field& f : fields)
        line += ' ' + QByteArray(f.first) + '=' + fieldValue(f.second);
    return line;
}

void CenterLog::event(const char* name, std::initializer_list<Field> fields) {
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() +
                            ' ' + formatLine(name, fields) + '\n';
    if (g_capture)
        g_capture->append(line);
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    if (!flushWhenIdle())
        fflush(stdout);
}
