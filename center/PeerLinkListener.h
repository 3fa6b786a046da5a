// What a link to another Center reports to its owner.
#pragma once

#include <QString>

class PeerLink;
class QJsonObject;

class PeerLinkListener {
public:
    virtual ~PeerLinkListener() = default;
    // The other Center proved its name (certificate and greeting agree); messages may flow.
    virtual void notifyOnPeerReady(PeerLink* link) = 0;
    // One message from a ready link.
    virtual void notifyOnPeerMessage(PeerLink* link, const QJsonObject& message) = 0;
    // The link ended (or never became ready); told once. The owner deletes it later, never
    // inside this call.
    virtual void notifyOnPeerLost(PeerLink* link, const QString& reason) = 0;
};
