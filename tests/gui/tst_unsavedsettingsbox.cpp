// The desktop agent's end when a settings file cannot be saved: a box names the file, and the
// exit status is 1. The agent's start and end (CWharfkeepApp::InitInstance, as main() calls it)
// run in this process; the main window is replaced by a change to the settings (and, where its
// own keys are edited meanwhile, by a short-lived main window), and the box's answerer records it.
#include "app/CWharfkeepApp.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/base/AppLifetime.h"
#include "platform/settings/ProfileFile.h"
#include "publicservice/CPublicServiceManager.h"
#include "ui/CConDlg.h"
#include "ui/CControlDlg.h"
#include "ui/CWharfkeepDlg.h"
#include "ui/MessageBox.h"
#include "ui/UnsavedSettingsBox.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What happens to the settings files in one run. DirectoryInPlace is set up before the start; the
// edits are made while the agent runs, after it has been given changes of its own to save.
enum class Failure {
    None,
    DirectoryInPlace,
    EditedMeanwhile,
    ConnectionEditedMeanwhile,
    WindowEditedMeanwhile,
    SwitchEditedMeanwhile
};

void put(const QString& path, const QByteArray& content) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

// A file that cannot be opened reads as empty, so a check for expected content fails instead of
// passing unnoticed.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ONLINE=0 starts with the connection switch off, and there is no WINDOW section, which the later
// check that TOP was not written relies on.
const QByteArray kClient = "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=127.0.0.1\nPORT=1\nONLINE=0\n";
const QByteArray kPublic = "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=ssh\nPORT=22\n";

} // namespace

// Lets the test table carry the enum in a QVariant. The macro has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Failure)

