// Listener whose accept queue is full, for connects that never complete.
#include "support/SilentListener.h"

#include <QHostAddress>

SilentListener::SilentListener(const SocketAddress& address) {
    if (!m_listener.Open(address.family()) || !m_listener.Bind(address) || !m_listener.Listen(0))
        return;
    const SocketAddress at = m_listener.localAddress();
    m_filler.connectToHost(QHostAddress(at.host()), at.port());
    m_silent = m_filler.waitForConnected(5000);
}
