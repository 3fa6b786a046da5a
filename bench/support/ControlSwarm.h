// Many control connections to one Center port on one epoll set, driven by the calling thread:
// the scripted nodes of the Center benchmark. Each connection is non-blocking, may come from
// its own loopback source address, queues what it is given until the socket takes it, and cuts
// what it receives into frames. Probes and echoes are answered here, as an agent does, so that
// a registered node stays alive however long a measurement runs. Owns every socket it opens.
#pragma once

#include "protocol/ControlFrameView.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <vector>

class ControlSwarm {
public:
    // What happened on connection `index`; any hook may send, close or reopen connections.
    struct Hooks {
        std::function<void(int index)> connected;
        std::function<void(int index, const ControlFrameView& frame)> frame;
        std::function<void(int index)> lost; // closed by the peer, reset or refused
    };

    explicit ControlSwarm(int port);
    ~ControlSwarm();
    ControlSwarm(const ControlSwarm&) = delete;
    ControlSwarm& operator=(const ControlSwarm&) = delete;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    // Starts a connection from `source` (a dotted IPv4 loopback address) and returns its index.
    // A socket the system refuses to make is reported lost on the next run.
    int open(const char* source = "127.0.0.1");
    // A new connection under the same index, after the old one ended or is ended here.
    void reopen(int index);
    void writeTo(int index, const QByteArray& bytes);
    void close(int index);
    bool isOpen(int index) const { return m_conns[size_t(index)].fd >= 0; }
    bool isConnected(int index) const { return m_conns[size_t(index)].connected; }
    int size() const { return int(m_conns.size()); }

    // Handles readiness until `done()` holds (checked after each batch of events) or
    // `timeoutMs` passes; true when done.
    bool runUntil(const std::function<bool()>& done, int timeoutMs);
    void runFor(int ms) {
        runUntil([] { return false; }, ms);
    }

private:
    struct Conn {
        int fd = -1;
        uint32_t generation = 0;
        const char* source = "127.0.0.1";
        bool connected = false;
        bool failed = false; // lost before it was ever watched; reported on the next run
        QByteArray in;
        qsizetype inAt = 0;
        QByteArray out;
        qsizetype outAt = 0;
    };
    void start(int index);
    void onReady(int index, uint32_t events);
    void flush(int index);
    bool receive(int index);
    void lose(int index);

    int m_port;
    int m_epoll;
    Hooks m_hooks;
    std::vector<Conn> m_conns;
    std::vector<int> m_failed;
};
