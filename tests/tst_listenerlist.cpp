// The managers' observer list: a listener that withdraws another while being told must not
// lead to a call on the withdrawn (possibly destroyed) one.
#include "platform/base/ListenerList.h"

#include <QTest>

namespace {
struct Panel {
    virtual ~Panel() = default;
    virtual void notifyOnChange() { ++calls; }
    int calls = 0;
};

// Withdraws `victim` from `list` the first time it is told, as a panel closing another does.
struct Closer : Panel {
    void notifyOnChange() override {
        Panel::notifyOnChange();
        if (list && victim)
            list->remove(victim);
    }
    ListenerList<Panel>* list = nullptr;
    Panel* victim = nullptr;
};
} // namespace

class TestListenerList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void withdrawnWhileTellingIsNotCalled() {
        ListenerList<Panel> list;
        Closer closer;
        Panel victim;
        Panel other;
        closer.list = &list;
        closer.victim = &victim;
        list.add(nullptr); // never registered, so never called
        list.add(&closer);
        list.add(&victim);
        list.add(&other);

        list.tell(&Panel::notifyOnChange);
        QCOMPARE(closer.calls, 1);
        QCOMPARE(victim.calls, 0);
        QCOMPARE(other.calls, 1);

        list.tell(&Panel::notifyOnChange);
        QCOMPARE(victim.calls, 0);
        QCOMPARE(other.calls, 2);
    }
};

QTEST_GUILESS_MAIN(TestListenerList)
#include "tst_listenerlist.moc"
