// Help and version answer.
#include "platform/base/InfoOption.h"

#include <QByteArray>

#include <cstdio>

// Compares whole arguments from left to right and stops at the first match, so "--version -h"
// prints only the version; argv[0] is skipped.
bool InfoOption::answer(int argc, char** argv, const char* program, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            fputs(usage, stdout);
            return true;
        }
        if (arg == "--version") {
            printf("%s %s\n", program, WK_VERSION_TEXT);
            return true;
        }
    }
    return false;
}
