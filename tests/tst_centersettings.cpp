// The Center's settings and the small pieces under them: strict values from "wharfcenter.ini"
// and the command line, ACCESS rules, NODES pins, address unmapping, section reading, and
// log values that a peer's name cannot break.
#include "center/AccessRules.h"
#include "center/CenterLog.h"
#include "center/CenterSettings.h"
#include "center/NodePins.h"
#include "platform/net/SocketAddress.h"
#include "platform/settings/ProfileFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using Pairs = QList<QPair<QString, QString>>;

// Drives the configuration code through QTest: each private slot is a test, and a slot whose name
// ends in _data fills the table that feeds the test of the same name. Settings tests write a small
// ini file into one shared temporary directory, load it into a fresh CenterSettings and compare
// the fields or the error text. The rule, pin, address and log tests call their classes directly
// and need no file. The ini file keeps one name throughout, so a test must load what it wrote
// before it writes again.
class TestCenterSettings : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so all tests share the directory; it is deleted with its
    // contents when the object is destroyed.
    QTemporaryDir m_dir;

    // Replaces the previous ini file and returns its path, or a null string if the file cannot be
    // opened. The QFile closes when the function returns, so the content is flushed to disk before
    // a caller hands the path to load().
    QString writeIni(const QByteArray& content) {
        const QString path = m_dir.filePath(QLatin1String(CenterSettings::kFileName));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        f.write(content);
        return path;
    }

private Q_SLOTS:
    void defaultsWithoutAFile();
    void values_data();
    void values();
    void commandLineWins();
    void badLines_data();
    void badLines();
    void changedKeys();
    void accessRules_data();
    void accessRules();
    void nodePins_data();
    void nodePins();
    void unmapping_data();
    void unmapping();
    void readSectionKeepsFileOrder();
    void logValuesCannotForgeFields_data();
    void logValuesCannotForgeFields();
};

// A file that does not exist is no error: load() succeeds and the built-in values stand. The
// numbers here pin those defaults, so changing one in CenterSettings means changing it here too.
void TestCenterSettings::defaultsWithoutAFile() {
    CenterSettings s;
    QString error;
    QVERIFY(s.load(m_dir.filePath(QStringLiteral("missing.ini")), {}, &error));
    QCOMPARE(s.port, 55000);
    QVERIFY(s.bind.isEmpty());
    QCOMPARE(s.relayPortFirst, 0);
    QCOMPARE(s.probeInterval, 30);
    QCOMPARE(s.probeTimeout, 90);
    QCOMPARE(s.setupTimeout, 20);
    QCOMPARE(s.statusPort, 0);
    // With no ACCESS rules read, the access check must report itself as unrestricted.
    QVERIFY(!s.access.restricted());
}

