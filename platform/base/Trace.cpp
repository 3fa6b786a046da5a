// Trace output: formatting, the debug switch and control-character escaping.
#include "platform/base/Trace.h"

#include <cstdarg>
#include <cstdio>

namespace {
bool g_enabled = false;
bool g_stderrEcho = false;
QByteArray* g_capture = nullptr;
// A stream whose write failed (its reader has gone: EPIPE) is not written again; the other
// stream and the program go on.
bool g_stdoutFailed = false;
bool g_stderrFailed = false;

void vwrite(FILE* out, bool& failed, const char* fmt, va_list ap) {
    if (failed)
        return;
    if (vfprintf(out, fmt, ap) < 0 || fflush(out) != 0) {
        failed = true;
        clearerr(out);
    }
}

void capture(const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_capture->append(buf);
}

// Every destination of one line; each takes its own copy of the arguments.
void emitLine(bool alert, const char* fmt, va_list ap) {
    va_list copy;
    if (g_capture) {
        va_copy(copy, ap);
        capture(fmt, copy);
        va_end(copy);
    }
    if (g_enabled) {
        va_copy(copy, ap);
        vwrite(stdout, g_stdoutFailed, fmt, copy);
        va_end(copy);
    }
    if (alert && g_stderrEcho) {
        va_copy(copy, ap);
        vwrite(stderr, g_stderrFailed, fmt, copy);
        va_end(copy);
    }
}
} // namespace

void Trace::setEnabled(bool on) {
    g_enabled = on;
    if (on)
        setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Trace::setStderrEcho(bool on) {
    g_stderrEcho = on;
}

void Trace::setCapture(QByteArray* buffer) {
    g_capture = buffer;
}

void Trace::write(const char* fmt, ...) {
    if (!g_capture && !g_enabled)
        return; // the usual case outside debug mode: nothing to format
    va_list ap;
    va_start(ap, fmt);
    emitLine(false, fmt, ap);
    va_end(ap);
}

void Trace::alert(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emitLine(true, fmt, ap);
    va_end(ap);
}

QByteArray Trace::text(const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            out.append(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else {
            char buf[5];
            snprintf(buf, sizeof buf, "\\x%02x", u);
            out.append(buf);
        }
    }
    return out;
}
