// The agents' own command-line options.
#include "app/CommandLine.h"

#include "app/CWharfkeepApp.h"

// Members are not reset first, and on failure the options read before the bad argument stay set.
bool CommandLine::parse(const QStringList& arguments) {
    static const QString kDirEq = QStringLiteral("--dir=");
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (arg == QLatin1String(CWharfkeepApp::kDebugSwitch)) {
            // Counted because InitInstance() writes its debug trace once per switch.
            ++m_debugSwitches;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            m_help = true;
        } else if (arg == QLatin1String("--version")) {
            m_version = true;
        } else if (arg == QLatin1String("--dir")) {
            // An empty value is refused too, since an empty dir() means not given.
            if (i + 1 >= arguments.size() || arguments.at(i + 1).isEmpty()) {
                m_error = QStringLiteral("--dir: needs a value");
                return false;
            }
            // Steps past the value, so "--dir --help" names a directory "--help"; a later --dir
            // replaces an earlier one.
            m_dir = arguments.at(++i);
        } else if (arg.startsWith(kDirEq) && arg.size() > kDirEq.size()) {
            m_dir = arg.mid(kDirEq.size());
        } else {
            m_error = arg.startsWith(QLatin1Char('-'))
                          ? QStringLiteral("%1: unknown option (see --help)").arg(arg)
                          : QStringLiteral("%1: unknown argument (see --help)").arg(arg);
            return false;
        }
    }
    return true;
}
