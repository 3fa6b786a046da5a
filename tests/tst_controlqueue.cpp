// Tests of ControlMessageQueue: size and count limits, ring order across the wrap, and that a
// dequeued entry never carries bytes of an earlier one.
#include "platform/base/Trace.h"
#include "protocol/ControlMessageQueue.h"

#include <QTest>

#include <functional>
#include <vector>

namespace {
constexpr qsizetype kSlot = ControlMessageQueue::kMaxEntryLength;

// The trace lines `run` writes.
QByteArray tracesOf(const std::function<void()>& run) {
    QByteArray traces;
    Trace::setCapture(&traces);
    run();
    Trace::setCapture(nullptr);
    return traces;
}

// An entry whose every byte tells which entry it is, with a length that differs per entry.
QByteArray entry(int n) {
    return QByteArray(1 + n % 97, char('A' + n % 26));
}
} // namespace

class TestControlQueue : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entrySizeLimit_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<QByteArray>("trace");
        QTest::newRow("exactly one slot") << kSlot << 1 << QByteArray();
        QTest::newRow("one byte over")
            << kSlot + 1 << 0 << QByteArray("ENQENTRY DATA_SIZE_OVER:size=33025\n");
        QTest::newRow("empty") << qsizetype(0) << 1 << QByteArray();
        QTest::newRow("negative") << qsizetype(-1) << 0 << QByteArray();
    }
    void entrySizeLimit() {
        QFETCH(qsizetype, size);
        QFETCH(int, accepted);
        QFETCH(QByteArray, trace);
        ControlMessageQueue queue;
        const QByteArray data(kSlot + 1, 'x');
        int result = -1;
        QCOMPARE(tracesOf([&] { result = queue.enqueue(size, data.constData()); }), trace);
        QCOMPARE(result, accepted);
        QCOMPARE(queue.count(), accepted);
        QByteArray out;
        QCOMPARE(queue.dequeue(out), accepted);
        if (accepted)
            QCOMPARE(out, data.left(size));
    }

    void fullQueueRefusesUntilDrained() {
        ControlMessageQueue queue;
        for (int i = 0; i < ControlMessageQueue::kCapacity; ++i)
            QCOMPARE(queue.enqueue(entry(i).size(), entry(i).constData()), 1);
        QVERIFY(queue.isFull());
        QCOMPARE(tracesOf([&] { QCOMPARE(queue.enqueue(4, "late"), 0); }), QByteArray());
        QCOMPARE(queue.count(), 200);

        QByteArray out;
        QCOMPARE(queue.dequeue(out), 1);
        QCOMPARE(out, entry(0));
        QCOMPARE(queue.enqueue(4, "next"), 1);
        QCOMPARE(queue.enqueue(4, "more"), 0);
    }

    void wrapAroundKeepsArrivalOrder() {
        ControlMessageQueue queue;
        QByteArray out;
        for (int i = 0; i < 200; ++i) { // every slot used once; the indices are back at 0
            QCOMPARE(queue.enqueue(entry(i).size(), entry(i).constData()), 1);
            QCOMPARE(queue.dequeue(out), 1);
            QCOMPARE(out, entry(i));
        }
        for (int i = 0; i < 137; ++i) { // move the ring off its start ...
            QCOMPARE(queue.enqueue(1, "x"), 1);
            QCOMPARE(queue.dequeue(out), 1);
        }
        for (int i = 0; i < 200; ++i) // ... so a full load wraps from slot 199 to slot 0
            QCOMPARE(queue.enqueue(entry(i).size(), entry(i).constData()), 1);
        for (int i = 0; i < 200; ++i) {
            QCOMPARE(queue.dequeue(out), 1);
            QCOMPARE(out, entry(i));
        }
        QCOMPARE(queue.count(), 0);
    }

    void emptyDequeueLeavesOutUntouched() {
        ControlMessageQueue queue;
        QByteArray outArray("unchanged");
        QCOMPARE(queue.dequeue(outArray), 0);
        QCOMPARE(outArray, QByteArray("unchanged"));

        QCOMPARE(queue.enqueue(3, "abc"), 1);
        queue.clear();
        QCOMPARE(queue.count(), 0);
        QCOMPARE(queue.dequeue(outArray), 0);
    }

    void dequeueKeepsNothingOfAnEarlierEntry() {
        ControlMessageQueue queue;
        // A long frame passes through a slot first, then a short one lands in the same slot.
        const QByteArray longFrame(kSlot, '\xFF');
        for (int i = 0; i < ControlMessageQueue::kCapacity; ++i) {
            QCOMPARE(queue.enqueue(longFrame.size(), longFrame.constData()), 1);
            QByteArray drained;
            QCOMPARE(queue.dequeue(drained), 1);
        }
        QCOMPARE(queue.enqueue(30, QByteArray(30, 'S').constData()), 1);
        QByteArray out(kSlot, '\xEE');
        QCOMPARE(queue.dequeue(out), 1);
        QCOMPARE(out, QByteArray(30, 'S'));
    }
};

QTEST_GUILESS_MAIN(TestControlQueue)
#include "tst_controlqueue.moc"
