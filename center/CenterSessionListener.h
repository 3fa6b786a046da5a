// What a session needs from the session broker that owns it: sending to nodes by connection id (a
// node that has gone meanwhile receives nothing), relay ports, and the report of its end.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class CenterSession;
class RelayPort;
class RelayPortListener;
class SocketAddress;

class CenterSessionListener {
public:
    virtual ~CenterSessionListener() = default;
    virtual void sendToNode(quint64 nodeId, const QByteArray& frame) = 0;
    // A listening relay port for a leg from `expectedPeer`; null (logged) when none is free.
    virtual std::unique_ptr<RelayPort> openRelayPort(RelayPortListener* owner, int index,
                                                     const SocketAddress& expectedPeer) = 0;
    // A connection to one of the session's relay ports came from another address (refused).
    virtual void notifyOnRelayRefused(CenterSession* session) = 0;
    // The set-up has ended, relaying or not (it no longer counts as pending for its requester).
    virtual void notifyOnSetupDone(CenterSession* session) = 0;
    // The session has ended; the listener forgets it and deletes it later.
    virtual void notifyOnSessionEnd(CenterSession* session) = 0;

    // Sessions that cross to another Center (the party's `center`):
    // asks the publisher's Center to run the publisher's half;
    virtual void remoteOpen(CenterSession* session) = 0;
    // tells the requester's Center where its leg goes;
    virtual void remoteOpened(CenterSession* session, quint16 port) = 0;
    // tells the requester's Center the outcome of the publisher's half (`why` when 0);
    virtual void remoteResult(CenterSession* session, qint32 result, const QString& why) = 0;
    // tells the publisher's Center that the requester's half failed.
    virtual void remoteCancel(CenterSession* session, const QString& why) = 0;
};