// Each row holds the file content, whether load() should accept it, and a fragment of the expected
// error. A fragment is enough to show which key was blamed without fixing the whole message.
void TestCenterSettings::values_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorPart");

    QTest::newRow("all keys") << QByteArray(
                                     "[CENTER]\nPORT=6000\nBIND=::1\nRELAYPORTS=40000-40999\n"
                                     "PROBEINTERVAL=10\nPROBETIMEOUT=30\nSETUPTIMEOUT=5\n"
                                     "MAXNODES=50\nMAXPENDING=3\nSTATUSPORT=9100\n")
                              << true << QString();
    QTest::newRow("keys in any case") << QByteArray("[center]\nport=6000\n") << true << QString();
    QTest::newRow("port with letters") << QByteArray("[CENTER]\nPORT=60ab\n") << false
                                       << QStringLiteral("bad value \"60ab\" for PORT");
    // 70000 is all digits but lies above 65535, the highest port, so this row tests the range
    // where the row before tests the syntax.
    QTest::newRow("port too big") << QByteArray("[CENTER]\nPORT=70000\n") << false
                                  << QStringLiteral("for PORT");
    QTest::newRow("negative time-out")
        << QByteArray("[CENTER]\nSETUPTIMEOUT=-1\n") << false << QStringLiteral("for SETUPTIMEOUT");
    QTest::newRow("host name as bind")
        << QByteArray("[CENTER]\nBIND=localhost\n") << false << QStringLiteral("for BIND");
    // Both ends are valid ports on their own; only their order is wrong.
    QTest::newRow("reversed range") << QByteArray("[CENTER]\nRELAYPORTS=5000-4000\n") << false
                                    << QStringLiteral("for RELAYPORTS");
    // The first port is fine and the last is one past 65535, so the upper end must be checked by
    // itself.
    QTest::newRow("range to 65536") << QByteArray("[CENTER]\nRELAYPORTS=65000-65536\n") << false
                                    << QStringLiteral("for RELAYPORTS");
    QTest::newRow("zero nodes") << QByteArray("[CENTER]\nMAXNODES=0\n") << false
                                << QStringLiteral("for MAXNODES");
    // Zero is legal here, unlike for MAXNODES: it is also the default and means that the status
    // port is off.
    QTest::newRow("status port off") << QByteArray("[CENTER]\nSTATUSPORT=0\n") << true << QString();
    // A complete, valid section that the following rows break in one respect each.
    // QByteArray::replace() edits in place, so the rows that use it work on a copy of this
    // constant.
    const QByteArray cluster = "[CLUSTER]\nETCD=10.0.0.5:2379,http://10.0.0.6:2379\nNAME=east\n"
                               "ADDRESS=center-east.example\nPEERPORT=56000\nCERTIFICATE=p.crt\n"
                               "KEY=p.key\nCA=centers.crt\n";
    QTest::newRow("cluster") << cluster << true << QString();
    // The pattern includes the line end, so the whole line disappears and no empty NAME setting is
    // left behind.
    QTest::newRow("cluster without its name")
        << QByteArray(cluster).replace("NAME=east\n", "") << false
        << QStringLiteral("CLUSTER needs NAME beside ETCD");
    // Two keys are removed at once to show that a single message lists all that are missing, "KEY,
    // CA", rather than stopping at the first.
    QTest::newRow("cluster without TLS")
        << QByteArray(cluster).replace("KEY=p.key\n", "").replace("CA=centers.crt\n", "") << false
        << QStringLiteral("CLUSTER needs KEY, CA beside ETCD");
    // The pattern starts at "NAME=", so the "east" inside ADDRESS stays as it was.
    QTest::newRow("cluster name with a slash")
        << QByteArray(cluster).replace("NAME=east", "NAME=a/b") << false
        << QStringLiteral("bad value \"a/b\" for NAME");
    QTest::newRow("cluster endpoints with a blank")
        << QByteArray(cluster).replace("2379,http", "2379 http") << false
        << QStringLiteral("for ETCD");
    QTest::newRow("cluster peer port too big")
        << QByteArray(cluster).replace("56000", "65536") << false << QStringLiteral("for PEERPORT");
    // Appending works because the base text ends with a line end and CLUSTER is its last section;
    // the new key therefore lands in that section.
    QTest::newRow("cluster TTL too short") << cluster + "TTL=1\n"
                                           << false << QStringLiteral("bad value \"1\" for TTL");
    QTest::newRow("cluster prefix without slashes") << cluster + "PREFIX=wk\n"
                                                    << false << QStringLiteral("for PREFIX");
    // ETCD is what switches the cluster on. Without it a lone NAME is accepted, and the keys that
    // ETCD would require are not demanded.
    QTest::newRow("cluster keys without etcd: off")
        << QByteArray("[CLUSTER]\nNAME=east\n") << true << QString();
    QTest::newRow("status port too big") << QByteArray("[CENTER]\nSTATUSPORT=65536\n") << false
                                         << QStringLiteral("bad value \"65536\" for STATUSPORT");
    QTest::newRow("status port negative")
        << QByteArray("[CENTER]\nSTATUSPORT=-1\n") << false << QStringLiteral("for STATUSPORT");
    QTest::newRow("status port not a number")
        << QByteArray("[CENTER]\nSTATUSPORT=http\n") << false << QStringLiteral("for STATUSPORT");
    // Equal values are the boundary case: 30 against 30 fails, so the time-out has to be strictly
    // greater than the interval.
    QTest::newRow("time-out not above interval")
        << QByteArray("[CENTER]\nPROBEINTERVAL=30\nPROBETIMEOUT=30\n") << false
        << QStringLiteral("must be longer than PROBEINTERVAL");
    // Mixes relative paths with an absolute one; values() checks how each is resolved.
    QTest::newRow("TLS whole")
        << QByteArray("[TLS]\nCERTIFICATE=pki/center.crt\nKEY=pki/center.key\nCA=/etc/ca.crt\n"
                      "CRL=revoked.crl\nPLAIN=no\n")
        << true << QString();
    QTest::newRow("TLS without its key")
        << QByteArray("[TLS]\nCERTIFICATE=c.crt\nCA=ca.crt\n") << false
        << QStringLiteral("CERTIFICATE, KEY and CA together");
    // A revocation list does not count as a TLS setup: CRL alone fails with the same message as an
    // incomplete set of the three files.
    QTest::newRow("TLS list alone") << QByteArray("[TLS]\nCRL=r.crl\n") << false
                                    << QStringLiteral("CERTIFICATE, KEY and CA together");
    // Refusing plain connections is accepted only when TLS is configured, so this key cannot stand
    // alone.
    QTest::newRow("no plain without TLS")
        << QByteArray("[TLS]\nPLAIN=no\n") << false << QStringLiteral("PLAIN=no needs");
    QTest::newRow("PLAIN neither yes nor no")
        << QByteArray("[TLS]\nPLAIN=maybe\n") << false << QStringLiteral("for PLAIN");
    QTest::newRow("unknown TLS key")
        << QByteArray("[TLS]\nCERT=c.crt\n") << false << QStringLiteral("unknown setting \"CERT\"");
    QTest::newRow("status bind") << QByteArray("[CENTER]\nSTATUSBIND=::1\n") << true << QString();
    QTest::newRow("status bind by name") << QByteArray("[CENTER]\nSTATUSBIND=localhost\n") << false
                                         << QStringLiteral("for STATUSBIND");
    // Covers the tolerated layout in one file: both comment signs, an indented key, blanks around
    // '=', a quoted number and blanks around a comma. PORT refuses non-digits, so the quotes have
    // to be stripped before the number is read.
    QTest::newRow("comments, quotes and blank lines")
        << QByteArray("; a comment\n# another\n\n[CENTER]\n  PORT = \"6000\"\n[ACCESS]\n"
                      "alpha = beta , gamma\n")
        << true << QString();
}

