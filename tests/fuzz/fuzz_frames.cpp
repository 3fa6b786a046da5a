// Fuzz target: the frame reader and the message codec over arbitrary bytes. Every header field,
// every parser and the echo reply must stay inside the bytes given; what a parser reads must
// build into a frame that parses back to the same fields once texts are cut to their wire size;
// the receive queue must hand back exactly what it took.
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageQueue.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Parsing what build() made of a parsed message gives the same message again: a second
// round trip changes nothing.
template <typename Msg, typename Parse>
void roundTrip(const ControlFrameView& view, Parse parse) {
    const Msg first = parse(view);
    const QByteArray built = ControlMessageCodec::build(first);
    const ControlFrameView builtView(built);
    check(builtView.isComplete());
    check(qsizetype(builtView.frameLength()) == built.size());
    check(builtView.magic() == kControlMagic);
    check(builtView.headerLength() == quint32(kControlHeaderLength));
    const Msg second = parse(builtView);
    const QByteArray rebuilt = ControlMessageCodec::build(second);
    check(rebuilt == built);
    check(parse(ControlFrameView(rebuilt)) == second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qsizetype available = qsizetype(size);
    const char* bytes = reinterpret_cast<const char*>(data);
    const ControlFrameView view(bytes, available);

    // Header reads and extent arithmetic.
    (void)view.magic();
    (void)view.sequence();
    const quint64 declared = quint64(view.headerLength()) + view.bodyLength();
    check(view.frameLength() == (declared > 0xFFFFFFFFu ? 0xFFFFFFFFu : quint32(declared)));
    check(view.extent() >= 0 && view.extent() <= available);
    check(view.isComplete() == (view.frameLength() >= quint32(kControlHeaderLength) &&
                                qsizetype(view.frameLength()) <= available));
    check(view.bytes().size() == view.extent());
    for (int offset : {-4, 0, 16, 20, 84, 220, 742, 0x8100})
        (void)view.uint32At(offset);
    for (int offset : {-64, 0, 20, 24, 88, 156, 0x80FF}) {
        const QString text = view.textAt(offset);
        check(text.size() <= kControlTextUnits);
    }

    // Every parser, whatever the type field says, and its round trip through build().
    (void)ControlMessageCodec::parseNodeRegister(view);
    roundTrip<NodeRegisterResultMsg>(view, ControlMessageCodec::parseNodeRegisterResult);
    roundTrip<ConnectSessionRequestMsg>(view, ControlMessageCodec::parseConnectSessionRequest);
    roundTrip<ConnectSessionResultMsg>(view, ControlMessageCodec::parseConnectSessionResult);
    roundTrip<ConnectRelayOpenMsg>(view, ControlMessageCodec::parseConnectRelayOpen);
    roundTrip<ConnectRelayResultMsg>(view, ControlMessageCodec::parseConnectRelayResult);
    roundTrip<PublicSessionRequestMsg>(view, ControlMessageCodec::parsePublicSessionRequest);
    roundTrip<PublicRelayResultMsg>(view, ControlMessageCodec::parsePublicRelayResult);
    roundTrip<PublicLocalOpenMsg>(view, ControlMessageCodec::parsePublicLocalOpen);
    roundTrip<PublicLocalResultMsg>(view, ControlMessageCodec::parsePublicLocalResult);

    const ConnectServiceListMsg list = ControlMessageCodec::parseConnectServiceList(view);
    check(list.entries.size() <= qMax(0, list.count));
    const QByteArray listFrame = ControlMessageCodec::build(list);
    check(qsizetype(ControlFrameView(listFrame).frameLength()) == listFrame.size());

    NodeRegisterMsg node = ControlMessageCodec::parseNodeRegister(view);
    check(node.serviceNames.size() <= NodeRegisterMsg::kMaxServiceNames);
    const QByteArray nodeFrame = ControlMessageCodec::build(node);
    check(nodeFrame.size() == 762);

    const EchoMsg echo = ControlMessageCodec::parseEcho(view);
    check(echo.body.size() <= view.extent());
    const QByteArray reply = ControlMessageCodec::buildEchoReply(view);
    if (!reply.isEmpty()) {
        check(view.isComplete());
        check(reply.size() == qsizetype(view.frameLength()));
        const ControlFrameView replyView(reply);
        check(replyView.type() == 21);
        check(std::memcmp(reply.constData(), bytes, 12) == 0);
        check(std::memcmp(reply.constData() + 20, bytes + 20, size_t(reply.size() - 20)) == 0);
    }

    // The queue keeps what it takes, byte for byte, and hands back nothing of an earlier entry.
    static ControlMessageQueue queue;
    const int taken = queue.enqueue(view.extent(), bytes);
    check(taken == (view.extent() <= ControlMessageQueue::kMaxEntryLength ? 1 : 0));
    if (taken) {
        QByteArray out;
        check(queue.dequeue(out) == 1);
        check(out.size() >= view.extent());
        check(std::memcmp(out.constData(), bytes, size_t(view.extent())) == 0);
        for (qsizetype i = view.extent(); i < out.size(); ++i)
            check(out[i] == 0);
    }
    check(queue.count() == 0);
    return 0;
}
