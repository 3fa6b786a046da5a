// Trace output: printf-style diagnostic lines on standard output, written only in debug mode.
// Trace texts are kept verbatim, misspellings and odd spacing included, in the format strings
// at their call sites: tools that read agents' traces match them byte for byte.
// Owns nothing; the debug flag and the stderr echo flag are process-wide.
#pragma once

#include <QByteArray>
#include <QString>

class Trace {
public:
    // Debug mode ("-D119"): lines go to standard output, line-buffered. Otherwise they vanish.
    // A stream that fails a write (its reader has gone) gets no further lines.
    static void setEnabled(bool on);

    // Writes one formatted line (the format carries its own "\n", as every trace text does).
    static void write(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Like write(), and also on standard error when the echo is on (the daemon turns it on so
    // that a failed settings write is seen even without "-D119").
    static void alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void setStderrEcho(bool on);

    // UTF-8 of a text that came from outside (a peer, a file, the user), with control
    // characters escaped as \n, \r, \t or \xHH, so that it cannot forge or break trace lines.
    // Use as Trace::text(name).constData() for a %s argument.
    static QByteArray text(const QString& s);

    // Tests: every line (written or not) is also appended here while set.
    static void setCapture(QByteArray* buffer);
};
