// Which nodes may reach which nodes' services: the "ACCESS" section of "wharfcenter.ini".
// Owns its rules (plain values).
//
// Each key names a requesting node (or "*" for every node); its value lists, separated by
// commas or blanks, the publishing nodes whose services it may reach ("*" for all). Without any
// rule every node may reach every other node's services; with rules, only what a rule allows.
// Node names compare exactly (case-sensitive), as on the wire.
#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

class AccessRules {
public:
    bool load(const QList<QPair<QString, QString>>& entries, QString* error);

    bool restricted() const { return !m_rules.isEmpty(); }
    bool allows(const QString& requester, const QString& publisher) const;

private:
    QHash<QString, QSet<QString>> m_rules; // requester (or "*") -> publishers (or "*")
};
