// Tests of the Center connection panel and the settings dialog: the state label and its colour
// following the manager, the switch and its label, the question before going offline, the
// "ONLINE" key, and the settings checks.
#include "GuiFixture.h"

#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/settings/ProfileFile.h"
#include "publicservice/CPublicServiceManager.h"
#include "support/ScriptedCenter.h"
#include "ui/CConDlg.h"
#include "ui/CPortSpinBox.h"
#include "ui/CPropatyDlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

namespace {
// Fetched anew on each call instead of being kept: GuiFixture creates the singletons in its
// constructor and destroys them in its destructor, so a pointer from one test is dead in the next.
CControlConManager* manager() {
    return CControlConManager::getInstance();
}

// Settings text for one node on the loopback address. It has no TLS section, so tests that look at
// TLS start from the program's defaults.
QByteArray settings(quint16 port, int online) {
    return "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(port) +
           "\nONLINE=" + QByteArray::number(online) + "\n";
}

// Reads the colour from the label's palette, not from painted pixels, so the label need not be
// shown. QColor::rgb() gives an opaque QRgb, which the expected constants must match including
// alpha.
QRgb background(const QLabel* label) {
    return label->palette().color(QPalette::Window).rgb();
}

// Reads the file itself, not the manager's copy. The default of -1 tells a missing key from a
// stored 0 or 1.
int onlineKey(const GuiFixture& fixture) {
    return ProfileFile::readInt(fixture.filePath(ClientSettings::kFileName), "SYSTEM", "ONLINE",
                                -1);
}
} // namespace

