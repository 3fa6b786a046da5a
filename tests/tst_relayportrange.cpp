// Relay port picking: every pick stays inside its range, walks it whole (configured) or in part
// (the system's), and wraps at its end.
#include "center/RelayPortRange.h"

#include <QSet>
#include <QTest>

// The range is driven only through its public calls: next(0) starts a pick, and handing the
// returned port back to next() moves on to the following one.
class TestRelayPortRange : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void picksStayInsideAndCoverTheRange_data();
    void picksStayInsideAndCoverTheRange();
    void defaultIsTheSystemRange();
};

void TestRelayPortRange::picksStayInsideAndCoverTheRange_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("one port") << 40000 << 40000;
    QTest::newRow("a few") << 40000 << 40004;
    QTest::newRow("up to the last port") << 65530 << 65535;
    QTest::newRow("a large configured range") << 20000 << 29999;
}

void TestRelayPortRange::picksStayInsideAndCoverTheRange() {
    QFETCH(int, first);
    QFETCH(int, last);
    const RelayPortRange range(first, last);
    QCOMPARE(range.triesPerPick(), last - first + 1);
    for (int pick = 0; pick < 20; ++pick) {
        QSet<int> seen;
        // 0 asks for a new starting port; after that p carries the last port back in, so the steps
        // of one pick form a single walk.
        quint16 p = 0;
        for (int i = 0; i < range.triesPerPick(); ++i) {
            p = range.next(p);
            // In the row that ends at 65535, a step past the end would turn a quint16 into 0,
            // which is below first and fails here.
            QVERIFY2(p >= first && p <= last, qPrintable(QString::number(p)));
            seen.insert(p);
        }
        QCOMPARE(int(seen.size()), last - first + 1); // each port once
    }
}

void TestRelayPortRange::defaultIsTheSystemRange() {
    int first = 0;
    int last = 0;
    RelayPortRange::systemRange(&first, &last);
    QVERIFY(first >= 1 && first <= last && last <= 65535);
    const RelayPortRange range(0, 0);
    QCOMPARE(range.firstPort(), first);
    QCOMPARE(range.lastPort(), last);
    // The system range may be walked only in part, so the number of tries is bounded, not fixed.
    QVERIFY(range.triesPerPick() >= 1 && range.triesPerPick() <= range.span());
    QSet<int> starts;
    for (int i = 0; i < 50; ++i)
        starts.insert(range.next(0));
    // Needs a system range of more than one port.
    QVERIFY(starts.size() > 1); // not predictable from one pick to the next
}

QTEST_GUILESS_MAIN(TestRelayPortRange)
#include "tst_relayportrange.moc"
