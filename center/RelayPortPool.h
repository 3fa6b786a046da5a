// Listening sockets for relay ports, kept open from one session to the next. Opening a relay
// port costs a socket, its options, a bind searched through the range and a listen; closing it
// costs as much again, and that was most of the Center's system calls per session. A port that
// has handed its session the expected leg comes back here still listening and serves a later
// session instead.
//
// Only ports that took their leg come back: a port whose session ended while it waited is
// closed, so a late leg of a dead session is refused by the system instead of landing in
// another session. Connections that reach an idle port belong to no session and are closed at
// once. Owns the idle sockets; a taken socket belongs to its taker until given back.
#pragma once

#include "center/RelayPortRange.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"
#include "platform/net/SocketAddress.h"

#include <functional>
#include <memory>
#include <vector>

class RelayPortPool : public ListenSocketListener {
public:
    struct Port {
        std::unique_ptr<ListenSocket> socket;
        quint16 number = 0;
    };

    // `addressFor` gives the address to bind a port number on; at most `maxIdle` sockets are
    // kept.
    RelayPortPool(const RelayPortRange& range, std::function<SocketAddress(quint16)> addressFor,
                  int maxIdle);
    ~RelayPortPool() override;
    RelayPortPool(const RelayPortPool&) = delete;
    RelayPortPool& operator=(const RelayPortPool&) = delete;

    // An idle port picked at random (so the next session's port cannot be told from the last
    // one's), or a newly opened one. No socket, and *error = errno, when none could be opened.
    Port take(int* error);
    // Back into the pool, still listening, or closed when the pool is full.
    void give(Port port);
    int idleCount() const { return int(m_idle.size()); }

private:
    void notifyOnAcceptReady(ListenSocket* socket) override;
    Port open(int* error);

    RelayPortRange m_range;
    std::function<SocketAddress(quint16)> m_addressFor;
    size_t m_maxIdle;
    std::vector<Port> m_idle;
};
