// Which source addresses a node name may register from: the "NODES" section of
// "wharfcenter.ini". Owns its networks (plain values).
//
// Each key is a node name; its value lists, separated by commas or blanks, addresses
// ("192.0.2.7", "::1") or networks ("10.1.0.0/16", "fd00::/8"). A listed name registers only
// from a matching address; names not listed register from anywhere. IPv4 peers seen as
// ::ffff:a.b.c.d match IPv4 entries.
#pragma once

#include "platform/net/SocketAddress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

class NodePins {
public:
    bool load(const QList<QPair<QString, QString>>& entries, QString* error);

    bool pinned(const QString& nodeName) const { return m_pins.contains(nodeName); }
    bool allows(const QString& nodeName, const SocketAddress& peer) const;

private:
    struct Network {
        QByteArray address; // 4 or 16 bytes
        int prefix = 0;
    };
    static bool parseNetwork(const QString& text, Network* out);
    static bool covers(const Network& network, const QByteArray& address);

    QHash<QString, QList<Network>> m_pins;
};
