// The process-wide "shutdown has begun" switch that every singleton's getInstance() honours.
// Owns nothing.
#pragma once

class AppLifetime {
public:
    // After this, getInstance() of every singleton returns what exists and creates nothing,
    // so code that runs during teardown cannot resurrect a manager that was just destroyed.
    static void beginShutdown();
    static bool shuttingDown();
    // For tests that build and tear down the singletons more than once in one process.
    static void reset();

    // The getInstance() rule of every singleton: the instance in `slot`, made by `make` (which
    // may reach a private constructor) when there is none yet, but never once shutdown has begun.
    template <class T, class Make>
    static T* instance(T*& slot, Make make) {
        if (!slot && !shuttingDown())
            slot = make();
        return slot;
    }
};