// Runs one row: writes the file, loads it without command-line options, then compares the result
// and the error fragment. Two rows also have their parsed fields checked.
void TestCenterSettings::values() {
    QFETCH(QByteArray, ini);
    QFETCH(bool, ok);
    QFETCH(QString, errorPart);
    CenterSettings s;
    QString error;
    QCOMPARE(s.load(writeIni(ini), {}, &error), ok);
    QVERIFY2(error.contains(errorPart), qPrintable(error));
    // Comparing with a QByteArray compares the text, not the pointers. The tag must match the
    // row's name exactly; if a row is renamed, this block is skipped without any failure.
    if (QTest::currentDataTag() == QByteArray("all keys")) {
        QCOMPARE(s.port, 6000);
        QCOMPARE(s.bind, QStringLiteral("::1"));
        QCOMPARE(s.relayPortFirst, 40000);
        QCOMPARE(s.relayPortLast, 40999);
        QCOMPARE(s.probeInterval, 10);
        QCOMPARE(s.probeTimeout, 30);
        QCOMPARE(s.setupTimeout, 5);
        QCOMPARE(s.maxNodes, 50);
        QCOMPARE(s.maxPending, 3);
        QCOMPARE(s.statusPort, 9100);
    }
    if (QTest::currentDataTag() == QByteArray("TLS whole")) {
        // Relative to the file's directory, whatever the current directory is.
        const QDir dir = QFileInfo(writeIni(ini)).dir();
        // The expected path is built from the ini file's own directory; writeIni() is called again
        // merely to obtain that path and rewrites the same content.
        QCOMPARE(s.tls.certificate, dir.absoluteFilePath(QStringLiteral("pki/center.crt")));
        // An absolute path passes through unchanged.
        QCOMPARE(s.tls.ca, QStringLiteral("/etc/ca.crt"));
        QCOMPARE(s.tls.crl, dir.absoluteFilePath(QStringLiteral("revoked.crl")));
        QVERIFY(!s.tls.plain);
        QVERIFY(s.tls.enabled());
    }
}

