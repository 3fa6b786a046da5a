// Folds repeated log events of one kind from one peer, so that a peer cannot turn its input
// into the Center's disk use: each (kind, peer) writes its first kBurst lines of a flood, then
// nothing but one summary per interval with the count of lines held back. A pair that stays
// quiet for a whole interval is forgotten and starts afresh. At most kMaxKeys pairs are
// tracked; beyond that, new peers share one pair per kind (peer "*"), so a flood from many
// addresses is folded too. Pure bookkeeping: the caller gives the time and writes the lines.
#pragma once

#include <QByteArray>
#include <QHash>

#include <vector>

class LogFolder {
public:
    static constexpr int kBurst = 5;
    static constexpr qint64 kIntervalMs = 10'000;
    static constexpr int kMaxKeys = 4096;

    struct Summary {
        QByteArray kind;
        QByteArray peer;
        quint64 count = 0;
    };

    // Whether the line of this event is written now; when false it is counted for a summary.
    // `due` receives the summary of this pair's previous interval if one is owed.
    bool admit(const QByteArray& kind, const QByteArray& peer, qint64 nowMs,
               std::vector<Summary>& due);
    // The summaries of the intervals that have ended by `nowMs`; forgets the quiet pairs.
    std::vector<Summary> takeDue(qint64 nowMs);
    // Whether some line is held back (a summary will be owed).
    bool holding() const { return m_holding > 0; }
    int trackedPairs() const { return int(m_pairs.size()); }

private:
    struct Pair {
        qint64 windowStart = 0;
        int written = 0;  // lines written in this pair's current flood
        quint64 held = 0; // lines held back in the current interval
        bool seenInWindow = false;
    };
    // Closes the pair's interval if it has ended; returns false if the pair is to be forgotten.
    bool roll(const QByteArray& key, Pair& pair, qint64 nowMs, std::vector<Summary>& due);

    QHash<QByteArray, Pair> m_pairs;
    int m_holding = 0; // pairs with held > 0
};
