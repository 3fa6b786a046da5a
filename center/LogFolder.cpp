// Log folding: a window per (kind, peer), opened by its first event and closed kIntervalMs
// later; a flood keeps its pair alive from window to window with one summary each.
#include "center/LogFolder.h"

namespace {
// The NUL keeps pairs distinct where plain joining would not: ("ab", "c") and ("a", "bc") get
// different keys. summaryOf() cuts at the first NUL, so a kind must hold none.
QByteArray keyOf(const QByteArray& kind, const QByteArray& peer) {
    return kind + '\0' + peer;
}

LogFolder::Summary summaryOf(const QByteArray& key, quint64 count) {
    const qsizetype cut = key.indexOf('\0');
    return {key.left(cut), key.mid(cut + 1), count};
}
} // namespace

bool LogFolder::roll(const QByteArray& key, Pair& pair, qint64 nowMs, std::vector<Summary>& due) {
    if (nowMs - pair.windowStart < kIntervalMs)
        return true;
    if (pair.held > 0) {
        due.push_back(summaryOf(key, pair.held));
        --m_holding;
    }
    // Read before the resets below. `written` survives a flooding window: after 5 lines written
    // the next window starts at 5, so its events are only counted. A pair that wrote 3 is dropped
    // and later gets a full burst.
    const bool flooding = pair.seenInWindow && pair.written >= kBurst;
    pair.held = 0;
    pair.seenInWindow = false;
    pair.windowStart = nowMs;
    return flooding;
}

bool LogFolder::admit(const QByteArray& kind, const QByteArray& peer, qint64 nowMs,
                      std::vector<Summary>& due) {
    QByteArray key = keyOf(kind, peer);
    auto it = m_pairs.find(key);
    if (it != m_pairs.end() && !roll(key, *it, nowMs, due)) {
        // roll() has already handed out the held count and lowered m_holding, so erasing loses
        // nothing.
        m_pairs.erase(it);
        it = m_pairs.end();
    }
    if (it == m_pairs.end()) {
        if (m_pairs.size() >= kMaxKeys) {
            key = keyOf(kind, QByteArrayLiteral("*"));
            it = m_pairs.find(key);
            if (it != m_pairs.end() && !roll(key, *it, nowMs, due)) {
                m_pairs.erase(it);
                it = m_pairs.end();
            }
        }
        if (it == m_pairs.end())
            it = m_pairs.insert(key, Pair{nowMs, 0, 0, false});
    }
    Pair& pair = *it;
    pair.seenInWindow = true;
    if (pair.written < kBurst) {
        ++pair.written;
        return true;
    }
    // m_holding counts pairs, not lines, so only the step from 0 to 1 raises it.
    if (pair.held++ == 0)
        ++m_holding;
    return false;
}

std::vector<LogFolder::Summary> LogFolder::takeDue(qint64 nowMs) {
    std::vector<Summary> due;
    for (auto it = m_pairs.begin(); it != m_pairs.end();) {
        if (roll(it.key(), *it, nowMs, due))
            ++it;
        else
            it = m_pairs.erase(it);
    }
    return due;
}
