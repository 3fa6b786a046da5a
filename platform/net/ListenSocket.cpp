// Listening socket: the open / options / bind / listen sequence and the accept announcement.
#include "platform/net/ListenSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Builds a listening socket from AsyncSocket's primitives. open() runs its steps in order, and the
// first to fail goes through failAt(), which records the step and closes the socket. OnAccept()
// passes readiness to the listener, which takes the connection with accept().
ListenSocket::ListenSocket(ListenSocketListener* listener) : m_listener(listener) {}

ListenSocket::~ListenSocket() = default;

bool ListenSocket::failAt(Step step) {
    m_failedStep = step;
    Close(); // lastError() keeps the step's error
    return false;
}

bool ListenSocket::open(const SocketAddress& address, int backlog) {
    m_failedStep = Step::None;
    if (!Open(address.family()))
        return failAt(Step::Open);
    // Sixteen address bytes mean IPv6; IPV6_V6ONLY does not apply to an IPv4 socket.
    const bool v6 = address.addressBytes().size() == 16;
    if ((v6 && !SetV6Only(false)) || !SetReuseAddress() || !applyStoredKeepAlive())
        return failAt(Step::Options);
    if (!Bind(address))
        return failAt(Step::Bind);
    if (!Listen(backlog))
        return failAt(Step::Listen);
    return true;
}

bool ListenSocket::setDeferAccept(int seconds) {
    return ::setsockopt(descriptor(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

bool ListenSocket::accept(AsyncSocket& into) {
    return Accept(into);
}

void ListenSocket::close() {
    Close();
}

void ListenSocket::OnAccept(int errorCode) {
    // Touch no member after this call.
    if (errorCode == 0 && m_listener)
        m_listener->notifyOnAcceptReady(this); // may delete this
}
