// The rule every manager's instance follows: one instance from create() to destroy(), none
// made once shutdown has begun, and the outcome of its last save reported at the end.
#include "platform/base/AppLifetime.h"
#include "platform/base/Singleton.h"

#include <QTest>

namespace {

class Probe : public Singleton<Probe> {
public:
    explicit Probe(int v) : value(v) {}
    ~Probe() { s_seenInDestructor = getInstance() == this; }

    static bool destroyInstance() { return destroy(&Probe::save); }
    static void destroyUnsaved() { destroy(); }

    bool save() {
        ++s_saves;
        s_seenInSave = getInstance() == this;
        return s_saveSucceeds;
    }

    const int value;
    static inline int s_saves = 0;
    static inline bool s_saveSucceeds = true;
    static inline bool s_seenInSave = false;
    static inline bool s_seenInDestructor = false;
};

} // namespace

class TestSingleton : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        AppLifetime::reset();
        Probe::s_saves = 0;
        Probe::s_saveSucceeds = true;
        Probe::s_seenInSave = Probe::s_seenInDestructor = false;
    }
    void cleanup() {
        Probe::destroyUnsaved();
        AppLifetime::reset();
    }

    void createMakesOneInstanceUntilDestroyed() {
        QCOMPARE(Probe::getInstance(), nullptr);
        Probe* first = Probe::create(1);
        QVERIFY(first);
        QCOMPARE(Probe::create(2), first); // the existing one; its arguments are not used
        QCOMPARE(Probe::getInstance()->value, 1);
        Probe::destroyUnsaved();
        QCOMPARE(Probe::getInstance(), nullptr);
        QCOMPARE(Probe::create(3)->value, 3);
    }

    // Teardown code that asks for a manager gets what still exists, and never a new one.
    void nothingIsMadeOnceShutdownHasBegun() {
        Probe* probe = Probe::create(1);
        AppLifetime::beginShutdown();
        QCOMPARE(Probe::create(2), probe);
        Probe::destroyUnsaved();
        QCOMPARE(Probe::create(3), nullptr);
        QCOMPARE(Probe::getInstance(), nullptr);
        AppLifetime::reset();
        QVERIFY(Probe::create(4));
    }

    void destroyReportsTheLastSave_data() {
        QTest::addColumn<bool>("saveSucceeds");
        QTest::newRow("saved") << true;
        QTest::newRow("not saved") << false;
    }
    void destroyReportsTheLastSave() {
        QFETCH(bool, saveSucceeds);
        Probe::s_saveSucceeds = saveSucceeds;
        Probe::create(1);
        QCOMPARE(Probe::destroyInstance(), saveSucceeds);
        QCOMPARE(Probe::s_saves, 1);
        // Its save and its destructor still find it, as code they call may ask for it.
        QVERIFY(Probe::s_seenInSave);
        QVERIFY(Probe::s_seenInDestructor);
        QCOMPARE(Probe::getInstance(), nullptr);
    }

    void destroyWithoutInstanceSavesNothing() {
        QVERIFY(Probe::destroyInstance());
        QCOMPARE(Probe::s_saves, 0);
    }
};

QTEST_MAIN(TestSingleton)
#include "tst_singleton.moc"
