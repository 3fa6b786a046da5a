// Writes the seed corpora of the fuzz targets into <directory>/<target>/, built with the shared
// codec so that every message type starts out well formed: one frame of each kind for the
// frame reader, Center byte streams that walk the agent through registration, services and
// sessions for the control path, a node's byte streams into the Center for the Center's frame
// path, and settings files in both encodings for the settings target.
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <cstdio>

namespace {

// Builds lists of byte arrays in memory and writes each list out as numbered files, one file per
// fuzz input. Well-formed messages come from the shared codec, while rawFrame assembles headers by
// hand so that their lengths can contradict the bytes that follow. Each builder returns its inputs
// in a fixed order and takes no arguments, so a seed's position in its list becomes its file name
// and repeated runs use the same names. The main function pairs each list with its subdirectory
// and stops at the first one that cannot be written.
QByteArray le32(quint32 v) {
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// A header with chosen lengths and type, then `body`.
QByteArray rawFrame(quint32 headerLength, quint32 bodyLength, quint32 type,
                    const QByteArray& body = {}) {
    // Five little-endian words make a 20-byte header, so a header length of 20 is the consistent
    // one. The fourth word, at offset 12, is the sequence number and stays 0. Neither length is
    // checked against the body, which lets callers declare more, or less, than they pass.
    return le32(0x10000002) + le32(headerLength) + le32(bodyLength) + le32(0) + le32(type) + body;
}

QList<QByteArray> oneOfEach() {
    ConnectServiceListMsg list;
    // The second entry has names outside ASCII, so the text fields are also seeded with multi-byte
    // characters.
    list.entries = {{QStringLiteral("far-node"), QStringLiteral("svc")},
                    {QStringLiteral("ノード"), QStringLiteral("ウェブ")}};
    NodeRegisterMsg node;
    node.nodeName = QStringLiteral("node-A");
    node.serviceNames = {QStringLiteral("web"), QStringLiteral("ssh")};
    // Both registration outcomes, 1 and 0, have a seed. In the hand-made frames at the end, 20 +
    // 0xFFFFFFF0 is 4294967300, which wraps to 4 in 32-bit arithmetic, and the last one declares
    // 20 + 8 = 28 bytes but holds only 23.
    return {
        ControlMessageCodec::build(node),
        ControlMessageCodec::build(NodeRegisterResultMsg{1}),
        ControlMessageCodec::build(NodeRegisterResultMsg{0}),
        ControlMessageCodec::build(ProbeAnswerMsg{}),
        ControlMessageCodec::build(ProbeMsg{}),
        ControlMessageCodec::build(list),
        ControlMessageCodec::build(
            ConnectSessionRequestMsg{QStringLiteral("node-A"), 7, "far-node", "svc"}),
        ControlMessageCodec::build(
            ConnectSessionResultMsg{QStringLiteral("center"), 7, 70, "far-node", "svc", 1}),
        ControlMessageCodec::build(
            ConnectRelayOpenMsg{QStringLiteral("center"), 7, 70, "far-node", "svc", 40000}),
        ControlMessageCodec::build(ConnectRelayResultMsg{70, 1}),
        ControlMessageCodec::build(PublicSessionRequestMsg{
            5, {}, QStringLiteral("web"), 40001, QStringLiteral("far-node")}),
        ControlMessageCodec::build(PublicRelayResultMsg{5, 1}),
        ControlMessageCodec::build(PublicLocalOpenMsg{5}),
        ControlMessageCodec::build(PublicLocalResultMsg{5, 0}),
        ControlMessageCodec::build(EchoMsg{QByteArray("echo body")}),
        rawFrame(8, 40, Echo, QByteArray(40, 'e')),         // odd header length
        rawFrame(20, 0xFFFFFFF0u, Echo),                    // sum beyond 32 bits
        rawFrame(20, 8, PublicLocalOpen, QByteArray(3, 1)), // shorter than declared
    };
}

QList<QByteArray> centerStreams() {
    // Result 1 accepts the registration. Every stream below starts with this frame except the one
    // that seeds a refusal with result 0.
    const QByteArray ok = ControlMessageCodec::build(NodeRegisterResultMsg{1});
    ConnectServiceListMsg list;
    list.entries = {{QStringLiteral("far-node"), QStringLiteral("svc")}};
    // Both frames carry session 9, so the local open refers to a session that the request before
    // it has already announced.
    const QByteArray session = ControlMessageCodec::build(PublicSessionRequestMsg{
                                   9, {}, QStringLiteral("web"), 1, QStringLiteral("far-node")}) +
                               ControlMessageCodec::build(PublicLocalOpenMsg{9});
    QByteArray flood;
    // The control target allows no more probe answers than probes, so at most 250 answers may come
    // back for this run.
    for (int i = 0; i < 250; ++i)
        flood += ControlMessageCodec::build(ProbeMsg{});
    // Order inside a stream matters, because the agent reads it as one connection: the relay open
    // precedes the session result with the same ids 1 and 11. The frame with lengths 4 and 4
    // declares 8 bytes in total, less than its own 20-byte header. The 0x9000 body makes a
    // complete frame of 20 + 36864 = 36884 bytes. Both are followed by a probe, so that there is
    // input behind the unusual frame too.
    return {
        ok,
        ok + ControlMessageCodec::build(list) + ControlMessageCodec::build(ProbeMsg{}),
        ok + session + ControlMessageCodec::build(EchoMsg{QByteArray(100, 'x')}),
        ok +
            ControlMessageCodec::build(
                ConnectRelayOpenMsg{QStringLiteral("center"), 1, 11, "far-node", "svc", 1}) +
            ControlMessageCodec::build(
                ConnectSessionResultMsg{QStringLiteral("center"), 1, 11, "far-node", "svc", 1}),
        ControlMessageCodec::build(NodeRegisterResultMsg{0}) +
            ControlMessageCodec::build(ProbeMsg{}),
        ok + rawFrame(4, 4, Probe) + ControlMessageCodec::build(ProbeMsg{}),
        ok + rawFrame(20, 0x9000, Echo, QByteArray(0x9000, 'o')) +
            ControlMessageCodec::build(ProbeMsg{}),
        ok + flood,
    };
}

// A node's byte streams into the Center: registration (with and without services, refused
// names, re-registration), probe answers and echo replies, session requests for the other
// node's service and for unknown ones, the results a node sends during a set-up, frames the
// Center does not take from a node, and malformed and oversized frames.
QList<QByteArray> nodeStreams() {
    // The update flag is 0 for a first registration; the streams that register again on the same
    // connection pass 1.
    const auto reg = [](const QString& name, const QStringList& services, qint32 update = 0) {
        NodeRegisterMsg msg;
        msg.nodeName = name;
        msg.serviceNames = services;
        msg.updateFlag = update;
        return ControlMessageCodec::build(msg);
    };
    const QByteArray node = reg(QStringLiteral("node-A"), {QStringLiteral("web")});
    const auto request = [](qint32 id, const QString& publisher, const QString& service) {
        return ControlMessageCodec::build(
            ConnectSessionRequestMsg{QStringLiteral("node-A"), id, publisher, service});
    };
    // Eight bytes is the body length the Center target demands of the Center's own echoes, so the
    // reply built from this stamp has a matching size. It answers an echo made here, not one
    // received from the Center.
    QByteArray stamp(8, '\0');
    stamp[0] = 1;
    const QByteArray echo = ControlMessageCodec::build(EchoMsg{stamp});
    const QByteArray echoReply = ControlMessageCodec::buildEchoReply(ControlFrameView(echo));
    // Request ids run from 0 to 69. The Center target registers far-node with svc but never lets
    // it answer, so these requests name a real publisher and still cannot succeed.
    QByteArray requests;
    for (int i = 0; i < 70; ++i)
        requests += request(i, QStringLiteral("far-node"), QStringLiteral("svc"));
    // Refused at once, and more answers than the Center lets wait before it stops reading.
    QByteArray refusedBurst;
    for (int i = 0; i < 400; ++i)
        refusedBurst += request(i, QStringLiteral("nobody"), QStringLiteral("svc"));
    // Names s0 to s39. The last stream registers all 40, then mid(20) leaves s20 to s39, then an
    // empty list, so the published set shrinks twice on one connection.
    QStringList many;
    for (int i = 0; i < 40; ++i)
        many.append(QStringLiteral("s%1").arg(i));
    // The position of the node registration is part of each case: request 6 comes before it, and
    // the empty and 40-character names are tried ahead of a valid one. Registering as far-node
    // collides with the name the Center target has already registered. The three results after
    // request 5 carry a session id, 1, and not the request id.
    return {
        node,
        reg(QStringLiteral("node-A"), {}) + ControlMessageCodec::build(ProbeAnswerMsg{}),
        node + request(1, QStringLiteral("far-node"), QStringLiteral("svc")),
        node + request(2, QStringLiteral("far-node"), QStringLiteral("nothing")) +
            request(3, QStringLiteral("nobody"), QStringLiteral("svc")) +
            request(4, QStringLiteral("node-A"), QStringLiteral("web")),
        node + request(5, QStringLiteral("far-node"), QStringLiteral("svc")) +
            ControlMessageCodec::build(ConnectRelayResultMsg{1, 1}) +
            ControlMessageCodec::build(PublicRelayResultMsg{1, 1}) +
            ControlMessageCodec::build(PublicLocalResultMsg{1, 1}),
        node + reg(QStringLiteral("node-A"), {QStringLiteral("web"), QStringLiteral("ssh")}, 1) +
            reg(QStringLiteral("other"), {}, 1),
        request(6, QStringLiteral("far-node"), QStringLiteral("svc")) + node,
        reg(QStringLiteral("far-node"), {QStringLiteral("svc")}),
        reg(QString(), {}) + reg(QStringLiteral("x").repeated(40), {}) + node,
        node + echoReply + ControlMessageCodec::build(ProbeAnswerMsg{}) + echoReply,
        node + echo + ControlMessageCodec::build(PublicLocalOpenMsg{1}) +
            ControlMessageCodec::build(NodeRegisterResultMsg{1}),
        node + rawFrame(20, 4, ConnectSessionRequest, QByteArray(4, 'r')),
        node + rawFrame(20, 0x9000, ProbeAnswer, QByteArray(0x9000, 'p')) +
            ControlMessageCodec::build(ProbeAnswerMsg{}),
        node + rawFrame(8, 40, EchoReply, QByteArray(40, 'e')),
        node + requests,
        node + refusedBurst,
        reg(QStringLiteral("node-A"), many) + reg(QStringLiteral("node-A"), many.mid(20), 1) +
            reg(QStringLiteral("node-A"), {}, 1),
    };
}

// Settings inputs: three length bytes (section, key, value), the texts, then the file.
QByteArray settingsInput(const QByteArray& section, const QByteArray& key, const QByteArray& value,
                         const QByteArray& file, bool pickFromFile = false) {
    QByteArray in;
    // The low four bits hold the section length, so section and key may have at most 15 bytes; a
    // longer text would still be appended whole and no longer match its length. The top bit
    // carries pickFromFile: SYSTEM gives 0x06, and an empty section with the flag gives 0x80.
    in.append(char((section.size() & 0x0F) | (pickFromFile ? 0x80 : 0)));
    in.append(char(key.size() & 0x0F));
    // Seven bits limit the value to 127 bytes. Sizes count bytes, not characters, so the two kana
    // used below count as 6 in UTF-8.
    in.append(char(value.size() & 0x7F));
    return in + section + key + value + file;
}

QByteArray utf16File(const QString& text) {
    // The byte order mark for little-endian UTF-16; the loop must therefore write the low byte of
    // each unit first.
    QByteArray out("\xFF\xFE", 2);
    for (const QChar ch : text) {
        // For ノ, U+30CE, this appends CE and then 30. A character beyond 16 bits arrives as two
        // surrogate units and is written as two such pairs.
        out.append(char(ch.unicode() & 0xFF));
        out.append(char(ch.unicode() >> 8));
    }
    return out;
}

QList<QByteArray> settingsSeeds() {
    const QByteArray client = "[SYSTEM]\nNODENAME=node-A\nHOSTNAME=localhost\nPORT=55000\n";
    // Uses CRLF, a quoted value with outer spaces, and a last line without a line end, so that an
    // edit has all three to preserve or handle.
    const QByteArray services = "[SYSTEM]\r\nCOUNT=2\r\n[SERVICE0]\r\nSERVICENAME=web\r\n"
                                "PORT=8080\r\n[SERVICE1]\r\nSERVICENAME=\" spaced \"\r\nPORT=22";
    const QString wide = QStringLiteral("[SYSTEM]\r\nCOUNT=1\r\n[SERVICE0]\r\nNODENAME=ノード\r\n"
                                        "SERVICENAME=ウェブ\r\nPORT=8443\r\n");
    // The cases cover replacing a key, adding a key or a whole section, names that differ from the
    // file in case and spacing, and a value with a line break against an empty file.
    return {
        settingsInput("SYSTEM", "NODENAME", "node-B", client),
        settingsInput("SYSTEM", "ONLINE", "1", client),
        settingsInput("SERVICE1", "PORT", "2222", services),
        settingsInput("NEW", "KEY", "\"quoted\" ", services),
        settingsInput("", "", "x", services, true),
        settingsInput("SERVICE0", "NODENAME", "ほか", utf16File(wide)),
        settingsInput("system", "count", "3", "; comment\n[ System ]\n Count = 2 \n"),
        settingsInput("S", "K", "line\nbreak", ""),
    };
}

bool writeAll(const QString& directory, const QList<QByteArray>& inputs) {
    // Creates missing parent directories as well, and succeeds if the directory already exists.
    if (!QDir().mkpath(directory))
        return false;
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        // The index is padded to three digits, as in seed-007. Files of the same name are
        // overwritten, but seeds left from an earlier, longer list are not removed.
        QFile f(
            QDir(directory).filePath(QStringLiteral("seed-%1").arg(i, 3, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(inputs.at(i)) != inputs.at(i).size())
            return false;
    }
    return true;
}

// wharfcenter.ini as operators write it, right and wrong.
QList<QByteArray> centerSettingsSeeds() {
    // Each element is a whole file without length bytes. Adjacent literals join into one element,
    // so the first three lines are a single file and the commas alone separate the seeds. The
    // faulty ones include a misspelled section, an empty list item, a missing comma, an empty
    // value and an unclosed section header.
    return {
        "[CENTER]\nPORT=55000\nBIND=\nRELAYPORTS=40000-40999\nSTATUSPORT=9100\n"
        "STATUSBIND=::1\n[ACCESS]\nlaptop = build, files\n* = files\n[NODES]\n"
        "build = 10.1.0.5\nfiles = 10.1.0.0/16, fd00::/8\n",
        "; comment\n# comment\n\n[center]\n probeinterval = \"10\" \nPROBETIMEOUT=30\n",
        "[ACESS]\nalice = bob\n",
        "[ACCESS]\nalice = bob,,carol\nbob = carol dave\n",
        "[NODES]\nbob =\n",
        "PORT=1\n[CENTER\nPORT=2\nPORT=3\n",
        utf16File(QStringLiteral("[CENTER]\r\nMAXNODES=5\r\n[ACCESS]\r\n窓 = *\r\n")),
    };
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    // The && chain stops at the first failure: later directories are not written, while files
    // already written stay in place.
    const bool ok =
        writeAll(root.filePath(QStringLiteral("frames")), oneOfEach()) &&
        writeAll(root.filePath(QStringLiteral("control")), centerStreams()) &&
        writeAll(root.filePath(QStringLiteral("center")), nodeStreams()) &&
        writeAll(root.filePath(QStringLiteral("settings")), settingsSeeds()) &&
        writeAll(root.filePath(QStringLiteral("centersettings")), centerSettingsSeeds());
    if (!ok) {
        std::fprintf(stderr, "cannot write the seed corpora under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
