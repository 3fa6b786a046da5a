// ACCESS rules: a lookup by requester, then by publisher, each with its wildcard.
#include "center/AccessRules.h"

#include "center/NameList.h"
#include "platform/base/SettingLimits.h"

bool AccessRules::add(const QString& requester, const QString& list, QString* why) {
    const QString name = requester.trimmed();
    QStringList publishers;
    if (!NameList::split(list, &publishers, why))
        return false;
    // The requester is checked in the same loop as the publishers, and before m_rules is touched,
    // so a refusal leaves no half-added rule.
    for (const QString& n : publishers + QStringList{name}) {
        if (!SettingLimits::nameFits(n)) {
            *why = QStringLiteral("\"%1\" is longer than %2 characters, the longest node name")
                       .arg(n)
                       .arg(SettingLimits::kMaxNameUnits);
            return false;
        }
    }
    // A requester named on several lines gets one set with the publishers of all of them.
    QSet<QString>& allowed = m_rules[name];
    for (const QString& publisher : publishers)
        allowed.insert(publisher);
    return true;
}

bool AccessRules::allows(const QString& requester, const QString& publisher) const {
    if (m_rules.isEmpty())
        return true;
    // Both rules count, and a rule of its own does not narrow the wildcard: with "*" allowing A
    // and n1 allowing B, n1 reaches A and B, other nodes only A.
    for (const QString& key : {requester, QStringLiteral("*")}) {
        const auto it = m_rules.constFind(key);
        if (it != m_rules.constEnd() &&
            (it->contains(publisher) || it->contains(QStringLiteral("*"))))
            return true;
    }
    return false;
}
