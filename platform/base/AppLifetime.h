// The process-wide "shutdown has begun" switch that every singleton's create() honours.
// Owns nothing.
#pragma once

class AppLifetime {
public:
    // After this, no singleton is made any more (see Singleton::create), so code that runs
    // during teardown cannot resurrect a manager that was just destroyed.
    static void beginShutdown();
    static bool shuttingDown();
    // For tests that build and tear down the singletons more than once in one process.
    static void reset();
};
