// Which nodes may reach which nodes' services: the "ACCESS" section of "wharfcenter.ini".
// Owns its rules (plain values).
//
// Each key names a requesting node (or "*" for every node); its value lists, separated by
// commas, the publishing nodes whose services it may reach ("*" for all). Without any
// rule every node may reach every other node's services; with rules, only what a rule allows.
// Node names compare exactly (case-sensitive), as on the wire.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

class AccessRules {
public:
    // Adds the rule of one line: `requester` may reach the publishers listed in `list`. False
    // with *why set (without where) on a name over the name limit or a list that NameList
    // refuses; the rules are then unchanged.
    bool add(const QString& requester, const QString& list, QString* why);
    void clear() { m_rules.clear(); }

    bool operator==(const AccessRules&) const = default;

    bool restricted() const { return !m_rules.isEmpty(); }
    bool allows(const QString& requester, const QString& publisher) const;

private:
    QHash<QString, QSet<QString>> m_rules; // requester (or "*") -> publishers (or "*")
};
