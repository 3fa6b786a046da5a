// Fuzz target: the Center's settings file. Any bytes as wharfcenter.ini: the load either takes
// the whole file or refuses it naming a line the file has (or the one rule between two keys),
// never crashes, hangs or reads past its input; a file it takes reads the same again.
//
// Input: the file.
#include "FuzzAudit.h"
#include "center/CenterSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void check(bool condition, const char* what, const QString& detail = QString()) {
    if (!condition) {
        std::fprintf(stderr, "center settings fuzz: %s %s\n", what, qPrintable(detail));
        std::abort();
    }
}

using FuzzAudit::scratchDirectory;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!scratchDirectory().isValid() || size > 64 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = scratchDirectory().filePath(QLatin1String(CenterSettings::kFileName));
    {
        QFile f(path);
        check(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the file");
        f.write(bytes);
    }
    CenterSettings settings;
    QString error;
    if (!settings.load(path, {}, &error)) {
        if (error.startsWith(QLatin1String("PROBETIMEOUT (")))
            return 0;
        check(error.startsWith(path + u':'), "an error that names no file:", error);
        // The line number by hand: the rest of the message quotes the file, which need not be
        // valid UTF-16 for a regular expression.
        const QString rest = error.mid(path.size() + 1);
        qsizetype digits = 0;
        while (digits < rest.size() && digits < 9 && rest.at(digits).isDigit())
            ++digits;
        check(digits > 0 && rest.mid(digits).startsWith(QLatin1String(": ")),
              "an error that names no line:", error);
        // Lines end at LF, whatever the encoding: a line past the last LF's is none.
        const qint64 line = rest.left(digits).toLongLong();
        check(line >= 1 && line <= bytes.count('\n') + 1, "a line the file does not have:", error);
        return 0;
    }
    CenterSettings again;
    check(again.load(path, {}, &error), "a file taken once is refused the next time:", error);
    check(again.changedKeys(settings).isEmpty(), "the same file read twice differs");
    return 0;
}
