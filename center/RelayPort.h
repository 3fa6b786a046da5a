// One relay listening port of a session: accepts exactly one connection, and only from the
// address of the control connection of the node it was opened for. Anything else is closed at
// once and the port keeps waiting. Holds its listening socket from the pool until it closes:
// back to the pool once the leg was taken, closed otherwise. Owns the legs whose TLS handshake
// runs; does not own its listener or the pool.
//
// For a node that speaks TLS (requireTls) a connection from the right address is a leg only
// once its TLS handshake has shown that node's certificate: until then the port keeps
// listening, up to kMaxHandshakes handshakes run side by side, and one that fails or shows
// another certificate is closed and reported as refused, so a stranger sharing the node's
// address can neither take the leg nor keep the real one out.
#pragma once

#include "center/RelayPortListener.h"
#include "center/RelayPortPool.h"
#include "platform/net/ListenSocketListener.h"
#include "relay/CTcpSockStreamParent.h"

#include <QString>

#include <memory>
#include <vector>

class CenterTls;
class CTcpSockStream;

class RelayPort : public ListenSocketListener, public CTcpSockStreamParent {
public:
    // `index` names the leg this port is for inside its session (0 publisher, 1 requester).
    RelayPort(RelayPortListener* listener, int index, const SocketAddress& expectedPeer,
              RelayPortPool* pool);
    ~RelayPort() override;

    // Takes a listening socket from the pool. False with *error = errno when none was free.
    bool open(int* error);
    // Legs must speak TLS with a certificate whose common name is `nodeName`.
    void requireTls(CenterTls* tls, const QString& nodeName);
    static constexpr int kMaxHandshakes = 8;
    void close();
    quint16 port() const { return m_port.number; }
    int legIndex() const { return m_index; }
    bool isOpen() const { return m_port.socket != nullptr; }

private:
    void notifyOnAcceptReady(ListenSocket* socket) override;
    // The legs' handshakes (CTcpSockStreamParent); `index` tells them apart.
    void notifyOnAccept(int, QString) override {}
    void notifyOnConnect(int index, QString kind) override;
    void notifyOnClose(int index, QString kind) override;
    void notifyOnError(int index, QString kind, int error) override;
    void startHandshake(std::unique_ptr<CTcpSockStream> leg, const SocketAddress& from);
    void refuseHandshake(int index, const QString& reason);
    // A leg whose handshake runs, and where it came from (its socket forgets that when a
    // failed handshake closes it).
    struct Handshake {
        std::unique_ptr<CTcpSockStream> leg;
        SocketAddress from;
    };
    Handshake takeHandshake(int index);

    RelayPortListener* m_listener;
    int m_index;
    SocketAddress m_expected;
    RelayPortPool* m_pool;
    RelayPortPool::Port m_port;
    bool m_tookLeg = false;
    CenterTls* m_tls = nullptr;
    QString m_nodeName;
    std::vector<Handshake> m_handshakes;
    // Refused legs, closed; freed at the next accept or with the port, never inside their own
    // notification.
    std::vector<std::unique_ptr<CTcpSockStream>> m_finished;
    int m_nextHandshake = 0;
};
