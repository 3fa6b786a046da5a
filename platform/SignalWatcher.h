// Turns SIGTERM and SIGINT into a call on the event-loop thread, so the program can end in
// order instead of dying inside a signal handler. Owns the self-pipe and its watcher.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class SignalWatcher {
public:
    // One watcher per process: installs the handlers; `onSignal` runs on the loop with the
    // signal number.
    explicit SignalWatcher(std::function<void(int)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    std::function<void(int)> m_onSignal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
