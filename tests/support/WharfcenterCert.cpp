// The Center's certificate command for the tests.
#include "support/WharfcenterCert.h"

#include <QProcess>
#include <QtGlobal>

// Runs the command to its end, with `cert` put before the caller's arguments. A failed start, a
// crash, a non-zero exit code or a run over 30 seconds returns false and leaves `output`
// untouched.
bool WharfcenterCert::run(const QStringList& arguments, QByteArray* output) {
    QProcess p;
    p.start(qEnvironmentVariable("WK_BIN_DIR") + QStringLiteral("/wharfcenter"),
            QStringList{QStringLiteral("cert")} + arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("wharfcenter cert %s: %s", qPrintable(arguments.join(u' ')),
                 p.readAllStandardError().constData());
        return false;
    }
    if (output)
        *output = p.readAllStandardOutput();
    return true;
}
