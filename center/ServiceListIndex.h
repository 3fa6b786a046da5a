// Which nodes' service lists a change to one node's services can alter, found without looking
// at the others. A list holds the services of the nodes it may reach in name order, cut at a
// fixed number of entries: a full list ends at some node (its cut), and a node sorting after
// that cut cannot show up in it, whatever it publishes. Only lists not full, and full lists
// cut at or after the changed name, can differ.
// Owns plain values only; knows nothing of access rules (the caller's filter decides).
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <map>

class ServiceListIndex {
public:
    // Node `id`'s list as last built: full and ending with a service of node `cut`, or not full
    // (`cut` is then ignored). Replaces what was recorded for `id`.
    void record(quint64 id, bool full, const QString& cut);
    // Forgets node `id` (it left, or its list is to be built again anyway).
    void forget(quint64 id);
    bool tracks(quint64 id) const { return m_notFull.contains(id) || m_cutOf.contains(id); }
    int size() const { return int(m_notFull.size() + m_cutOf.size()); }

    // Forgets and returns the recorded nodes whose list a change of node `name`'s services may
    // alter and for which `concerned` holds: the nodes whose list is not full and those cut at
    // `name` or after it. The others stay recorded.
    QList<quint64> takeAffected(const QString& name, const std::function<bool(quint64)>& concerned);

private:
    using ByCut = std::multimap<QString, quint64>;

    ByCut m_byCut;                           // cut -> node, for full lists
    QHash<quint64, ByCut::iterator> m_cutOf; // node -> its entry in m_byCut
    QSet<quint64> m_notFull;
};
