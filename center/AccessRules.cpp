// ACCESS rules: a lookup by requester, then by publisher, each with its wildcard.
#include "center/AccessRules.h"

#include <QRegularExpression>

bool AccessRules::load(const QList<QPair<QString, QString>>& entries, QString* error) {
    m_rules.clear();
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (const auto& entry : entries) {
        const QString requester = entry.first.trimmed();
        if (requester.size() > 31) {
            *error =
                QStringLiteral("[ACCESS] %1: a node name has at most 31 characters").arg(requester);
            return false;
        }
        QSet<QString>& allowed = m_rules[requester];
        for (const QString& publisher : entry.second.split(separators, Qt::SkipEmptyParts))
            allowed.insert(publisher);
    }
    return true;
}

bool AccessRules::allows(const QString& requester, const QString& publisher) const {
    if (m_rules.isEmpty())
        return true;
    for (const QString& key : {requester, QStringLiteral("*")}) {
        const auto it = m_rules.constFind(key);
        if (it != m_rules.constEnd() &&
            (it->contains(publisher) || it->contains(QStringLiteral("*"))))
            return true;
    }
    return false;
}
