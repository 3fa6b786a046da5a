// One epoll set for every descriptor the platform layer watches, seen by Qt's event loop as a
// single descriptor: a wake-up costs the sockets that are ready, not all of them, and the
// loop's own sources (timers, posted events, the GUI) stay with Qt's dispatcher untouched.
// Owns the epoll descriptor and its notifier; does not own the descriptors it watches.
//
// Rules a client relies on:
// - Events are level-triggered and arrive on the event-loop thread through the watch's Ready
//   function.
// - Interest changes made while events are dispatched are applied once the batch is done, so
//   switching interest off and on again inside a handler costs no system call. A client must
//   therefore ignore an event kind it no longer wants.
// - A client may end its watch (and delete itself) inside Ready; events of the same batch for
//   it, or for any other watch ended meanwhile, are dropped.
// - An interest of 0 takes the descriptor out of the set, so an error or hang-up on a socket
//   nobody listens to cannot wake the loop over and over.
#pragma once

#include <cstdint>

class QSocketNotifier;

class ReadinessSet {
public:
    // Called with the client given to watch() and the EPOLL* mask the kernel reported. A plain
    // function rather than a virtual interface: a client made while descriptors have run out
    // (a lingering close, an accepted socket) must not need UBSan's type check on delivery,
    // which opens a pipe to look at the object and, finding no descriptor, calls it invalid.
    using Ready = void (*)(void* client, uint32_t events);

    // A descriptor's place in the set; lives in its client and is changed only through the
    // functions below.
    struct Watch {
        Watch() = default;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

        int fd = -1;
        void* client = nullptr;
        Ready ready = nullptr;
        uint32_t wanted = 0;
        uint32_t registered = 0;
        bool queued = false;
    };

    // Starts watching `fd` for `client` with no interest yet.
    static void watch(Watch& w, int fd, void* client, Ready ready);
    // EPOLLIN / EPOLLOUT / EPOLLPRI / EPOLLRDHUP as wanted; 0 wants nothing.
    static void setInterest(Watch& w, uint32_t events);
    // Stops watching at once (call before the descriptor is closed or handed on).
    static void unwatch(Watch& w);

    // Descriptors currently in the kernel's set (tests).
    static int registeredCount();
};
