// Turns SIGTERM and SIGINT (and any signal added with watch()) into a call on the event-loop
// thread, so the program can end in order instead of dying inside a signal handler. Owns the
// self-pipe and its watcher.
#pragma once

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

class SignalWatcher {
public:
    // One watcher per process: installs the handlers; `onSignal` runs on the loop with the
    // signal number.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    // Delivers `sig` too (the daemon's SIGHUP); its default action is restored at destruction.
    void watch(int sig);
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Ignores SIGPIPE for the whole process, first thing in every main(): a write to a pipe or
    // socket whose reader has gone then fails with EPIPE where it happens (a trace stream
    // stops, a socket takes its error path) instead of killing the process before it has
    // saved its settings. The constructor does it too.
    static void ignoreBrokenPipe();

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<int> m_signals;
};