class TestUnsavedSettingsBox : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void failedSaveShowsTheBox_data() {
        QTest::addColumn<Failure>("failure");
        // The files the box must name. An empty list means no box and exit status 0.
        QTest::addColumn<QStringList>("unsaved");
        QTest::newRow("saved") << Failure::None << QStringList();
        QTest::newRow("directory in place of the file")
            << Failure::DirectoryInPlace << QStringList{CPublicServiceManager::kFileName};
        QTest::newRow("file edited meanwhile")
            << Failure::EditedMeanwhile << QStringList{CPublicServiceManager::kFileName};
        QTest::newRow("connection edited meanwhile")
            << Failure::ConnectionEditedMeanwhile << QStringList{ClientSettings::kFileName};
        QTest::newRow("window place edited meanwhile")
            << Failure::WindowEditedMeanwhile << QStringList{ClientSettings::kFileName};
        QTest::newRow("connection switch edited meanwhile")
            << Failure::SwitchEditedMeanwhile << QStringList{ClientSettings::kFileName};
    }
    void failedSaveShowsTheBox() {
        QFETCH(Failure, failure);
        QFETCH(QStringList, unsaved);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString client = dir.filePath(QLatin1String(ClientSettings::kFileName));
        const QString published = dir.filePath(QLatin1String(CPublicServiceManager::kFileName));
        put(client, kClient);
        // A directory at this path cannot be opened for writing as a file, so saving the services
        // must fail while the client file can still be saved.
        if (failure == Failure::DirectoryInPlace)
            QVERIFY(QDir().mkpath(published));
        else
            put(published, kPublic);
        // One text serves both files: COUNT=0 disagrees with the services the run holds, and
        // HOSTNAME=by-hand with the host name it sets.
        const QByteArray byHand = "; by hand\n[SYSTEM]\nCOUNT=0\nHOSTNAME=by-hand\n";

        QStringList shown;
        MessageBox::setAnswerer([&](const QString& text, MessageBox::Buttons) {
            shown << text;
            return int(MessageBox::IdOk);
        });
        // The table's rows all run in one process, so the lifetime state is reset before each run
        // and again after it.
        AppLifetime::reset();
        // The callback stands in for the main window's run and returns 0 on each path, so an exit
        // status of 1 comes from the failed save and not from the callback.
        const int status = CWharfkeepApp::InitInstance(
            {QStringLiteral("wharfkeep"), QStringLiteral("-D119"), QStringLiteral("--dir"),
             dir.path()},
            SettingsLocation::Program::Desktop,
            [&] {
                // What the user did in the window, and what happened to the files meanwhile.
                CPublicServiceManager::getInstance()->addService({QStringLiteral("web"), 80});
                // The service and the host name are changed in each row, so both files have
                // something to save whichever one is disturbed.
                CControlConManager::getInstance()->setHostname(QStringLiteral("center.example"));
                if (failure == Failure::EditedMeanwhile)
                    put(published, byHand);
                if (failure == Failure::ConnectionEditedMeanwhile)
                    put(client, byHand);
                if (failure != Failure::WindowEditedMeanwhile &&
                    failure != Failure::SwitchEditedMeanwhile)
                    return 0;
                // The window's own keys, edited on disk while it runs; the connection values
                // changed above are still saved beside them.
                CWharfkeepDlg window;
                // Moves the window in both directions, so that LEFT and TOP both differ from where
                // it started.
                window.move(window.pos() + QPoint(25, 15));
                window.container()->connectionPanel()->connectSwitch()->setChecked(true);
                // The edit falls between the window's construction and destroyWindow, so the
                // window's own values are already out of step with the file when it closes.
                if (failure == Failure::WindowEditedMeanwhile)
                    ProfileFile::writeString(client, "WINDOW", "LEFT", "5");
                if (failure == Failure::SwitchEditedMeanwhile)
                    ProfileFile::writeString(client, "SYSTEM", "ONLINE", "2");
                window.destroyWindow();
                return 0;
            },
            UnsavedSettingsBox::show);
        // The answerer holds a reference to shown, so it is removed before that list goes out of
        // scope.
        MessageBox::setAnswerer({});
        AppLifetime::reset();

        QCOMPARE(status, unsaved.isEmpty() ? 0 : 1);
        if (unsaved.isEmpty()) {
            QVERIFY(shown.isEmpty());
            QVERIFY(read(published).contains("SERVICENAME=web"));
            QVERIFY(read(client).contains("HOSTNAME=center.example"));
            return;
        }
        // Comparing the whole list requires exactly one box, and one that does not name the file
        // that was saved.
        QCOMPARE(shown, QStringList{QStringLiteral("設定ファイルを保存できませんでした: ") +
                                    unsaved.join(QStringLiteral(", "))});
        // An edit made on disk meanwhile stays as it was made.
        if (failure == Failure::EditedMeanwhile)
            QCOMPARE(read(published), byHand);
        if (failure == Failure::ConnectionEditedMeanwhile)
            QCOMPARE(read(client), byHand);
        if (failure == Failure::WindowEditedMeanwhile) {
            QCOMPARE(ProfileFile::readString(client, "WINDOW", "LEFT", {}), "5");
            // Only LEFT was edited on disk, yet TOP must not be written either: the window's place
            // is left alone as a whole, not mixed from two sources.
            QCOMPARE(ProfileFile::readString(client, "WINDOW", "TOP", "none"), "none");
        }
        // 2 is neither the 0 from the start nor a plain on value, so finding it shows that the
        // edit on disk survived the switch being turned on.
        if (failure == Failure::SwitchEditedMeanwhile)
            QCOMPARE(ProfileFile::readInt(client, "SYSTEM", "ONLINE", -1), 2);
        // The same file is reported as unsaved and yet holds the new host name: a conflict over
        // the window's keys does not hold back the connection values.
        if (failure == Failure::WindowEditedMeanwhile || failure == Failure::SwitchEditedMeanwhile)
            QVERIFY(read(client).contains("HOSTNAME=center.example"));
    }
};

QTEST_MAIN(TestUnsavedSettingsBox)
#include "tst_unsavedsettingsbox.moc"
