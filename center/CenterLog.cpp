// Operator log lines: key=value fields, escaped so that peer-supplied names cannot break them.
#include "center/CenterLog.h"

#include "platform/base/Trace.h"

#include <QDateTime>

#include <cstdio>

namespace {
QByteArray* g_capture = nullptr;
}

void CenterLog::setCapture(QByteArray* buffer) {
    g_capture = buffer;
}

QByteArray CenterLog::value(const QString& text) {
    QByteArray v = Trace::text(text);
    const bool quote = v.isEmpty() || v.contains(' ') || v.contains('"') || v.contains('=');
    if (!quote)
        return v;
    v.replace('\\', "\\\\");
    v.replace('"', "\\\"");
    return '"' + v + '"';
}

QByteArray CenterLog::format(const char* name, std::initializer_list<Field> fields) {
    QByteArray line = QByteArray("event=") + name;
    for (const Field& f : fields)
        line += ' ' + QByteArray(f.first) + '=' + value(f.second);
    return line;
}

void CenterLog::event(const char* name, std::initializer_list<Field> fields) {
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1() +
                            ' ' + format(name, fields) + '\n';
    if (g_capture)
        g_capture->append(line);
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
}