// Options are passed as name and value pairs beside the file, and they override what the file says
// for the same key.
void TestCenterSettings::commandLineWins() {
    CenterSettings s;
    QString error;
    const QString path = writeIni("[CENTER]\nPORT=6000\nBIND=127.0.0.1\n");
    QVERIFY(s.load(path, {{"port", "7000"}, {"bind", "*"}, {"statusport", "9100"}}, &error));
    QCOMPARE(s.port, 7000);
    QCOMPARE(s.statusPort, 9100);
    QVERIFY(s.bind.isEmpty());
    CenterSettings bad;
    // The file itself is valid, so the failure can only come from the option. The message then
    // starts with the option's name instead of a file and line.
    QVERIFY(!bad.load(path, {{"probetimeout", "ten"}}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("--probetimeout: bad value \"ten\"")),
             qPrintable(error));
    // TLS options are "tls" + key; their relative paths start at the current directory.
    CenterSettings tls;
    // The file has no TLS section, so the certificate, key and CA all come from options; together
    // they satisfy the rule that "tlsplain" set to "no" needs TLS.
    QVERIFY2(tls.load(path,
                      {{"tlscertificate", "c.crt"},
                       {"tlskey", "/k.key"},
                       {"tlsca", "ca.crt"},
                       {"tlsplain", "no"}},
                      &error),
             qPrintable(error));
    QCOMPARE(tls.tls.certificate, QDir::current().absoluteFilePath(QStringLiteral("c.crt")));
    QCOMPARE(tls.tls.key, QStringLiteral("/k.key"));
    QVERIFY(!tls.tls.plain);
    QVERIFY(CenterSettings::optionNames().contains(QStringLiteral("tlscrl")));
}

