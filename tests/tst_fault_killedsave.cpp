// Settings files survive a process killed while it saves them: each file is afterwards either
// the complete old or the complete new content, never a torn one, and the temporary files such
// kills leave behind are removed by the next start of wharfkeepd once they are a minute old (the
// test sets their times back instead of waiting), while a fresh one, which may belong to a save
// under way, and files of other names stay. The saving process is wk_settingssaver, which loads
// both service files through the agent's managers, changes them and saves them.
#include "connectservice/CConnectServiceManager.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/DaemonProcess.h"
#include "support/ScriptedCenter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

const QStringList kFiles{QLatin1String(CPublicServiceManager::kFileName),
                         QLatin1String(CConnectServiceManager::kFileName)};

// About 1 MiB each, UTF-16LE with CRLF as Windows writes them, so that a save takes a while.
QByteArray windowsFile(bool withNodeNames) {
    const int entries = 6000;
    QString text = QStringLiteral("[SYSTEM]\r\nCOUNT=%1\r\n").arg(entries);
    for (int i = 0; i < entries; ++i) {
        text += QStringLiteral("[SERVICE%1]\r\n").arg(i);
        if (withNodeNames)
            text += QStringLiteral("NODENAME=node%1\r\n").arg(i % 100);
        text += QStringLiteral("SERVICENAME=service%1\r\nPORT=%2\r\n").arg(i).arg(2000 + i);
    }
    QByteArray out("\xFF\xFE");
    for (const QChar ch : text) {
        out.append(static_cast<char>(ch.unicode() & 0xff));
        out.append(static_cast<char>(ch.unicode() >> 8));
    }
    return out;
}

QByteArray oldContent(const QString& file) {
    return windowsFile(file.startsWith(QLatin1String("Connect")));
}

// Our temporary files: ".<name>.tmp" and a base-36 suffix.
QStringList temporariesIn(const QString& dir) {
    static const QRegularExpression ours(
        QStringLiteral("^\\.(PublicService|ConnectService)\\.ini\\.tmp[0-9a-z]+$"));
    return QDir(dir).entryList(QDir::Files | QDir::Hidden).filter(ours);
}

bool setAge(const QString& path, int seconds) {
    QFile f(path);
    return f.open(QIODevice::ReadWrite) &&
           f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-seconds),
                         QFileDevice::FileModificationTime);
}

enum class KillWhen { SaveStarts, TemporaryAppears };

} // namespace

Q_DECLARE_METATYPE(KillWhen)

class TestFaultKilledSave : public QObject {
    Q_OBJECT

private:
    QHash<QString, QByteArray> m_newContent; // what a save that is not killed writes

private Q_SLOTS:
    void initTestCase() {
        DaemonProcess saver(QStringLiteral("wk_settingssaver"));
        for (const QString& file : kFiles)
            saver.writeFile(file, oldContent(file));
        QVERIFY(saver.start({saver.directory()}));
        QCOMPARE(saver.waitForExit(60000), 0);
        for (const QString& file : kFiles) {
            m_newContent.insert(file, saver.readFile(file));
            QVERIFY(m_newContent.value(file) != oldContent(file));
        }
        QVERIFY(temporariesIn(saver.directory()).isEmpty());
    }

    void killedSaveLeavesWholeFiles_data() {
        QTest::addColumn<KillWhen>("when");
        QTest::newRow("when the save starts") << KillWhen::SaveStarts;
        QTest::newRow("when a temporary file appears") << KillWhen::TemporaryAppears;
    }
    void killedSaveLeavesWholeFiles() {
        QFETCH(KillWhen, when);
        ScriptedCenter center;
        DaemonProcess agent; // the next start, in the directory the saves went to
        const QString dir = agent.directory();
        agent.writeClientIni(center.port());
        int left = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            for (const QString& file : kFiles)
                agent.writeFile(file, oldContent(file));
            const QStringList before = temporariesIn(dir);
            DaemonProcess saver(QStringLiteral("wk_settingssaver"));
            QFileSystemWatcher watcher({dir});
            if (when == KillWhen::TemporaryAppears) {
                connect(&watcher, &QFileSystemWatcher::directoryChanged, &watcher, [&] {
                    const QStringList now = temporariesIn(dir);
                    if (std::any_of(now.cbegin(), now.cend(),
                                    [&](const QString& t) { return !before.contains(t); }))
                        saver.sendSignal(SIGKILL);
                });
            }
            QVERIFY(saver.start({dir}));
            if (when == KillWhen::SaveStarts) {
                QVERIFY(saver.waitForOutput("saving", 60000));
                saver.sendSignal(SIGKILL);
            }
            QVERIFY(QTest::qWaitFor([&] { return !saver.running(); }, 60000));
            for (const QString& file : kFiles) {
                const QByteArray now = agent.readFile(file);
                QVERIFY2(now == oldContent(file) || now == m_newContent.value(file),
                         qPrintable(file + QStringLiteral(" is torn, attempt %1").arg(attempt)));
            }
            for (const QString& temporary : temporariesIn(dir)) {
                if (!before.contains(temporary))
                    ++left;
                QVERIFY(setAge(dir + u'/' + temporary, 120));
            }
        }
        qInfo("%d temporary file(s) left by 3 killed saves", left);

        // Besides what the kills left (the loads of later attempts may have removed some): an
        // old one of ours, a fresh one of ours, and names that are not ours.
        agent.writeFile(QStringLiteral(".ConnectService.ini.tmpold1"), "x");
        QVERIFY(setAge(dir + QStringLiteral("/.ConnectService.ini.tmpold1"), 120));
        const QString fresh = QStringLiteral(".PublicService.ini.tmpfresh1");
        const QStringList others{QStringLiteral(".PublicService.ini.tmp-x"),
                                 QStringLiteral("PublicService.ini.tmp1"),
                                 QStringLiteral(".Other.ini.tmp1")};
        agent.writeFile(fresh, "x");
        for (const QString& name : others)
            agent.writeFile(name, "x");
        for (const QString& name : others)
            QVERIFY(setAge(dir + u'/' + name, 120));

        QVERIFY(agent.start());
        QVERIFY(center.waitForAgent());
        QCOMPARE(temporariesIn(dir), QStringList{fresh});
        for (const QString& name : others)
            QVERIFY2(QFile::exists(dir + u'/' + name), qPrintable(name));
        QCOMPARE(agent.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFaultKilledSave)
#include "tst_fault_killedsave.moc"