// Tests that connect build their locals in a fixed order: the ScriptedCenter first, because its
// port goes into the settings text, then the fixture, which writes the files before the singletons
// load them, then the panel. Destruction runs in reverse, so the panel is gone before the
// singletons it uses, and the Center outlives both. Functions ending in _data supply the rows for
// the test of the same name.
class TestConDlg : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void labelAndColourFollowTheConnection() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 0)}});
        CConDlg panel;
        QCOMPARE(panel.statusLabel()->text(), QStringLiteral("OFFLINE"));
        QCOMPARE(background(panel.statusLabel()), CConDlg::kWhite);
        QCOMPARE(panel.nodeNameText(), QStringLiteral("node-A"));

        panel.connectSwitch()->click();
        QVERIFY(center.waitForAgent());
        // Seeing the agent at the Center is not enough: the label changes only as the panel's
        // events are processed, and this wait keeps the event loop running until then.
        QTRY_COMPARE_WITH_TIMEOUT(panel.statusLabel()->text(), QStringLiteral("ONLINE"), 5000);
        QCOMPARE(background(panel.statusLabel()), CConDlg::kOnlineColor);

        // Settings cannot be changed while connected: the button is disabled, and a click that
        // comes anyway opens nothing and asks nothing.
        QVERIFY(!panel.settingButton()->isEnabled());
        // No action is queued, so a dialog that did open would be counted and cancelled instead of
        // blocking the test.
        ModalDriver driver;
        // Called directly because click() does nothing on a disabled button.
        panel.onSettingClicked();
        QCOMPARE(driver.shown(), 0);
        QVERIFY(fixture.messages.isEmpty());

        // The Center goes away: OFFLINE, white, settings open again, and the next attempt
        // only after 30 s.
        center.closeAgent();
        // Only the text is waited for. The colour, the button and the timer are compared right
        // after it, so they have to change in the same step as the text.
        QTRY_COMPARE_WITH_TIMEOUT(panel.statusLabel()->text(), QStringLiteral("OFFLINE"), 5000);
        QCOMPARE(background(panel.statusLabel()), CConDlg::kWhite);
        QVERIFY(panel.settingButton()->isEnabled());
        QVERIFY(panel.driver().timerActive());
        QCOMPARE(panel.driver().timerInterval(), CControlConDriver::kRetryMs);
    }

    void switchOffEndsTheConnection() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 0)}});
        CConDlg panel;
        panel.connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(manager()->state(), ControlConnectionState::Connected, 5000);
        panel.connectSwitch()->click();
        // Checked without waiting: there are no sessions, so no question comes between the click
        // and the switch going off.
        QVERIFY(!panel.connectSwitch()->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(panel.statusLabel()->text(), QStringLiteral("OFFLINE"), 5000);
        QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
        QVERIFY(center.waitForAgentClosed());
    }

    void onlineKeyIsReadAtStartAndWrittenAtTheEnd() {
        ScriptedCenter center;
        // Starts from 1 so that the 0 written at the end can be told from the initial content.
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 1)}});
        {
            // The inner block destroys the panel while the fixture's directory and manager still
            // exist, so what the destructor wrote and released can be checked after it.
            CConDlg panel;
            QVERIFY(panel.connectSwitch()->isChecked());
            // The switch was left on: the panel connects by itself shortly after start.
            QVERIFY(center.waitForAgent(5000));
            QTRY_COMPARE_WITH_TIMEOUT(panel.statusLabel()->text(), QStringLiteral("ONLINE"), 5000);
            panel.connectSwitch()->click();
            QCOMPARE(onlineKey(fixture), 1); // toggling writes nothing
        }
        QCOMPARE(onlineKey(fixture), 0);
        // The panel left the manager: it no longer reports to it.
        QCOMPARE(manager()->uiListener(), nullptr);
    }

    void noAttemptWhileTheSwitchIsOff() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 0)}});
        CConDlg panel;
        QVERIFY(!panel.connectSwitch()->isChecked());
        // The first tick has passed once the driver waits the retry period; an attempt would
        // have left state 0 inside that tick.
        QTRY_COMPARE_WITH_TIMEOUT(panel.driver().timerInterval(), CControlConDriver::kRetryMs,
                                  5000);
        QCOMPARE(manager()->state(), ControlConnectionState::Disconnected);
        // The same result seen from the other side: the Center never had a connection, not even
        // one that was dropped again.
        QCOMPARE(center.connectionCount(), 0);
    }

    void settingsDialogStoresIntoTheManager() {
        // No Center listens here. With ONLINE=0 the port is only stored and shown, so any valid
        // number does.
        GuiFixture fixture({{ClientSettings::kFileName, settings(55000, 0)}});
        CConDlg panel;
        ModalDriver driver;
        // Runs inside the dialog's own event loop while the click below is still waiting. A
        // failing QVERIFY or QCOMPARE returns from this lambda only; the failure is recorded, but
        // the test function goes on.
        driver.then([](QDialog* d) {
            auto* dialog = qobject_cast<CPropatyDlg*>(d);
            QVERIFY(dialog);
            QCOMPARE(dialog->nodeNameEdit()->text(), QStringLiteral("node-A"));
            QCOMPARE(dialog->hostNameEdit()->text(), QStringLiteral("127.0.0.1"));
            QCOMPARE(dialog->portSpin()->value(), 55000);
            dialog->nodeNameEdit()->setText(QStringLiteral("東京ノード"));
            dialog->hostNameEdit()->setText(QStringLiteral("center.example"));
            dialog->portSpin()->clear();
            // Typed key by key, so the text passes through the spin box's input handling as a
            // user's would; setValue() would bypass that and clamp to the range.
            QTest::keyClicks(dialog->portSpin(), QStringLiteral("4000"));
            dialog->okButton()->click();
        });
        // Returns only after the modal dialog has closed, so the stored values can be compared at
        // once.
        panel.settingButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(manager()->nodeName(), QStringLiteral("東京ノード"));
        QCOMPARE(manager()->hostname(), QStringLiteral("center.example"));
        QCOMPARE(manager()->port(), quint16(4000));
        QCOMPARE(panel.nodeNameText(), QStringLiteral("東京ノード"));
        QCOMPARE(panel.nodeNameLabel()->text(), QStringLiteral("東京ノード"));
    }

    // The first failing check answers with its box and keeps the dialog open.
    void settingsChecks_data() {
        QTest::addColumn<QString>("nodeName");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        // The expected message box text; an empty one means the dialog accepts the input.
        QTest::addColumn<QString>("refusal");
        const QString name = QStringLiteral("ノード名称は３１文字以内で設定してください.");
        const QString host = QStringLiteral("接続先のホスト名が設定されていません.");
        const QString range = QStringLiteral("ポート番号の範囲は不正です。");
        QTest::newRow("31 characters") << QString(31, QLatin1Char('n')) << "h"
                                       << "80"
                                       << "";
        // One past the limit: 31 characters pass in the row above, 32 are refused.
        QTest::newRow("32 characters") << QString(32, QLatin1Char('n')) << "h"
                                       << "80" << name;
        QTest::newRow("empty name") << QString() << "h"
                                    << "80"
                                    << "";
        QTest::newRow("empty host") << "n"
                                    << ""
                                    << "80" << host;
        // A host of blanks only counts as not set, with the same message as an empty one.
        QTest::newRow("blank host") << "n"
                                    << "  "
                                    << "80" << host;
        // Both fields are wrong and the name's message is expected, which fixes the order of the
        // checks: name before host.
        QTest::newRow("long name before empty host") << QString(32, QLatin1Char('n')) << ""
                                                     << "80" << name;
        QTest::newRow("port 1") << "n"
                                << "h"
                                << "1"
                                << "";
        QTest::newRow("port 65535") << "n"
                                    << "h"
                                    << "65535"
                                    << "";
        QTest::newRow("port 0") << "n"
                                << "h"
                                << "0" << range;
        // The first value that does not fit 16 bits; cut to quint16 it would become 0.
        QTest::newRow("port 65536") << "n"
                                    << "h"
                                    << "65536" << range;
        // Cut to 16 bits this would be 70000 - 65536 = 4464, a valid port, so the check has to see
        // the number before any narrowing.
        QTest::newRow("port 70000") << "n"
                                    << "h"
                                    << "70000" << range;
        QTest::newRow("no port") << "n"
                                 << "h"
                                 << "" << range;
    }
    void settingsChecks() {
        QFETCH(QString, nodeName);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, refusal);
        GuiFixture fixture;
        CPropatyDlg dialog;
        dialog.port = 0; // a dialog opened without a port: the field starts empty
        ModalDriver driver;
        // The action ignores its argument and uses the local dialog, which the lambda may hold by
        // reference because exec() below returns before the dialog goes out of scope.
        driver.then([&](QDialog*) {
            QCOMPARE(dialog.portSpin()->text().trimmed(), QString());
            dialog.nodeNameEdit()->setText(nodeName);
            dialog.hostNameEdit()->setText(host);
            dialog.portSpin()->clear();
            // For the "no port" row this types nothing and the field stays as cleared.
            QTest::keyClicks(dialog.portSpin(), port);
            dialog.okButton()->click();
            // The fixture answers the message box at once, so click() comes back here with the
            // dialog still open. Without the reject() exec() would never return; after an accepted
            // input the dialog is already closing.
            if (!refusal.isEmpty()) {
                QVERIFY(dialog.isVisible()); // kept open with the input
                dialog.reject();
            }
        });
        const int result = dialog.exec();
        // Both sides are booleans: for "port 0" the result is Rejected and the refusal is not
        // empty, so false meets false.
        QCOMPARE(result == QDialog::Accepted, refusal.isEmpty());
        if (refusal.isEmpty()) {
            QVERIFY(fixture.messages.isEmpty());
            QCOMPARE(dialog.port, port.toInt());
        } else {
            // Comparing the whole list also proves that only one box appeared, so the checks stop
            // at the first failure.
            QCOMPARE(fixture.messages, QStringList{refusal});
        }
    }

    // The switch's label says what pressing it does, whatever set the switch.
    void switchLabelSaysWhatPressingDoes() {
        ScriptedCenter center;
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 0)}});
        CConDlg panel;
        QCOMPARE(panel.connectSwitch()->text(), QStringLiteral("接続"));
        panel.connectSwitch()->click();
        QCOMPARE(panel.connectSwitch()->text(), QStringLiteral("切断"));
        QTRY_COMPARE_WITH_TIMEOUT(manager()->state(), ControlConnectionState::Connected, 5000);
        QCOMPARE(panel.connectSwitch()->text(), QStringLiteral("切断"));
        panel.connectSwitch()->click();
        QCOMPARE(panel.connectSwitch()->text(), QStringLiteral("接続"));
        // Set from code, the button emits toggled() but not clicked(), so a label updated only on
        // clicks would still show the old text here.
        panel.connectSwitch()->setChecked(true);
        QCOMPARE(panel.connectSwitch()->text(), QStringLiteral("切断"));
    }

    // Switching off with live sessions asks first and says how many; only a yes goes offline.
    void goingOfflineWithSessionsAsks_data() {
        // An answer of 0 queues nothing, as no question is expected in that row.
        QTest::addColumn<int>("sessions");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("offline");
        QTest::newRow("no sessions: no question") << 0 << 0 << true;
        QTest::newRow("one session, yes") << 1 << int(MessageBox::IdYes) << true;
        QTest::newRow("three sessions, no") << 3 << int(MessageBox::IdNo) << false;
    }
    void goingOfflineWithSessionsAsks() {
        QFETCH(int, sessions);
        QFETCH(int, answer);
        QFETCH(bool, offline);
        ScriptedCenter center;
        // The second file defines the service "web", the name under which the sessions below are
        // opened.
        GuiFixture fixture({{ClientSettings::kFileName, settings(center.port(), 0)},
                            {CPublicServiceManager::kFileName,
                             "[SYSTEM]\nCOUNT=1\n[SERVICE0]\nSERVICENAME=web\nPORT=8080\n"}});
        CConDlg panel;
        panel.connectSwitch()->click();
        QTRY_COMPARE_WITH_TIMEOUT(manager()->state(), ControlConnectionState::Connected, 5000);
        QTcpServer relay;
        // Port 0 lets the system pick a free port, which the sessions are then given as their
        // relay port.
        QVERIFY(relay.listen(QHostAddress::LocalHost, 0));
        for (int id = 1; id <= sessions; ++id)
            CPublicServiceManager::getInstance()->openSession(
                id, QStringLiteral("web"),
                CenterHost{QStringLiteral("127.0.0.1"), SocketAddress::loopbackV4(1)},
                relay.serverPort(), QStringLiteral("node-B"));
        QCOMPARE(CPublicServiceManager::getInstance()->getSessionCount(), sessions);
        // With an empty queue the fixture answers Yes, so a No has to be queued before the click.
        if (answer)
            fixture.answers.enqueue(answer);
        panel.connectSwitch()->click();
        if (sessions == 0) {
            QVERIFY(fixture.messages.isEmpty());
        } else {
            QCOMPARE(fixture.messages.size(), 1);
            // The number must stand directly before the counter word, for example "3件" for three
            // sessions.
            QVERIFY2(fixture.messages[0].contains(QString::number(sessions) + "件"),
                     qPrintable(fixture.messages[0]));
        }
        // After a No the switch has to be on again, although the click itself had toggled it off.
        QCOMPARE(panel.connectSwitch()->isChecked(), !offline);
        QCOMPARE(panel.connectSwitch()->text(),
                 offline ? QStringLiteral("接続") : QStringLiteral("切断"));
        if (offline)
            QTRY_COMPARE_WITH_TIMEOUT(manager()->state(), ControlConnectionState::Disconnected,
                                      5000);
        else
            QCOMPARE(manager()->state(), ControlConnectionState::Connected);
    }

    // TLS and its three files go from the dialog into the manager and, at save, into the
    // settings file's TLS section; TLS without one of its files is not accepted.
    void settingsDialogStoresTls_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("all three files") << QStringLiteral("keys/node.key") << true;
        QTest::newRow("no key file") << QString() << false;
    }
    void settingsDialogStoresTls() {
        QFETCH(QString, key);
        QFETCH(bool, accepted);
        GuiFixture fixture({{ClientSettings::kFileName, settings(55000, 0)}});
        CConDlg panel;
        ModalDriver driver;
        driver.then([&](QDialog* d) {
            auto* dialog = qobject_cast<CPropatyDlg*>(d);
            QVERIFY(dialog);
            // The settings text names no TLS keys, so these are the defaults: TLS off, its fields
            // disabled, and a certificate name already filled in.
            QVERIFY(!dialog->tlsCheck()->isChecked());
            QVERIFY(!dialog->tlsCaEdit()->isEnabled());
            QCOMPARE(dialog->tlsCertificateEdit()->text(), QStringLiteral("node.crt"));
            dialog->tlsCheck()->setChecked(true);
            QVERIFY(dialog->tlsCaEdit()->isEnabled());
            dialog->tlsCaEdit()->setText(QStringLiteral("/etc/wharfkeep/ca.crt"));
            dialog->tlsKeyEdit()->setText(key);
            dialog->okButton()->click();
            // A refused OK leaves the dialog open, and the click on the settings button would not
            // return until it is closed.
            if (!accepted)
                dialog->reject();
        });
        panel.settingButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(manager()->tlsEnabled(), accepted);
        if (!accepted) {
            QCOMPARE(fixture.messages.size(), 1);
            return;
        }
        QCOMPARE(manager()->tlsCa(), QStringLiteral("/etc/wharfkeep/ca.crt"));
        QCOMPARE(manager()->tlsKey(), QStringLiteral("keys/node.key"));
        // A relative path is kept as typed and resolved against the program directory only when
        // asked for; the file below therefore still holds "keys/node.key".
        QCOMPARE(manager()->settingsFilePath(manager()->tlsKey()),
                 fixture.filePath(QStringLiteral("keys/node.key")));
        // The dialog changes only the manager; the file gets the TLS section with this call.
        QVERIFY(manager()->saveSettings());
        const QString file = fixture.filePath(ClientSettings::kFileName);
        QCOMPARE(ProfileFile::readInt(file, "TLS", "ON", 0), 1);
        QCOMPARE(ProfileFile::readString(file, "TLS", "KEY", QString()),
                 QStringLiteral("keys/node.key"));
    }

    // On and off differ in shape and brightness, not in hue only: compared in grey, the two
    // looks of the switch differ clearly.
    void switchStateShowsWithoutColour() {
        GuiFixture fixture;
        CConDlg panel;
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        const auto grey = [&panel] {
            return panel.connectSwitch()->grab().toImage().convertToFormat(
                QImage::Format_Grayscale8);
        };
        const QImage off = grey();
        panel.connectSwitch()->setChecked(true);
        const QImage on = grey();
        // The loop below reads both images at the same coordinates, so their sizes have to match
        // first.
        QCOMPARE(on.size(), off.size());
        int differing = 0;
        for (int y = 0; y < on.height(); ++y) {
            // Adds 1 for each pixel whose grey value, from 0 to 255, changes by more than 48;
            // smaller changes such as edge smoothing do not count.
            for (int x = 0; x < on.width(); ++x)
                differing += qAbs(qGray(on.pixel(x, y)) - qGray(off.pixel(x, y))) > 48;
        }
        // More than a twentieth of the pixels must differ. For a 100 by 30 button that is 3000
        // pixels: 150 give 150 * 20 = 3000 and fail, 151 pass.
        QVERIFY2(differing * 20 > on.width() * on.height(),
                 qPrintable(QStringLiteral("%1 of %2 pixels differ")
                                .arg(differing)
                                .arg(on.width() * on.height())));
    }

    void longNodeNameEndsInAnEllipsis() {
        GuiFixture fixture;
        // The longest name the settings dialog accepts, made of a wide letter so that it does not
        // fit the label.
        manager()->setNodeName(QString(31, QLatin1Char('W')));
        CConDlg panel;
        panel.refreshSetting();
        // The label's own text is shortened and ends in U+2026, while nodeNameText() still returns
        // the full name.
        QVERIFY(panel.nodeNameLabel()->text().endsWith(QChar(0x2026)));
        QCOMPARE(panel.nodeNameText(), QString(31, QLatin1Char('W')));
    }
};

// Supplies main() with the QApplication that the widgets need and on which ModalDriver installs
// its event filter.
QTEST_MAIN(TestConDlg)
#include "tst_condlg.moc"
