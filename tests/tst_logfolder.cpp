// Folding of repeated log events: what is written, what is held back and what is summarised,
// for floods that stop, go on, and come from more peers than are tracked.
#include "center/LogFolder.h"

#include <QTest>

class TestLogFolder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void floods_data();
    void floods();
    void pairsAreIndependent();
    void manyPeersShareOnePair();
};

namespace {
constexpr qint64 kI = LogFolder::kIntervalMs;

struct Run {
    int written = 0;
    quint64 summarised = 0;
    int summaries = 0;
};

void collect(Run& run, const std::vector<LogFolder::Summary>& due) {
    for (const auto& s : due) {
        run.summarised += s.count;
        ++run.summaries;
    }
}
} // namespace

// `events` events of one pair, `spacingMs` apart, then a flush well after the last: every event
// is either written or counted in exactly one summary.
void TestLogFolder::floods_data() {
    QTest::addColumn<int>("events");
    QTest::addColumn<qint64>("spacingMs");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("summaries");

    QTest::newRow("a few: all written") << LogFolder::kBurst << qint64(1) << LogFolder::kBurst << 0;
    QTest::newRow("one more than the burst")
        << LogFolder::kBurst + 1 << qint64(1) << LogFolder::kBurst << 1;
    QTest::newRow("a flood in one interval") << 100000 << qint64(0) << LogFolder::kBurst << 1;
    // 35 intervals of events: the burst once, then one summary per interval.
    QTest::newRow("a flood over many intervals") << 3500 << kI / 100 << LogFolder::kBurst << 35;
    // Quiet for longer than an interval between events: each starts afresh and is written.
    QTest::newRow("sparse events") << 50 << 2 * kI << 50 << 0;
}

void TestLogFolder::floods() {
    QFETCH(int, events);
    QFETCH(qint64, spacingMs);
    QFETCH(int, written);
    QFETCH(int, summaries);
    LogFolder folder;
    Run run;
    qint64 now = 1000;
    for (int i = 0; i < events; ++i, now += spacingMs) {
        std::vector<LogFolder::Summary> due;
        if (folder.admit("ignored", "10.0.0.1", now, due))
            ++run.written;
        collect(run, due);
    }
    collect(run, folder.takeDue(now + kI));
    collect(run, folder.takeDue(now + 3 * kI));
    QCOMPARE(run.written, written);
    QCOMPARE(run.summaries, summaries);
    QCOMPARE(run.written + run.summarised, quint64(events));
    QVERIFY(!folder.holding());
    QCOMPARE(folder.trackedPairs(), 0);
}

void TestLogFolder::pairsAreIndependent() {
    LogFolder folder;
    std::vector<LogFolder::Summary> due;
    for (int i = 0; i < 50; ++i)
        folder.admit("ignored", "10.0.0.1", 0, due);
    // Another kind from the same peer and the same kind from another peer still write.
    QVERIFY(folder.admit("refused", "10.0.0.1", 1, due));
    QVERIFY(folder.admit("ignored", "10.0.0.2", 1, due));
    const auto summaries = folder.takeDue(kI);
    QCOMPARE(summaries.size(), size_t(1));
    QCOMPARE(summaries[0].kind, QByteArray("ignored"));
    QCOMPARE(summaries[0].peer, QByteArray("10.0.0.1"));
    QCOMPARE(summaries[0].count, quint64(50 - LogFolder::kBurst));
}

// More peers than are tracked: the table stays bounded and the rest fold together.
void TestLogFolder::manyPeersShareOnePair() {
    LogFolder folder;
    std::vector<LogFolder::Summary> due;
    int written = 0;
    const int peers = LogFolder::kMaxKeys + 1000;
    for (int i = 0; i < peers; ++i)
        written += folder.admit("ignored", QByteArray::number(i), 0, due) ? 1 : 0;
    QCOMPARE(folder.trackedPairs(), LogFolder::kMaxKeys + 1);
    QCOMPARE(written, LogFolder::kMaxKeys + LogFolder::kBurst);
    const auto summaries = folder.takeDue(kI);
    QCOMPARE(summaries.size(), size_t(1));
    QCOMPARE(summaries[0].peer, QByteArray("*"));
    QCOMPARE(summaries[0].count, quint64(1000 - LogFolder::kBurst));
}

QTEST_GUILESS_MAIN(TestLogFolder)
#include "tst_logfolder.moc"