// Every line the Center would not understand stops it, naming the file and the line: a typo
// must never leave a Center running with fewer rules than its operator wrote.
void TestCenterSettings::badLines_data() {
    // The line column counts from 1 and includes headers and blank lines, as an editor would show
    // it.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("errorPart");
    // 32 characters, one more than the 31 a name may have, so the rows using it test the exact
    // limit.
    const QByteArray n32(32, 'n');
    QTest::newRow("misspelled ACCESS") << QByteArray("[CENTER]\nPORT=1\n[ACESS]\na = b\n") << 3
                                       << QStringLiteral("unknown section [ACESS]");
    QTest::newRow("misspelled CENTER")
        << QByteArray("[CENTRE]\nPORT=1\n") << 1 << QStringLiteral("unknown section [CENTRE]");
    QTest::newRow("unknown key") << QByteArray("[CENTER]\nPROT=1\n") << 2
                                 << QStringLiteral("unknown setting \"PROT\" in [CENTER]");
    QTest::newRow("key set twice")
        << QByteArray("[CENTER]\nPORT=1\n\nport=2\n") << 4
        << QStringLiteral("PORT set twice in [CENTER] (first on line 2)");
    QTest::newRow("line without =")
        << QByteArray("[ACCESS]\nalice bob\n") << 2 << QStringLiteral("no '=' in \"alice bob\"");
    QTest::newRow("key before any section")
        << QByteArray("PORT=1\n[CENTER]\n") << 1 << QStringLiteral("before any section header");
    QTest::newRow("header without ]")
        << QByteArray("[CENTER\nPORT=1\n") << 1 << QStringLiteral("section header without ']'");
    QTest::newRow("empty list item") << QByteArray("[ACCESS]\nalice = bob,,carol\n") << 2
                                     << QStringLiteral("[ACCESS] alice: empty item");
    // A comma at the end leaves an empty item after it, which is refused just like the gap between
    // two commas.
    QTest::newRow("trailing comma") << QByteArray("[ACCESS]\nalice = bob,\n") << 2
                                    << QStringLiteral("[ACCESS] alice: empty item");
    QTest::newRow("blanks for commas")
        << QByteArray("[ACCESS]\nalice = bob carol\n") << 2
        << QStringLiteral(
               "[ACCESS] alice: \"bob carol\" holds a blank: separate items with commas");
    QTest::newRow("access without names") << QByteArray("[ACCESS]\nalice =\n") << 2
                                          << QStringLiteral("[ACCESS] alice: nothing after '='");
    QTest::newRow("long requester") << QByteArray("[ACCESS]\n" + n32 + " = bob\n") << 2
                                    << QStringLiteral("is longer than 31 characters");
    // The length limit holds for each item on the right as well: "carol" passes and the second
    // item is the one refused.
    QTest::newRow("long publisher") << QByteArray("[ACCESS]\nbob = carol, " + n32 + "\n") << 2
                                    << QStringLiteral("is longer than 31 characters");
    QTest::newRow("node without address")
        << QByteArray("[NODES]\nbob =\n") << 2 << QStringLiteral("[NODES] bob: nothing after '='");
    QTest::newRow("node with blanks for commas")
        << QByteArray("[NODES]\nbob = 10.0.0.1 10.0.0.2\n") << 2
        << QStringLiteral("[NODES] bob: \"10.0.0.1 10.0.0.2\" holds a blank");
    // An IPv4 address has 32 bits, so a prefix length of 33 cannot be valid.
    QTest::newRow("bad network") << QByteArray("[NODES]\nalpha=10.0.0.0/33\n") << 2
                                 << QStringLiteral(
                                        "[NODES] alpha: \"10.0.0.0/33\" is not an address");
    QTest::newRow("long node name") << QByteArray("[NODES]\n" + n32 + " = 10.0.0.1\n") << 2
                                    << QStringLiteral("is longer than 31 characters");
    // Little-endian UTF-16 with its byte order mark. The length is passed explicitly because the
    // text is full of zero bytes, at which the constructor would otherwise stop: 2 for the mark,
    // 16 for the header, 12 for "PORT=x" and 4 for each of the two line ends make 38. Any edit to
    // the text must adjust that number.
    QTest::newRow("bad value, line counted in UTF-16")
        << QByteArray("\xff\xfe[\0C\0E\0N\0T\0E\0R\0]\0\r\0\n\0P\0O\0R\0T\0=\0x\0\r\0\n\0", 38) << 2
        << QStringLiteral("bad value \"x\" for PORT");
}

// Runs one row: load() has to fail, and its message must begin with the file's path and the line
// number, followed by the reason.
void TestCenterSettings::badLines() {
    QFETCH(QByteArray, ini);
    QFETCH(int, line);
    QFETCH(QString, errorPart);
    const QString path = writeIni(ini);
    CenterSettings s;
    QString error;
    QVERIFY(!s.load(path, {}, &error));
    QVERIFY2(error.startsWith(QStringLiteral("%1:%2: ").arg(path).arg(line)), qPrintable(error));
    QVERIFY2(error.contains(errorPart), qPrintable(error));
}

// Loads three settings from the same file name in turn. Each object keeps what it read, so
// overwriting the file does not disturb the earlier ones.
void TestCenterSettings::changedKeys() {
    CenterSettings before;
    QString error;
    QVERIFY(before.load(writeIni("[CENTER]\nPROBEINTERVAL=10\n[ACCESS]\na = b\n"), {}, &error));
    CenterSettings same;
    // Differs from the first file only in letter case and blanks, so the comparison must work on
    // parsed values and report nothing.
    QVERIFY(same.load(writeIni("[center]\nprobeinterval = 10\n[access]\na=b\n"), {}, &error));
    QCOMPARE(before.changedKeys(same), QStringList());
    CenterSettings after;
    QVERIFY(
        after.load(writeIni("[CENTER]\nPORT=1\n[ACCESS]\na = c\n[NODES]\na = ::1\n"), {}, &error));
    // PORT goes from its default 55000 to 1, and PROBEINTERVAL from 10 back to its default 30
    // because the new file omits it. ACCESS and NODES are reported as whole sections, not by
    // entry. The list's order is part of the check.
    QCOMPARE(before.changedKeys(after), (QStringList{"PORT", "PROBEINTERVAL", "ACCESS", "NODES"}));
    // The two cases differ: a new PORT needs a restart, a new PROBEINTERVAL does not.
    QVERIFY(CenterSettings::needsRestart(QStringLiteral("PORT")));
    QVERIFY(!CenterSettings::needsRestart(QStringLiteral("PROBEINTERVAL")));
}

