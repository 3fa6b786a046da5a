// The shutdown switch.
#include "platform/base/AppLifetime.h"

namespace {
// One flag for the whole process: beginShutdown() raises it and only reset() lowers it again.
bool g_shuttingDown = false;
}

void AppLifetime::beginShutdown() {
    g_shuttingDown = true;
}
bool AppLifetime::shuttingDown() {
    return g_shuttingDown;
}
void AppLifetime::reset() {
    g_shuttingDown = false;
}
