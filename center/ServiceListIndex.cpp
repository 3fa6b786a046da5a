// Service list index: full lists by their cut, lists not full apart.
#include "center/ServiceListIndex.h"

// Keeps each recorded id in one place: in m_notFull, or in m_byCut with its iterator in m_cutOf,
// which lets it be erased without a search. record() calls forget() first to keep this so.
void ServiceListIndex::record(quint64 id, bool full, const QString& cut) {
    forget(id);
    if (full)
        m_cutOf.insert(id, m_byCut.emplace(cut, id));
    else
        m_notFull.insert(id);
}

void ServiceListIndex::forget(quint64 id) {
    if (m_notFull.remove(id))
        return;
    const auto it = m_cutOf.constFind(id);
    if (it == m_cutOf.cend())
        return;
    m_byCut.erase(it.value());
    m_cutOf.erase(it);
}

QList<quint64> ServiceListIndex::takeAffected(const QString& name,
                                              const std::function<bool(quint64)>& concerned) {
    QList<quint64> affected;
    for (auto it = m_notFull.begin(); it != m_notFull.end();) {
        if (concerned(*it)) {
            affected.append(*it);
            it = m_notFull.erase(it);
        } else
            ++it;
    }
    // Starts at the first cut not before name: with cuts a, c and e and name c, only c and e are
    // tested.
    for (auto it = m_byCut.lower_bound(name); it != m_byCut.end();) {
        if (concerned(it->second)) {
            affected.append(it->second);
            m_cutOf.remove(it->second);
            it = m_byCut.erase(it);
        } else
            ++it;
    }
    return affected;
}