// Each row gives a set of rules and one question: may this requester reach this publisher?
void TestCenterSettings::accessRules_data() {
    QTest::addColumn<Pairs>("rules");
    QTest::addColumn<QString>("requester");
    QTest::addColumn<QString>("publisher");
    QTest::addColumn<bool>("allowed");
    // The left side is a requester and the right side its publishers. "*" on the left applies to
    // every requester, and on the right it stands for any publisher.
    const Pairs some = {{"beta", "alpha,gamma"}, {"*", "public"}, {"admin", "*"}};
    // An empty rule set allows everything; restriction begins with the first rule.
    QTest::newRow("no rules") << Pairs{} << "x"
                              << "y" << true;
    QTest::newRow("listed") << some << "beta"
                            << "gamma" << true;
    QTest::newRow("not listed") << some << "beta"
                                << "delta" << false;
    QTest::newRow("names are case-sensitive") << some << "beta"
                                              << "Alpha" << false;
    QTest::newRow("everyone reaches public") << some << "zeta"
                                             << "public" << true;
    // "zeta" has no rule of its own, so only the "*" rule applies, and that grants "public" alone.
    QTest::newRow("unlisted requester") << some << "zeta"
                                        << "alpha" << false;
    QTest::newRow("wildcard publisher") << some << "admin"
                                        << "anything" << true;
}

// Adds the rules one at a time, each of which must be accepted, before asking the question.
void TestCenterSettings::accessRules() {
    QFETCH(Pairs, rules);
    QFETCH(QString, requester);
    QFETCH(QString, publisher);
    QFETCH(bool, allowed);
    AccessRules a;
    QString error;
    for (const auto& rule : rules)
        QVERIFY(a.add(rule.first, rule.second, &error));
    QCOMPARE(a.allows(requester, publisher), allowed);
}

// Each row pins a node to a list of networks and says whether a given peer address may use that
// node's name.
void TestCenterSettings::nodePins_data() {
    QTest::addColumn<QString>("networks");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("exact IPv4") << "192.0.2.7"
                                << "192.0.2.7" << true;
    QTest::newRow("other IPv4") << "192.0.2.7"
                                << "192.0.2.8" << false;
    QTest::newRow("IPv4 network") << "10.1.0.0/16"
                                  << "10.1.200.3" << true;
    QTest::newRow("outside the network") << "10.1.0.0/16"
                                         << "10.2.0.1" << false;
    QTest::newRow("odd prefix") << "10.0.0.128/25"
                                << "10.0.0.200" << true;
    QTest::newRow("odd prefix, outside") << "10.0.0.128/25"
                                         << "10.0.0.100" << false;
    // A dual-stack socket reports IPv4 peers in this mapped form, so a pin written as plain IPv4
    // has to match it.
    QTest::newRow("mapped peer matches IPv4") << "127.0.0.1"
                                              << "::ffff:127.0.0.1" << true;
    QTest::newRow("IPv6 network") << "fd00::/8"
                                  << "fd12::5" << true;
    // Both are loopback addresses, yet they belong to different families and must not match.
    QTest::newRow("IPv6 is not IPv4") << "127.0.0.1"
                                      << "::1" << false;
    // One matching entry is enough, and the blank after the comma is not part of the address.
    QTest::newRow("several entries") << "::1, 127.0.0.2"
                                     << "127.0.0.2" << true;
}

void TestCenterSettings::nodePins() {
    QFETCH(QString, networks);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    NodePins pins;
    QString error;
    QVERIFY2(pins.add(QStringLiteral("alpha"), networks, &error), qPrintable(error));
    const SocketAddress address = SocketAddress::fromNumeric(peer, 1234);
    // Confirms that the peer text was parsed; otherwise a row expecting a refusal could pass
    // merely because its address was invalid.
    QVERIFY(address.isValid());
    QCOMPARE(pins.allows(QStringLiteral("alpha"), address), allowed);
    // Pins bind only the nodes they name: a node without an entry is allowed from the same
    // address, whatever the row's result for "alpha".
    QVERIFY(pins.allows(QStringLiteral("unlisted"), address));
}

