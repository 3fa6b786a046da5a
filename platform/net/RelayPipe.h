// A kernel pipe that carries one direction of a relayed stream from socket to socket with
// splice(2), so the bytes never pass through user space. Owns its two descriptors.
//
// Pipes are lent, not kept: a direction takes one from a small pool when it has bytes to move
// and gives it back as soon as it is empty again, so an idle session holds no pipe (no kernel
// buffer, no descriptor) and the descriptors an agent can hold still go to sessions.
#pragma once

#include <memory>

class RelayPipe {
public:
    static constexpr int kCapacity = 128 * 1024;
    // Spare pipes kept for the next direction that needs one.
    static constexpr int kSpare = 32;

    ~RelayPipe();
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;

    // An empty pipe from the pool or a new one sized to kCapacity (or what the kernel allows).
    // Null when none can be made (no descriptors left, or splicing switched off); `error` then
    // holds the errno (0 when switched off).
    static std::unique_ptr<RelayPipe> acquire(int* error);
    // Back to the pool; only an empty pipe may be returned.
    static void release(std::unique_ptr<RelayPipe> pipe);

    // Splicing is on unless the environment says WK_RELAY_COPY=ring; tests switch it here.
    static bool enabled();
    static void setEnabled(bool on);
    // Pipes created so far, and closing the spare ones (tests).
    static int created();
    static void dropSpares();

    int readEnd() const { return m_fds[0]; }
    int writeEnd() const { return m_fds[1]; }
    int capacity() const { return m_capacity; }

private:
    RelayPipe() = default;

    int m_fds[2] = {-1, -1};
    int m_capacity = 0;
};
