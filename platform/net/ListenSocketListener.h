// What a listening socket reports to its owner.
#pragma once

class ListenSocket;

class ListenSocketListener {
public:
    virtual ~ListenSocketListener() = default;
    // A connection waits to be taken with socket->accept(). Announced once per accept(), so an
    // owner that leaves it waiting is not told again. The owner may close or delete the socket
    // here.
    virtual void notifyOnAcceptReady(ListenSocket* socket) = 0;
};