// The expected text includes port 80, and IPv6 addresses appear in brackets to keep the port
// apart.
void TestCenterSettings::unmapping_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("unmapped");
    QTest::newRow("mapped") << "::ffff:10.1.2.3"
                            << "10.1.2.3:80";
    QTest::newRow("IPv4 stays") << "10.1.2.3"
                                << "10.1.2.3:80";
    QTest::newRow("IPv6 stays") << "::1"
                                << "[::1]:80";
    // This address lacks the ffff group before its last 32 bits, so it has to remain IPv6 although
    // it ends in dotted form.
    QTest::newRow("IPv4-compatible is not mapped") << "::10.1.2.3"
                                                   << "[::10.1.2.3]:80";
}

void TestCenterSettings::unmapping() {
    QFETCH(QString, address);
    QFETCH(QString, unmapped);
    const SocketAddress a = SocketAddress::fromNumeric(address, 80);
    QCOMPARE(a.unmapped().toString(), unmapped);
    // Rebuilds the host from the expected text: section() drops the last ':' field, the port, and
    // the brackets go next, so "[::1]:80" becomes "::1". Port 9 instead of 80 shows that
    // sameHost() ignores ports, and the "mapped" row shows that it treats the mapped and plain
    // forms as one host.
    QVERIFY(a.sameHost(
        SocketAddress::fromNumeric(unmapped.section(u':', 0, -2).remove(u'[').remove(u']'), 9)));
}

// readSection() returns raw pairs and is more lenient than load(): the line without '=' is skipped
// here, where load() would refuse the file.
void TestCenterSettings::readSectionKeepsFileOrder() {
    const QString path = writeIni("[ACCESS]\nbeta = alpha\n; comment\n[other]\nx=1\n"
                                  "[access]\n*=\"gamma \"\nnovalue\n");
    // Both ACCESS blocks are joined in file order although their headers differ in case, and the
    // section between them is left out. Quotes are removed but protect the blank at the end of
    // "gamma ".
    QCOMPARE(ProfileFile::readSection(path, QStringLiteral("ACCESS")),
             (Pairs{{"beta", "alpha"}, {"*", "gamma "}}));
    // A section that is absent and a file that is absent both give an empty list, so a caller
    // cannot tell the two apart from the result.
    QVERIFY(ProfileFile::readSection(path, QStringLiteral("NODES")).isEmpty());
    QVERIFY(ProfileFile::readSection(m_dir.filePath(QStringLiteral("none.ini")),
                                     QStringLiteral("ACCESS"))
                .isEmpty());
}

void TestCenterSettings::logValuesCannotForgeFields_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("plain") << "alpha" << QByteArray("alpha");
    // An empty value is written as a pair of quotes, so the field still visibly has a value.
    QTest::newRow("empty") << "" << QByteArray("\"\"");
    QTest::newRow("blank") << "a b" << QByteArray("\"a b\"");
    // Unquoted, the part after the blank would read as a separate "reason" field.
    QTest::newRow("forged field") << "x reason=ok" << QByteArray("\"x reason=ok\"");
    QTest::newRow("quote") << "a\"b" << QByteArray("\"a\\\"b\"");
    // The line feed ends up as two backslashes and the letter n inside quotes, so the text after
    // it stays on the same log line and cannot pass for an event of its own.
    QTest::newRow("new line") << "a\nevent=registered" << QByteArray("\"a\\\\nevent=registered\"");
}

void TestCenterSettings::logValuesCannotForgeFields() {
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    QCOMPARE(CenterLog::fieldValue(value), written);
    // Checks the finished line as well as the single value. It also shows that formatLine() adds
    // no line end itself.
    QVERIFY(!CenterLog::formatLine("x", {{"node", value}}).contains('\n'));
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is defined in this source file rather than in a
// header.
QTEST_GUILESS_MAIN(TestCenterSettings)
#include "tst_centersettings.moc"
