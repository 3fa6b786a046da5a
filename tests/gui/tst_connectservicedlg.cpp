// Tests of the connect service panel against a scripted Center: the offered list with states,
// ports and sessions; enabling on a free port (listening starts, a client reaches the service
// through the Center, the file is written); the refusals in their order; changing the port;
// disabling; entries the user enabled staying listed while the Center does not offer them.
#include "GuiFixture.h"

#include "connectservice/CConnectServiceManager.h"
#include "control/CControlConManager.h"
#include "control/ClientSettings.h"
#include "platform/settings/ProfileFile.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"
#include "support/LoopbackListener.h"
#include "support/ScriptedCenter.h"
#include "support/TestNet.h"
#include "ui/CConDlg.h"
#include "ui/CConnectServiceDlg.h"
#include "ui/CConnectServiceEntryDlg.h"
#include "ui/CMFCListCtrlEx.h"
#include "ui/CPortSpinBox.h"
#include "ui/CoalescedRefresh.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {
const QString kNode = QStringLiteral("大阪ノード");

QByteArray settings(quint16 centerPort) {
    return "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=127.0.0.1\nPORT=" + QByteArray::number(centerPort) +
           "\nONLINE=0\n";
}

QStringList rowOf(const CMFCListCtrlEx* list, int r) {
    QStringList texts;
    for (int c = 0; c < list->columnCount(); ++c)
        texts << (r < list->rowCount() ? list->text(r, c) : QStringLiteral("<none>"));
    return texts;
}

bool canConnect(quint16 port) {
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    return client.waitForConnected(3000);
}

// The port dialog's answer: the names it shows are checked, then `port` is typed and OK
// pressed (or Cancel for port < 0).
ModalDriver::Action typePort(int port, const QString& service) {
    return [port, service](QDialog* d) {
        auto* dialog = qobject_cast<CConnectServiceEntryDlg*>(d);
        QVERIFY(dialog);
        QCOMPARE(dialog->nodeNameEdit()->text(), kNode);
        QCOMPARE(dialog->serviceNameEdit()->text(), service);
        QVERIFY(dialog->nodeNameEdit()->isReadOnly());
        if (port < 0) {
            dialog->cancelButton()->click();
            return;
        }
        dialog->portSpin()->clear();
        QTest::keyClicks(dialog->portSpin(), QString::number(port));
        dialog->okButton()->click();
    };
}
} // namespace

class TestConnectServiceDlg : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ScriptedCenter> m_center;
    std::unique_ptr<GuiFixture> m_fixture;
    std::unique_ptr<CConDlg> m_connection;
    std::unique_ptr<CConnectServiceDlg> m_panel;

    CMFCListCtrlEx* list() const { return m_panel->serviceList(); }
    // The row as it reads once a merged update that waits has run.
    QStringList row(const CMFCListCtrlEx* l, int r) const {
        m_panel->updates()->flushPending();
        return rowOf(l, r);
    }
    QString iniPath() const {
        return m_fixture->filePath(QLatin1String(CConnectServiceManager::kFileName));
    }

    void offer(const QList<QPair<QString, QString>>& entries) {
        m_center->send(ScriptedCenter::serviceList(entries));
    }
    void select(int r) {
        list()->setSelectionMark(r);
        list()->selectAndShow(r);
    }

