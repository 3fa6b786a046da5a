// NODES pins: prefix matching on raw address bytes, IPv4 and IPv6 alike.
#include "center/NodePins.h"

#include "center/NameList.h"
#include "platform/base/SettingLimits.h"

// Fills `out` step by step, so it is meaningful only when true is returned. Without a slash the
// prefix is the full address length: 32 bits for four bytes, 128 for sixteen.
bool NodePins::parseNetwork(const QString& text, Network* out) {
    const qsizetype slash = text.indexOf(u'/');
    const QString host = slash < 0 ? text : text.left(slash);
    const SocketAddress a = SocketAddress::fromNumeric(host, 0).unmapped();
    if (!a.isValid())
        return false;
    out->address = a.addressBytes();
    const int bits = int(out->address.size()) * 8;
    out->prefix = bits;
    if (slash < 0)
        return true;
    bool ok = false;
    const QString prefixText = text.mid(slash + 1);
    const int prefix = prefixText.toInt(&ok);
    // toInt() accepts a leading plus, so "/+8" has to be refused separately.
    if (!ok || prefix < 0 || prefix > bits || prefixText.startsWith(u'+'))
        return false;
    out->prefix = prefix;
    return true;
}

bool NodePins::covers(const Network& network, const QByteArray& address) {
    // Without this check a /0 prefix, which compares no bytes, would match addresses of the other
    // family too.
    if (address.size() != network.address.size())
        return false;
    const int whole = network.prefix / 8;
    if (address.left(whole) != network.address.left(whole))
        return false;
    const int rest = network.prefix % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (static_cast<unsigned char>(address[whole]) & mask) ==
           (static_cast<unsigned char>(network.address[whole]) & mask);
}

bool NodePins::add(const QString& nodeName, const QString& list, QString* why) {
    const QString name = nodeName.trimmed();
    if (!SettingLimits::nameFits(name)) {
        *why = QStringLiteral("\"%1\" is longer than %2 characters, the longest node name")
                   .arg(name)
                   .arg(SettingLimits::kMaxNameUnits);
        return false;
    }
    QStringList items;
    if (!NameList::split(list, &items, why)) {
        *why += QStringLiteral(" (a node listed here registers only from an address listed "
                               "with it)");
        return false;
    }
    // Gathered apart from m_pins, so a bad item leaves the node's existing pins unchanged.
    QList<Network> networks;
    for (const QString& item : items) {
        Network n;
        if (!parseNetwork(item, &n)) {
            *why = QStringLiteral("\"%1\" is not an address or network "
                                  "(e.g. 192.0.2.7, 10.1.0.0/16, fd00::/8)")
                       .arg(item);
            return false;
        }
        networks.append(n);
    }
    // A name given again adds to its networks instead of replacing them.
    m_pins[name] += networks;
    return true;
}

bool NodePins::allows(const QString& nodeName, const SocketAddress& peer) const {
    const auto it = m_pins.constFind(nodeName);
    // A node without pins may register from any address; pins restrict only the names they list.
    if (it == m_pins.constEnd())
        return true;
    const QByteArray address = peer.unmapped().addressBytes();
    for (const Network& n : *it)
        if (covers(n, address))
            return true;
    return false;
}
