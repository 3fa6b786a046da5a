// Tests of the control message layouts: every builder byte for byte against frames written out
// by hand here, every parser against the same frames, text fields, and reads that must stop at a
// frame's own end.
#include "platform/base/Trace.h"
#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageType.h"

#include <QTest>

#include <cstring>
#include <memory>

namespace {
// A frame written out independently of the code under test: zero bytes, little-endian values
// put by shifting, text as UTF-16LE units.
struct Image {
    QByteArray bytes;
    // Starts from zeros and fills the header: mark at 0, header length 20 at 4, body length at 8,
    // type at 16. The sequence number at 12 stays zero, as in a frame fresh from a builder. Gaps
    // and unused text units need no further work, since they are expected to be zero.
    Image(quint32 type, int bodyLength) : bytes(20 + bodyLength, '\0') {
        u32(0, 0x10000002).u32(4, 20).u32(8, quint32(bodyLength)).u32(16, type);
    }
    // Offsets count from the start of the frame, so the body begins at 20. The value is stored low
    // byte first, so 40002 (0x9C42) becomes 42 9C 00 00. Writing single bytes also allows offsets
    // that are not multiples of 4, such as 114. Returning the object lets the calls be chained.
    Image& u32(int offset, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
        return *this;
    }
    // Writes two bytes per UTF-16 unit, low byte first, so "A" becomes 41 00. No terminator is
    // written: a shorter text is ended by the zeros already there, and one of 32 units fills its
    // 64-byte field without any.
    Image& text(int offset, const QString& s) {
        for (int i = 0; i < s.size(); ++i) {
            bytes[offset + 2 * i] = char(s.at(i).unicode() & 0xFF);
            bytes[offset + 2 * i + 1] = char(s.at(i).unicode() >> 8);
        }
        return *this;
    }
    // Lets an Image stand where a QByteArray is wanted. The data rows still convert explicitly,
    // because QTest's stream operator records the type it is given and the columns are declared as
    // QByteArray.
    operator QByteArray() const { return bytes; }
};

// Reads from the highest byte down, the reverse of Image::u32. The cast to quint8 keeps bytes from
// 0x80 up from being sign-extended into the upper bits.
quint32 u32At(const QByteArray& frame, int offset) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | quint8(frame.at(offset + i));
    return v;
}

QStringList serviceNames(int n) {
    QStringList names;
    for (int i = 0; i < n; ++i)
        names << QStringLiteral("svc%1").arg(i);
    return names;
}

// Exactly `bytes` on the heap with nothing after it, so a read past the end trips ASan.
std::unique_ptr<char[]> exactCopy(const QByteArray& bytes) {
    // A QByteArray keeps a zero byte behind its data, which would hide a read one byte too far.
    // The array here has no such spare byte. The caller has to hold the returned pointer for as
    // long as a view on it is used.
    auto copy = std::make_unique<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.constData(), bytes.size());
    return copy;
}

using Entries = QList<QPair<QString, QString>>;
} // namespace