private Q_SLOTS:
    // Connected to the Center, which offers two services of another node.
    void init() {
        m_center = std::make_unique<ScriptedCenter>();
        m_fixture = std::make_unique<GuiFixture>(QList<QPair<QString, QByteArray>>{
            {ClientSettings::kFileName, settings(m_center->port())}});
        m_connection = std::make_unique<CConDlg>();
        m_panel = std::make_unique<CConnectServiceDlg>();
        m_connection->connectSwitch()->click();
        QVERIFY(m_center->waitForAgent());
        QVERIFY(!m_center->nextFrameOfType(NodeRegister).isEmpty());
        m_center->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
        offer({{kNode, "ssh"}, {kNode, "<b>web</b>"}});
        QTRY_COMPARE_WITH_TIMEOUT(list()->rowCount(), 2, 5000);
    }
    void cleanup() {
        m_panel.reset();
        m_connection.reset();
        m_fixture.reset();
        m_center.reset();
    }

    void offeredServicesAreListed() {
        QCOMPARE(row(list(), 0), (QStringList{kNode, "ssh", "未使用", "", "0", ""}));
        // Names from outside are plain text.
        QCOMPARE(row(list(), 1), (QStringList{kNode, "<b>web</b>", "未使用", "", "0", ""}));
        QVERIFY(!m_panel->enableButton()->isEnabled()); // nothing selected yet
        select(0);
        QVERIFY(m_panel->enableButton()->isEnabled());
        QVERIFY(!m_panel->changeButton()->isEnabled());
        QVERIFY(!m_panel->disableButton()->isEnabled());
    }

    // A new list from the Center changes the rows one by one: the highlighted entry stays
    // highlighted wherever it moves, and the buttons follow the highlight, not an old mark.
    void highlightAndButtonsAcrossANewList_data() {
        QTest::addColumn<QStringList>("services"); // the Center's next list, all of kNode
        QTest::addColumn<bool>("deselect");        // the highlight taken away first
        QTest::addColumn<QStringList>("shown");    // the rows then (the manager keeps its order)
        QTest::addColumn<int>("at");               // where "ssh" is highlighted then; -1 none
        const QString web = QStringLiteral("<b>web</b>");
        QTest::newRow("same list")
            << QStringList{"ssh", web} << false << QStringList{"ssh", web} << 0;
        QTest::newRow("one more") << QStringList{"ftp", "ssh", web} << false
                                  << QStringList{"ssh", web, "ftp"} << 0;
        QTest::newRow("the other gone") << QStringList{"ssh"} << false << QStringList{"ssh"} << 0;
        QTest::newRow("itself gone") << QStringList{web} << false << QStringList{web} << -1;
        QTest::newRow("deselected")
            << QStringList{"ssh", web} << true << QStringList{"ssh", web} << -1;
    }
    void highlightAndButtonsAcrossANewList() {
        QFETCH(QStringList, services);
        QFETCH(bool, deselect);
        QFETCH(QStringList, shown);
        QFETCH(int, at);
        select(0);
        QVERIFY(m_panel->enableButton()->isEnabled());
        if (deselect)
            list()->selectionModel()->clearSelection();
        QSignalSpy resets(list()->model(), &QAbstractItemModel::modelReset);
        QList<QPair<QString, QString>> entries;
        for (const QString& service : services)
            entries.append({kNode, service});
        offer(entries);
        const auto names = [this] {
            m_panel->updates()->flushPending();
            QStringList n;
            for (int r = 0; r < list()->rowCount(); ++r)
                n << list()->text(r, 1);
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(names(), shown, 5000);
        QCOMPARE(resets.size(), 0);
        if (at >= 0) {
            QCOMPARE(list()->selectedRows(), QList<int>{at});
            QCOMPARE(list()->text(at, 1), QStringLiteral("ssh"));
        } else {
            QVERIFY(list()->selectedRows().isEmpty());
        }
        QCOMPARE(m_panel->enableButton()->isEnabled(), at >= 0);
        QVERIFY(!m_panel->changeButton()->isEnabled());
        QVERIFY(!m_panel->disableButton()->isEnabled());
    }

    // A running entry: ポート変更 and 利用停止 go with the highlight.
    void changeAndDisableFollowTheHighlight() {
        select(0);
        ModalDriver driver;
        driver.then(typePort(TestNet::freePort(), "ssh"));
        m_panel->enableButton()->click();
        QVERIFY(driver.done());
        QVERIFY(m_panel->changeButton()->isEnabled());
        QVERIFY(m_panel->disableButton()->isEnabled());
        QSignalSpy refreshed(m_panel->updates(), &CoalescedRefresh::refreshed);
        offer({{kNode, "ssh"}, {kNode, "<b>web</b>"}}); // the same list again
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(list()->selectedRows(), QList<int>{0});
        QVERIFY(m_panel->changeButton()->isEnabled());
        list()->selectionModel()->clearSelection();
        QVERIFY(!m_panel->changeButton()->isEnabled());
        QVERIFY(!m_panel->disableButton()->isEnabled());
        m_panel->disableButton()->click(); // disabled: does not ask
        QVERIFY(m_fixture->messages.isEmpty());
    }

    void enableStartsListeningAndAClientGetsThrough() {
        const quint16 port = TestNet::freePort();
        select(0);
        ModalDriver driver;
        driver.then(typePort(port, "ssh"));
        m_panel->enableButton()->click();
        QVERIFY(driver.done());
        QVERIFY(m_fixture->messages.isEmpty());
        QCOMPARE(row(list(), 0),
                 (QStringList{kNode, "ssh", "受付中", QString::number(port), "0", ""}));
        QVERIFY(!m_panel->enableButton()->isEnabled());
        QVERIFY(m_panel->changeButton()->isEnabled());
        QVERIFY(m_panel->disableButton()->isEnabled());
        // Written at once, with the port.
        QCOMPARE(ProfileFile::readInt(iniPath(), "SYSTEM", "COUNT", -1), 1);
        QCOMPARE(ProfileFile::readString(iniPath(), "SERVICE0", "NODENAME", {}), kNode);
        QCOMPARE(ProfileFile::readString(iniPath(), "SERVICE0", "SERVICENAME", {}), "ssh");
        QCOMPARE(ProfileFile::readInt(iniPath(), "SERVICE0", "PORT", -1), int(port));

        // A local client: request, relay leg, go-ahead, bytes both ways.
        LoopbackListener relay;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        const QByteArray request = m_center->nextFrameOfType(ConnectSessionRequest);
        QVERIFY(!request.isEmpty());
        const ConnectSessionRequestMsg asked =
            ControlMessageCodec::parseConnectSessionRequest(ControlFrameView(request));
        QCOMPARE(asked.entryNodeName, kNode);
        QCOMPARE(asked.entryServiceName, QStringLiteral("ssh"));
        m_center->send(ControlMessageCodec::build(
            ConnectRelayOpenMsg{"center", asked.requestId, 9, kNode, "ssh", relay.port()}));
        QTcpSocket* leg = relay.next();
        QVERIFY(leg);
        QVERIFY(!m_center->nextFrameOfType(ConnectRelayResult).isEmpty());
        m_center->send(ControlMessageCodec::build(
            ConnectSessionResultMsg{"center", asked.requestId, 9, kNode, "ssh", 1}));
        client.write("hello");
        QCOMPARE(TestNet::readExactly(*leg, 5), QByteArray("hello"));
        leg->write("world");
        QCOMPARE(TestNet::readExactly(client, 5), QByteArray("world"));
        QTRY_COMPARE_WITH_TIMEOUT(list()->text(0, 4), QStringLiteral("1"), 5000);
        client.close();
        QTRY_COMPARE_WITH_TIMEOUT(list()->text(0, 4), QStringLiteral("0"), 5000);
    }

    // Range in the dialog first, then a port of another entry, then a port another program
    // listens on; each refusal reopens the dialog with the input, Cancel changes nothing.
    void refusedPorts() {
        const quint16 first = TestNet::freePort();
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        select(0);
        ModalDriver driver;
        driver.then(typePort(first, "ssh"));
        m_panel->enableButton()->click();
        QVERIFY(driver.done());
        select(1);
        driver.then([first](QDialog* d) {
            auto* dialog = qobject_cast<CConnectServiceEntryDlg*>(d);
            QVERIFY(dialog);
            // The range is the dialog's own check: it stays open.
            for (const QString typed : {"0", "70000"}) {
                dialog->portSpin()->clear();
                QTest::keyClicks(dialog->portSpin(), typed);
                dialog->okButton()->click();
                QVERIFY(dialog->isVisible());
            }
            typePort(first, "<b>web</b>")(dialog);
        });
        driver.then(typePort(other.serverPort(), "<b>web</b>"));
        const int busy = other.serverPort();
        driver.then([busy](QDialog* d) {
            // Reopened with what was typed last.
            auto* dialog = qobject_cast<CConnectServiceEntryDlg*>(d);
            QVERIFY(dialog);
            QCOMPARE(dialog->portSpin()->value(), busy);
            dialog->cancelButton()->click();
        });
        m_panel->enableButton()->click();
        QCOMPARE(m_fixture->messages,
                 (QStringList{"ポート番号の範囲は不正です。", "ポート番号の範囲は不正です。",
                              "設定したポート番号はすでに登録済です.",
                              "設定したポート番号は他のプログラムが使用中です."}));
        QCOMPARE(row(list(), 1), (QStringList{kNode, "<b>web</b>", "未使用", "", "0", ""}));
        QCOMPARE(CConnectServiceManager::getInstance()->getControllerCount(), 1);
    }

    void changeMovesAndDisableStops() {
        const quint16 first = TestNet::freePort();
        select(0);
        ModalDriver driver;
        driver.then(typePort(first, "ssh"));
        m_panel->enableButton()->click();
        QVERIFY(canConnect(first));

        // Its own port again is no refusal and no change.
        driver.then(typePort(first, "ssh"));
        m_panel->changeButton()->click();
        QVERIFY(m_fixture->messages.isEmpty());

        const quint16 second = TestNet::freePort();
        driver.then(typePort(second, "ssh"));
        m_panel->changeButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(row(list(), 0),
                 (QStringList{kNode, "ssh", "受付中", QString::number(second), "0", ""}));
        QVERIFY(canConnect(second));
        QVERIFY(!canConnect(first));
        QCOMPARE(ProfileFile::readInt(iniPath(), "SERVICE0", "PORT", -1), int(second));

        // Disable asks first; No keeps it.
        m_fixture->answers.enqueue(MessageBox::IdNo);
        m_panel->disableButton()->click();
        QVERIFY(canConnect(second));
        m_panel->disableButton()->click(); // Yes
        QCOMPARE(m_fixture->messages, (QStringList{"選択したサービスの利用を停止しますか？",
                                                   "選択したサービスの利用を停止しますか？"}));
        QCOMPARE(row(list(), 0), (QStringList{kNode, "ssh", "未使用", "", "0", ""}));
        QVERIFY(!canConnect(second));
        QCOMPARE(ProfileFile::readInt(iniPath(), "SYSTEM", "COUNT", -1), 0);
    }

    // An enabled entry the Center stops offering stays listed as waiting, also after the
    // connection ends; offered again, it listens again.
    void enabledEntryStaysWhileNotOffered() {
        const quint16 port = TestNet::freePort();
        select(1);
        ModalDriver driver;
        driver.then(typePort(port, "<b>web</b>"));
        m_panel->enableButton()->click();
        QVERIFY(canConnect(port));

        offer({{kNode, "ssh"}});
        QTRY_COMPARE_WITH_TIMEOUT(
            row(list(), 1),
            (QStringList{kNode, "<b>web</b>", "待機中", QString::number(port), "0", ""}), 5000);
        QVERIFY(!canConnect(port));
        QVERIFY(m_panel->changeButton()->isEnabled());

        m_connection->connectSwitch()->click(); // off: the connection ends
        QTRY_COMPARE_WITH_TIMEOUT(list()->rowCount(), 1, 5000);
        QCOMPARE(row(list(), 0),
                 (QStringList{kNode, "<b>web</b>", "待機中", QString::number(port), "0", ""}));

        m_connection->connectSwitch()->click(); // on again
        QVERIFY(m_center->waitForAgent());
        m_center->send(ControlMessageCodec::build(NodeRegisterResultMsg{1}));
        offer({{kNode, "<b>web</b>"}});
        QTRY_COMPARE_WITH_TIMEOUT(list()->text(0, 2), QStringLiteral("受付中"), 5000);
        QVERIFY(canConnect(port));
    }

    // The Center stops offering the service while its dialog is open: the choice cannot be
    // taken, the user is told, and nothing listens.
    void serviceGoneWhileTheDialogIsOpen() {
        const quint16 port = TestNet::freePort();
        select(1);
        ModalDriver driver;
        driver.then([this, port](QDialog* d) {
            offer({{kNode, "ssh"}});
            QTRY_COMPARE_WITH_TIMEOUT(list()->rowCount(), 1, 5000);
            typePort(port, "<b>web</b>")(d);
        });
        m_panel->enableButton()->click();
        QVERIFY(driver.done());
        QCOMPARE(m_fixture->messages, QStringList{"選択したサービスは現在利用できません."});
        QCOMPARE(CConnectServiceManager::getInstance()->getControllerCount(), 0);
        QVERIFY(!canConnect(port));
    }

    void stateLabels() {
        ConnectServiceInfo entry;
        entry.state = Offered;
        QCOMPARE(CConnectServiceDlg::stateLabel(entry, nullptr), QStringLiteral("未使用"));
        entry.state = Enabled;
        QCOMPARE(CConnectServiceDlg::stateLabel(entry, nullptr), QStringLiteral("待機中"));
        entry.state = Running; // without a listening controller: its port could not be opened
        QCOMPARE(CConnectServiceDlg::stateLabel(entry, nullptr), QStringLiteral("受付不可"));
        entry.state = 7;
        QCOMPARE(CConnectServiceDlg::stateLabel(entry, nullptr), QStringLiteral("未定義"));
    }
};

QTEST_MAIN(TestConnectServiceDlg)
#include "tst_connectservicedlg.moc"
