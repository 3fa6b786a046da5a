// One relay listening port of a session: accepts exactly one connection, and only from the
// address of the control connection of the node it was opened for. Anything else is closed at
// once and the port keeps waiting. Owns its listening socket; does not own its listener.
#pragma once

#include "center/RelayPortListener.h"
#include "platform/net/ListenSocket.h"
#include "platform/net/ListenSocketListener.h"

class RelayPort : public ListenSocketListener {
public:
    // `index` names the leg this port is for inside its session (0 publisher, 1 requester).
    RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer);
    ~RelayPort() override;

    // Listens on `address` (its port 0 = ephemeral). False with *error = errno on failure.
    bool open(const SocketAddress& address, int* error);
    void close();
    quint16 port() const { return m_port; }
    int legIndex() const { return m_index; }
    bool isOpen() const { return m_socket.isOpen(); }

private:
    void notifyOnAcceptReady(ListenSocket* socket) override;

    RelayPortListener* m_listener;
    int m_index;
    SocketAddress m_expected;
    quint16 m_port = 0;
    ListenSocket m_socket;
};
