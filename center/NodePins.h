// Which source addresses a node name may register from: the "NODES" section of
// "wharfcenter.ini". Owns its networks (plain values).
//
// Each key is a node name; its value lists, separated by commas, addresses
// ("192.0.2.7", "::1") or networks ("10.1.0.0/16", "fd00::/8"). A listed name registers only
// from a matching address; names not listed register from anywhere. IPv4 peers seen as
// ::ffff:a.b.c.d match IPv4 entries.
#pragma once

#include "platform/net/SocketAddress.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

class NodePins {
public:
    // Adds the addresses of one line for `nodeName`. False with *why set (without where) on a
    // name over the name limit, a list NameList refuses (an empty one too: such a name could
    // never register) or an item that is no address or network; the pins are then unchanged.
    bool add(const QString& nodeName, const QString& list, QString* why);
    void clear() { m_pins.clear(); }

    bool operator==(const NodePins&) const = default;

    bool pinned(const QString& nodeName) const { return m_pins.contains(nodeName); }
    bool allows(const QString& nodeName, const SocketAddress& peer) const;

private:
    struct Network {
        QByteArray address; // 4 or 16 bytes
        int prefix = 0;
        bool operator==(const Network&) const = default;
    };
    static bool parseNetwork(const QString& text, Network* out);
    static bool covers(const Network& network, const QByteArray& address);

    QHash<QString, QList<Network>> m_pins;
};