// Expected frames come from Image and not from the codec, so a mistake shared by builder and
// parser cannot cancel itself out. The tests go from exact layouts through text fields and counts
// to frames whose declared lengths disagree with the bytes received; for several of those the
// input is copied to a buffer of exactly its size first.
class TestControlMessages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void buildersAreByteExact_data() {
        using C = ControlMessageCodec;
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("length");
        // The body is 742 bytes: a 64-byte name at 20, the kind at 84, the flag at 114, the count
        // at 118, and ten 64-byte name slots from 122, ending at 762. The message passes a count
        // of 0 while 2 is expected in the frame, because the builder counts the list itself.
        QTest::newRow("NodeRegister")
            << C::build(NodeRegisterMsg{"node-A", 2, 1, {"web", "ssh"}, 0})
            << QByteArray(Image(NodeRegister, 742)
                              .text(20, "node-A")
                              .u32(84, 2)
                              .u32(114, 1)
                              .u32(118, 2)
                              .text(122, "web")
                              .text(186, "ssh"))
            << 762;
        QTest::newRow("NodeRegisterResult")
            << C::build(NodeRegisterResultMsg{7})
            << QByteArray(Image(NodeRegisterResult, 4).u32(20, 7)) << 24;
        QTest::newRow("ProbeAnswer")
            << C::build(ProbeAnswerMsg{}) << QByteArray(Image(ProbeAnswer, 0)) << 20;
        QTest::newRow("Probe") << C::build(ProbeMsg{}) << QByteArray(Image(Probe, 0)) << 20;
        // The count at 20 is followed by entries of 128 bytes, 64 for the node and 64 for the
        // service. The second entry therefore starts at 24 + 128 = 152, and the frame is 20 + 4 +
        // 256 = 280 bytes long.
        QTest::newRow("ConnectServiceList")
            << C::build(ConnectServiceListMsg{0, {{"A", "S1"}, {"B", "S2"}}, false})
            << QByteArray(Image(ConnectServiceList, 4 + 2 * 128)
                              .u32(20, 2)
                              .text(24, "A")
                              .text(88, "S1")
                              .text(152, "B")
                              .text(216, "S2"))
            << 280;
        QTest::newRow("ConnectSessionRequest")
            << C::build(ConnectSessionRequestMsg{"me", 7, "A", "S1"})
            << QByteArray(Image(ConnectSessionRequest, 196)
                              .text(20, "me")
                              .u32(84, 7)
                              .text(88, "A")
                              .text(152, "S1"))
            << 216;
        // The body is 64 + 4 + 4 + 64 + 64 + 4 = 204 bytes. ConnectRelayOpen below has the same
        // layout, with the relay port at 220 in place of the result.
        QTest::newRow("ConnectSessionResult")
            << C::build(ConnectSessionResultMsg{"center", 7, 99, "A", "S1", 1})
            << QByteArray(Image(ConnectSessionResult, 204)
                              .text(20, "center")
                              .u32(84, 7)
                              .u32(88, 99)
                              .text(92, "A")
                              .text(156, "S1")
                              .u32(220, 1))
            << 224;
        QTest::newRow("ConnectRelayOpen")
            << C::build(ConnectRelayOpenMsg{"center", 7, 99, "A", "S1", 40001})
            << QByteArray(Image(ConnectRelayOpen, 204)
                              .text(20, "center")
                              .u32(84, 7)
                              .u32(88, 99)
                              .text(92, "A")
                              .text(156, "S1")
                              .u32(220, 40001))
            << 224;
        QTest::newRow("ConnectRelayResult")
            << C::build(ConnectRelayResultMsg{99, 1})
            << QByteArray(Image(ConnectRelayResult, 8).u32(20, 99).u32(24, 1)) << 28;
        // Here the session number comes first, which moves the texts to 24, 88 and 156 with the
        // port between the last two: 4 + 64 + 64 + 4 + 64 = 200.
        QTest::newRow("PublicSessionRequest")
            << C::build(PublicSessionRequestMsg{5, "center", "web", 40002, "peer"})
            << QByteArray(Image(PublicSessionRequest, 200)
                              .u32(20, 5)
                              .text(24, "center")
                              .text(88, "web")
                              .u32(152, 40002)
                              .text(156, "peer"))
            << 220;
        // A signed id travels as its two's complement, so -3 is FD FF FF FF in the frame.
        QTest::newRow("PublicRelayResult negative id")
            << C::build(PublicRelayResultMsg{-3, 0})
            << QByteArray(Image(PublicRelayResult, 8).u32(20, 0xFFFFFFFD).u32(24, 0)) << 28;
        QTest::newRow("PublicLocalOpen") << C::build(PublicLocalOpenMsg{5})
                                         << QByteArray(Image(PublicLocalOpen, 4).u32(20, 5)) << 24;
        QTest::newRow("PublicLocalResult")
            << C::build(PublicLocalResultMsg{5, 1})
            << QByteArray(Image(PublicLocalResult, 8).u32(20, 5).u32(24, 1)) << 28;
        // An echo body is raw bytes with no fixed size and no terminator, so five characters make
        // a 25-byte frame.
        QTest::newRow("Echo") << C::build(EchoMsg{"hello"})
                              << QByteArray(Image(Echo, 5).bytes.replace(20, 5, "hello")) << 25;
    }
    void buildersAreByteExact() {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, expected);
        QFETCH(int, length);
        // The length is a literal in each row and is compared first, so a wrong size is reported
        // as two plain numbers before the hex text of the whole frame.
        QCOMPARE(built.size(), length);
        QCOMPARE(built.toHex(), expected.toHex());
    }

    // Each parser reads the hand-written frame of its type back into the values it was built from.
    void parsersReadTheSameLayout() {
        using C = ControlMessageCodec;
        // The flag at 114 is left untouched and has to read as 0, and the count at 118 decides
        // that one name is read from the ten slots.
        const QByteArray reg =
            Image(NodeRegister, 742).text(20, "n").u32(84, 2).u32(118, 1).text(122, "web");
        QCOMPARE(C::parseNodeRegister(ControlFrameView(reg)),
                 (NodeRegisterMsg{"n", 2, 0, {"web"}, 1}));
        const QByteArray result = Image(NodeRegisterResult, 4).u32(20, 1);
        QCOMPARE(C::parseNodeRegisterResult(ControlFrameView(result)).result, 1);
        const QByteArray request = Image(ConnectSessionRequest, 196)
                                       .text(20, "me")
                                       .u32(84, 7)
                                       .text(88, "A")
                                       .text(152, "S");
        QCOMPARE(C::parseConnectSessionRequest(ControlFrameView(request)),
                 (ConnectSessionRequestMsg{"me", 7, "A", "S"}));
        // One frame serves two parsers, since both messages share the layout: the value at 220 is
        // read once as a result and once as a relay port. The header names ConnectSessionResult in
        // both cases, so parseConnectRelayOpen goes by offsets and leaves checking the type to its
        // caller.
        Image answer(ConnectSessionResult, 204);
        answer.text(20, "c").u32(84, 7).u32(88, 99).text(92, "A").text(156, "S").u32(220, 40001);
        const QByteArray answerBytes = answer;
        QCOMPARE(C::parseConnectSessionResult(ControlFrameView(answerBytes)),
                 (ConnectSessionResultMsg{"c", 7, 99, "A", "S", 40001}));
        QCOMPARE(C::parseConnectRelayOpen(ControlFrameView(answerBytes)),
                 (ConnectRelayOpenMsg{"c", 7, 99, "A", "S", 40001}));
        // Again one frame for three parsers, all reading an id at 20 and a result at 24.
        const QByteArray relayResult = Image(ConnectRelayResult, 8).u32(20, 99).u32(24, 1);
        QCOMPARE(C::parseConnectRelayResult(ControlFrameView(relayResult)),
                 (ConnectRelayResultMsg{99, 1}));
        QCOMPARE(C::parsePublicRelayResult(ControlFrameView(relayResult)),
                 (PublicRelayResultMsg{99, 1}));
        QCOMPARE(C::parsePublicLocalResult(ControlFrameView(relayResult)),
                 (PublicLocalResultMsg{99, 1}));
        // All bits set in the session number have to come back as -1, the counterpart of the
        // negative id in the builder test.
        const QByteArray session = Image(PublicSessionRequest, 200)
                                       .u32(20, 0xFFFFFFFF)
                                       .text(24, "c")
                                       .text(88, "web")
                                       .u32(152, 40002)
                                       .text(156, "peer");
        QCOMPARE(C::parsePublicSessionRequest(ControlFrameView(session)),
                 (PublicSessionRequestMsg{-1, "c", "web", 40002, "peer"}));
        const QByteArray localOpen = Image(PublicLocalOpen, 4).u32(20, 5);
        QCOMPARE(C::parsePublicLocalOpen(ControlFrameView(localOpen)).sessionID, 5);
    }

    // A text field has 32 units, of which a builder fills at most 31 so that a zero always ends
    // it: 40 characters become 31. The cut must not split a surrogate pair. 30 characters and an
    // emoji need 32 units, so the whole pair goes and 30 remain, while 29 and an emoji are exactly
    // 31 and stay complete.
    void textFields_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one surrogate pair
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("31 chars") << QString(31, 'a') << QString(31, 'a');
        QTest::newRow("40 chars") << QString(40, 'b') << QString(31, 'b');
        QTest::newRow("japanese") << QString::fromUtf8("ノード名称")
                                  << QString::fromUtf8("ノード名称");
        QTest::newRow("pair split by the cut") << QString(30, 'c') + emoji << QString(30, 'c');
        QTest::newRow("pair ends at the cut")
            << QString(29, 'd') + emoji << QString(29, 'd') + emoji;
        // Byte-order marks are ordinary units inside a field: neither dropped nor obeyed.
        const QString marked = QString(QChar(0xFEFF)) + QChar(0xFFFE) + "n";
        QTest::newRow("leading byte-order mark") << marked << marked;
        const QString swapped = QString(QChar(0xFFFE)) + "AB";
        QTest::newRow("leading swapped mark") << swapped << swapped;
    }
    void textFields() {
        QFETCH(QString, text);
        QFETCH(QString, sent);
        const QByteArray frame = ControlMessageCodec::build(NodeRegisterMsg{text, 2, 0, {}, 0});
        const QByteArray expected = Image(NodeRegister, 742).text(20, sent).u32(84, 2);
        // Compares only the 64 bytes of the name field, including the zeros behind the text, so
        // remains of a cut text would be noticed.
        QCOMPARE(frame.mid(20, 64).toHex(), expected.mid(20, 64).toHex());
        QCOMPARE(ControlFrameView(frame).textAt(20), sent);
    }

    void textWithoutTerminatorStopsAt32Units() {
        // The service name fills its field; the port after it must not be read as text.
        QByteArray frame =
            Image(PublicSessionRequest, 200).text(88, QString(32, 'Z')).u32(152, 0x00420042);
        // 32 letters fill bytes 88 to 151 and leave no room for a zero. The port value 0x00420042
        // is chosen to look like text: a read that ran on into 152 would append "BB" to the name.
        const PublicSessionRequestMsg msg =
            ControlMessageCodec::parsePublicSessionRequest(ControlFrameView(frame));
        QCOMPARE(msg.serviceName, QString(32, 'Z'));
        QCOMPARE(msg.relayPort, 0x00420042);

        // Lone surrogates are carried as they are and are safe to trace.
        const QString lone = QString(QChar(0xD800)) + 'a' + QChar(0xDC00);
        frame = Image(PublicSessionRequest, 200).text(88, lone);
        const QString read = ControlFrameView(frame).textAt(88);
        // Both lone halves and the letter between them survive as three units, neither replaced
        // nor dropped.
        QCOMPARE(read.size(), 3);
        QVERIFY(!Trace::text(read).isEmpty());
    }

    // The frame has ten slots, so of twelve names the last two are left out, and the count has to
    // say 10. A count of 12 would point a reader at two slots beyond the end.
    void nodeRegisterServiceCount_data() {
        QTest::addColumn<int>("services");
        QTest::addColumn<int>("sentCount");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("ten") << 10 << 10;
        QTest::newRow("twelve: first ten travel") << 12 << 10;
    }
    void nodeRegisterServiceCount() {
        QFETCH(int, services);
        QFETCH(int, sentCount);
        const QByteArray frame =
            ControlMessageCodec::build(NodeRegisterMsg{"node", 2, 0, serviceNames(services), 99});
        // The message is built with a count of 99, which must not reach the frame. The expected
        // image takes its count from the row.
        Image expected(NodeRegister, 742);
        expected.text(20, "node").u32(84, 2).u32(118, quint32(sentCount));
        // Slots are 64 bytes apart, so the tenth starts at 122 + 64 * 9 = 698 and ends at 762, the
        // end of the frame.
        for (int i = 0; i < sentCount; ++i)
            expected.text(122 + 64 * i, QStringLiteral("svc%1").arg(i));
        QCOMPARE(frame.size(), 762);
        QCOMPARE(frame.toHex(), expected.bytes.toHex());
        const NodeRegisterMsg parsed =
            ControlMessageCodec::parseNodeRegister(ControlFrameView(frame));
        QCOMPARE(parsed.serviceCount, sentCount);
        QCOMPARE(parsed.serviceNames, serviceNames(sentCount));
    }

    void echoReply_data() {
        QTest::addColumn<QByteArray>("received"); // the frame plus whatever followed it
        QTest::addColumn<int>("frameLength");     // 0: no reply expected
        QByteArray body(100, '\0');
        for (int i = 0; i < body.size(); ++i)
            body[i] = char(i * 7 + 1);
        // A sequence number of 41 is put in so that the copied header can be told from a fresh
        // one. The codec is expected to keep it; giving the reply its own number is left to the
        // sending side.
        QByteArray echo = Image(Echo, 100).u32(12, 41);
        echo.replace(20, 100, body);
        QTest::newRow("100-byte body") << echo << 120;
        // The reply has to end at the declared 120 bytes and leave out the 50 that follow.
        QTest::newRow("followed by other bytes") << echo + QByteArray(50, '\x5A') << 120;
        QByteArray wideHeader = echo;
        // The header now declares 24 bytes and the body 96, which is still 120 in total. The reply
        // copies by total length, so the four extra header bytes travel along unchanged.
        wideHeader.replace(4, 4, QByteArray("\x18\0\0\0", 4))
            .replace(8, 4, QByteArray("\x60\0\0\0", 4));
        QTest::newRow("24-byte header") << wideHeader << 120;
        // 100 of 120 declared bytes are present. An empty result is expected instead of a
        // shortened reply.
        QTest::newRow("declared longer than received") << echo.left(100) << 0;
        // A header length of 4 and an empty body declare 4 bytes, fewer than the 20 that hold the
        // type to be replaced.
        QTest::newRow("declared shorter than a header")
            << QByteArray(Image(Echo, 0).u32(4, 4)) << 0;
    }
    void echoReply() {
        QFETCH(QByteArray, received);
        QFETCH(int, frameLength);
        const auto exact = exactCopy(received);
        const QByteArray reply =
            ControlMessageCodec::buildEchoReply(ControlFrameView(exact.get(), received.size()));
        QCOMPARE(reply.size(), frameLength);
        if (frameLength == 0)
            return;
        QCOMPARE(u32At(reply, 16), quint32(EchoReply));
        // The first 16 bytes, sequence number included, are the sender's own; the type at 16 is
        // the one header field that changes.
        QCOMPARE(reply.left(16).toHex(), received.left(16).toHex());
        QCOMPARE(reply.mid(20).toHex(), received.mid(20, frameLength - 20).toHex());
    }

    void connectServiceList_data() {
        QTest::addColumn<QByteArray>("received"); // the frame plus whatever followed it
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<bool>("truncated");
        const Entries two{{"A", "S1"}, {"B", "S2"}};
        // Makes a list with a freely chosen count and body length and one entry filled in. The
        // chained calls return a reference to a temporary, but the lambda's deduced return type is
        // Image itself, so the caller gets a copy.
        auto list = [](int count, int bodyLength) {
            return Image(ConnectServiceList, bodyLength)
                .u32(20, quint32(count))
                .text(24, "A")
                .text(88, "S1");
        };
        // The body has room for one entry (4 + 128 = 132) and holds one, yet a count of 0 means it
        // is not read. A count of -1 is treated the same way, and neither is reported as
        // truncated.
        QTest::newRow("count 0") << QByteArray(list(0, 132)) << Entries{} << false;
        QTest::newRow("negative count") << QByteArray(list(-1, 132)) << Entries{} << false;
        const QByteArray twoEntries = list(2, 260).text(152, "B").text(216, "S2");
        QTest::newRow("two entries") << twoEntries << two << false;
        // Five entries are claimed, but 260 - 4 = 256 bytes hold two. Those two are kept and the
        // flag reports the rest as missing.
        QTest::newRow("count beyond the frame")
            << QByteArray(list(5, 260).text(152, "B").text(216, "S2")) << two << true;
        // 196 - 4 = 192 bytes hold one entry and the node name of a second. The half entry is left
        // out altogether, not returned with an empty service.
        QTest::newRow("second entry cut short")
            << QByteArray(list(2, 196).text(152, "B")) << Entries{two.at(0)} << true;
        // The count has to be checked against the bytes present before it is used: 0x7FFFFFFF
        // entries of 128 bytes would overflow a 32-bit size.
        QTest::newRow("huge count, no entries")
            << QByteArray(Image(ConnectServiceList, 4).u32(20, 0x7FFFFFFF)) << Entries{} << true;
        // A second entry lies in the buffer right after a frame that declares only one.
        QTest::newRow("entry after the frame's end")
            << QByteArray(list(2, 132)) + QByteArray(twoEntries).mid(152, 128) << Entries{two.at(0)}
            << true;
    }
    void connectServiceList() {
        QFETCH(QByteArray, received);
        QFETCH(Entries, entries);
        QFETCH(bool, truncated);
        const auto exact = exactCopy(received);
        const ConnectServiceListMsg msg = ControlMessageCodec::parseConnectServiceList(
            ControlFrameView(exact.get(), received.size()));
        QCOMPARE(msg.entries, entries);
        QCOMPARE(msg.truncated, truncated);
    }

    void viewNeverReadsPastTheFrame() {
        // A PublicSessionRequest whose header declares a 4-byte body, followed by the fields of
        // a complete request (as an earlier, longer frame could have left them).
        QByteArray slot = Image(PublicSessionRequest, 200)
                              .u32(20, 5)
                              .text(88, "web")
                              .u32(152, 40002)
                              .text(156, "peer");
        // The header now declares 20 + 4 = 24 bytes, while the view is given all 220.
        slot.replace(8, 4, QByteArray("\x04\0\0\0", 4));
        const auto exact = exactCopy(slot);
        const ControlFrameView view(exact.get(), slot.size());
        QCOMPARE(view.frameLength(), 24u);
        QCOMPARE(view.extent(), 24);
        // Only the session number at 20 to 23 lies within the frame. The service, the port and the
        // peer are in the buffer but beyond the end, and have to read as empty and 0.
        QCOMPARE(ControlMessageCodec::parsePublicSessionRequest(view),
                 (PublicSessionRequestMsg{5, "", "", 0, ""}));
        QCOMPARE(view.int32At(22), 0); // straddles the end: the two bytes inside are zero too
        QCOMPARE(view.bytes().size(), 24);

        // Fewer bytes than a header: missing header bytes read as zero.
        const auto tenBytes = exactCopy(slot.left(10));
        const ControlFrameView partial(tenBytes.get(), 10);
        QCOMPARE(partial.type(), 0u);
        // Ten bytes include the two low bytes of the body length, 04 00. With the missing two
        // taken as zero the value is 4, so a partly received field gives a number that must not be
        // relied on until isComplete() holds.
        QCOMPARE(partial.bodyLength(), 4u);
        QCOMPARE(partial.int32At(20), 0);
        QCOMPARE(partial.textAt(10), QString());
        QVERIFY(partial.extent() <= 10);
        QVERIFY(!partial.isComplete());

        // With a null pointer the given length of 100 counts for nothing, and the fields read as
        // zero or empty.
        const ControlFrameView nothing(nullptr, 100);
        QCOMPARE(nothing.type(), 0u);
        QCOMPARE(nothing.int32At(20), 0);
        QCOMPARE(nothing.textAt(20), QString());
    }

    void frameLengthNeverWraps() {
        // 0xFFFFFFFF + 0x30 would wrap to 47 and pose as a small, complete frame.
        const QByteArray frame =
            Image(Echo, 0).u32(4, 0xFFFFFFFF).u32(8, 0x30) + QByteArray(40, 'x');
        const ControlFrameView view(frame);
        // The sum stops at the largest 32-bit value instead of wrapping. The buffer has 60 bytes,
        // enough for a wrapped 47, so isComplete() would otherwise say yes and an echo reply would
        // be built from it.
        QCOMPARE(view.frameLength(), 0xFFFFFFFFu);
        QVERIFY(!view.isComplete());
        QVERIFY(ControlMessageCodec::buildEchoReply(view).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestControlMessages)
#include "tst_controlmessages.moc"
