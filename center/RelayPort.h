// One relay listening port of a session: accepts exactly one connection, and only from the
// address of the control connection of the node it was opened for. Anything else is closed at
// once and the port keeps waiting. Holds its listening socket from the pool until it closes:
// back to the pool once the leg was taken, closed otherwise. Does not own its listener or the
// pool.
#pragma once

#include "center/RelayPortListener.h"
#include "center/RelayPortPool.h"
#include "platform/net/ListenSocketListener.h"

class RelayPort : public ListenSocketListener {
public:
    // `index` names the leg this port is for inside its session (0 publisher, 1 requester).
    RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer,
              RelayPortPool* pool);
    ~RelayPort() override;

    // Takes a listening socket from the pool. False with *error = errno when none was free.
    bool open(int* error);
    void close();
    quint16 port() const { return m_port.number; }
    int legIndex() const { return m_index; }
    bool isOpen() const { return m_port.socket != nullptr; }

private:
    void notifyOnAcceptReady(ListenSocket* socket) override;

    RelayPortListener* m_listener;
    int m_index;
    SocketAddress m_expected;
    RelayPortPool* m_pool;
    RelayPortPool::Port m_port;
    bool m_tookLeg = false;
};
