// Every control message's layout, in one place: offsets, body lengths, builders and parsers.
#include "protocol/ControlMessageCodec.h"

#include "protocol/ControlFrameBuilder.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QtEndian>

namespace {
// Offsets count from the start of the frame; the body begins at 20.
namespace NodeRegisterLayout {
// The body ends with the last name field: 122 + 10 * 64 = 762 = 20 + 742. A change to one offset
// or to the number of names has to keep this sum.
constexpr int kBodyLength = 742;
constexpr int kNodeName = 20;
constexpr int kAgentKind = 84; // followed by 26 reserved zero bytes
// 84 + 4 + 26 = 114, which is not a multiple of four. This field and the count after it are
// therefore unaligned, so read and write them through the view and the builder, not through a cast
// pointer.
constexpr int kUpdateFlag = 114;
constexpr int kServiceCount = 118;
constexpr int kServiceNames = 122; // 10 text fields
} // namespace NodeRegisterLayout

namespace ServiceListLayout {
constexpr int kCount = 20;
constexpr int kEntries = 24;
// Two 64-byte text fields. Entry i starts at 24 + 128 * i, so the service name of entry 2 lies at
// 24 + 256 + 64 = 344.
constexpr int kEntryLength = 128;
constexpr int kEntryNodeName = 0;
constexpr int kEntryServiceName = 64;
} // namespace ServiceListLayout

namespace ConnectRequestLayout {
// 152 + 64 = 216 = 20 + 196: the service name is the last field.
constexpr int kBodyLength = 196;
constexpr int kNodeName = 20;
constexpr int kRequestId = 84;
constexpr int kEntryNodeName = 88;
constexpr int kEntryServiceName = 152;
} // namespace ConnectRequestLayout

// Shared by ConnectSessionResult (12) and ConnectRelayOpen (13).
namespace ConnectAnswerLayout {
// The connect request's fields with a session id inserted after the request id, which moves both
// entry names up by 4, and one more integer at the end: 220 + 4 = 224 = 20 + 204.
constexpr int kBodyLength = 204;
constexpr int kNodeName = 20;
constexpr int kRequestId = 84;
constexpr int kSessionId = 88;
constexpr int kEntryNodeName = 92;
constexpr int kEntryServiceName = 156;
// The message type decides the meaning: a result in type 12, a relay port in type 13.
constexpr int kResultOrRelayPort = 220;
} // namespace ConnectAnswerLayout

namespace PublicRequestLayout {
// Here the session id comes before the node name, unlike in the connect messages, so their offsets
// cannot be reused. The end is 156 + 64 = 220 = 20 + 200.
constexpr int kBodyLength = 200;
constexpr int kSessionId = 20;
constexpr int kNodeName = 24;
constexpr int kServiceName = 88;
constexpr int kRelayPort = 152;
constexpr int kReqNode = 156;
} // namespace PublicRequestLayout

// ConnectRelayResult, PublicRelayResult, PublicLocalResult; PublicLocalOpen has the first field.
namespace SessionResultLayout {
constexpr int kBodyLength = 8;
constexpr int kSessionId = 20;
constexpr int kResult = 24;
} // namespace SessionResultLayout

constexpr int kSingleInt32Body = 4; // NodeRegisterResult, PublicLocalOpen
constexpr int kFirstBodyField = 20;

// Shared by the three messages that carry just a session id and a result; only the type in the
// header tells them apart on the wire.
QByteArray buildSessionResult(quint32 type, qint32 sessionID, qint32 result) {
    using namespace SessionResultLayout;
    ControlFrameBuilder b(type, kBodyLength);
    b.putInt32(kSessionId, sessionID);
    b.putInt32(kResult, result);
    return b.frame();
}

// Both connect answers go through here so that their common fields cannot drift apart. The caller
// passes its own result or relay port as lastField.
QByteArray buildConnectAnswer(quint32 type, const QString& nodeName, qint32 requestId,
                              qint32 sessionID, const QString& entryNode,
                              const QString& entryService, qint32 lastField) {
    using namespace ConnectAnswerLayout;
    ControlFrameBuilder b(type, kBodyLength);
    b.putText(kNodeName, nodeName);
    b.putInt32(kRequestId, requestId);
    b.putInt32(kSessionId, sessionID);
    b.putText(kEntryNodeName, entryNode);
    b.putText(kEntryServiceName, entryService);
    b.putInt32(kResultOrRelayPort, lastField);
    return b.frame();
}

// The reading counterpart: the common fields, and the last one into `lastField`.
template <class Msg>
Msg parseConnectAnswer(const ControlFrameView& frame, qint32 Msg::*lastField) {
    using namespace ConnectAnswerLayout;
    // The fields are assigned by name, so a message type used here must have these five members.
    // The member pointer selects the sixth, which is named differently in each message.
    Msg msg;
    msg.nodeName = frame.textAt(kNodeName);
    msg.requestId = frame.int32At(kRequestId);
    msg.sessionID = frame.int32At(kSessionId);
    msg.entryNodeName = frame.textAt(kEntryNodeName);
    msg.entryServiceName = frame.textAt(kEntryServiceName);
    msg.*lastField = frame.int32At(kResultOrRelayPort);
    return msg;
}
} // namespace

QByteArray ControlMessageCodec::build(const NodeRegisterMsg& msg) {
    using namespace NodeRegisterLayout;
    // The count sent is the number of names actually written, not the size of the list, so a
    // receiver never looks for names that were cut. Name fields beyond the count keep the
    // builder's zeros.
    const int count =
        int(qMin<qsizetype>(msg.serviceNames.size(), NodeRegisterMsg::kMaxServiceNames));
    ControlFrameBuilder b(NodeRegister, kBodyLength);
    b.putText(kNodeName, msg.nodeName);
    b.putInt32(kAgentKind, msg.agentKind);
    b.putInt32(kUpdateFlag, msg.updateFlag);
    b.putInt32(kServiceCount, count);
    for (int i = 0; i < count; ++i)
        b.putText(kServiceNames + i * kControlTextBytes, msg.serviceNames.at(i));
    return b.frame();
}

QByteArray ControlMessageCodec::build(const NodeRegisterResultMsg& msg) {
    ControlFrameBuilder b(NodeRegisterResult, kSingleInt32Body);
    b.putInt32(kFirstBodyField, msg.result);
    return b.frame();
}

// Probes and their answers have no body: the frame is the 20-byte header and the type says
// everything.
QByteArray ControlMessageCodec::build(const ProbeAnswerMsg&) {
    return ControlFrameBuilder(ProbeAnswer, 0).frame();
}

QByteArray ControlMessageCodec::build(const ProbeMsg&) {
    return ControlFrameBuilder(Probe, 0).frame();
}

QByteArray ControlMessageCodec::build(const ConnectServiceListMsg& msg) {
    using namespace ServiceListLayout;
    // Capped before the body length is computed, so the buffer, the count field and the loop all
    // agree. Three entries give a body of 4 + 3 * 128 = 388 bytes and a frame of 408; an empty
    // list still sends its zero count.
    const int count = int(qMin<qsizetype>(msg.entries.size(), ConnectServiceListMsg::kMaxEntries));
    ControlFrameBuilder b(ConnectServiceList, 4 + count * kEntryLength);
    b.putInt32(kCount, count);
    for (int i = 0; i < count; ++i) {
        const int entry = kEntries + i * kEntryLength;
        b.putText(entry + kEntryNodeName, msg.entries.at(i).first);
        b.putText(entry + kEntryServiceName, msg.entries.at(i).second);
    }
    return b.frame();
}

QByteArray ControlMessageCodec::build(const ConnectSessionRequestMsg& msg) {
    using namespace ConnectRequestLayout;
    ControlFrameBuilder b(ConnectSessionRequest, kBodyLength);
    b.putText(kNodeName, msg.nodeName);
    b.putInt32(kRequestId, msg.requestId);
    b.putText(kEntryNodeName, msg.entryNodeName);
    b.putText(kEntryServiceName, msg.entryServiceName);
    return b.frame();
}

QByteArray ControlMessageCodec::build(const ConnectSessionResultMsg& msg) {
    return buildConnectAnswer(ConnectSessionResult, msg.nodeName, msg.requestId, msg.sessionID,
                              msg.entryNodeName, msg.entryServiceName, msg.result);
}

QByteArray ControlMessageCodec::build(const ConnectRelayOpenMsg& msg) {
    return buildConnectAnswer(ConnectRelayOpen, msg.nodeName, msg.requestId, msg.sessionID,
                              msg.entryNodeName, msg.entryServiceName, msg.relayPort);
}

QByteArray ControlMessageCodec::build(const ConnectRelayResultMsg& msg) {
    return buildSessionResult(ConnectRelayResult, msg.sessionID, msg.result);
}

QByteArray ControlMessageCodec::build(const PublicSessionRequestMsg& msg) {
    using namespace PublicRequestLayout;
    ControlFrameBuilder b(PublicSessionRequest, kBodyLength);
    b.putInt32(kSessionId, msg.sessionID);
    b.putText(kNodeName, msg.nodeName);
    b.putText(kServiceName, msg.serviceName);
    b.putInt32(kRelayPort, msg.relayPort);
    b.putText(kReqNode, msg.reqNode);
    return b.frame();
}

QByteArray ControlMessageCodec::build(const PublicRelayResultMsg& msg) {
    return buildSessionResult(PublicRelayResult, msg.sessionID, msg.result);
}

// Borrows the session id offset from the result layout but has a body of only 4 bytes, so a result
// field written here would fall outside the frame.
QByteArray ControlMessageCodec::build(const PublicLocalOpenMsg& msg) {
    ControlFrameBuilder b(PublicLocalOpen, kSingleInt32Body);
    b.putInt32(SessionResultLayout::kSessionId, msg.sessionID);
    return b.frame();
}

QByteArray ControlMessageCodec::build(const PublicLocalResultMsg& msg) {
    return buildSessionResult(PublicLocalResult, msg.sessionID, msg.result);
}

QByteArray ControlMessageCodec::build(const EchoMsg& msg) {
    // No peer could reassemble more than the window, so a longer body is cut there.
    const qsizetype room = kControlReassemblyWindow - kControlHeaderLength;
    // The builder's body length and the copy below both use this clipped value, so the header
    // declares exactly the bytes that are sent.
    const int length = int(qMin(msg.body.size(), room));
    ControlFrameBuilder b(Echo, length);
    b.putBytes(kControlHeaderLength, msg.body.constData(), length);
    return b.frame();
}

QByteArray ControlMessageCodec::buildEchoReply(const ControlFrameView& echo) {
    // Guarantees at least a whole header, without which the type write below could land outside
    // the copy. The caller gets an empty array for a frame that is cut short.
    if (!echo.isComplete())
        return {};
    // A copy, so patching the type leaves the received frame untouched. The body goes back
    // unchanged; the sequence number is still the peer's until the control stream stamps its own
    // on sending.
    QByteArray reply = echo.bytes();
    qToLittleEndian<quint32>(EchoReply, reply.data() + ControlMessageHeader::kTypeOffset);
    return reply;
}

NodeRegisterMsg ControlMessageCodec::parseNodeRegister(const ControlFrameView& frame) {
    using namespace NodeRegisterLayout;
    NodeRegisterMsg msg;
    msg.nodeName = frame.textAt(kNodeName);
    msg.agentKind = frame.int32At(kAgentKind);
    msg.updateFlag = frame.int32At(kUpdateFlag);
    // Kept as received, even when negative or too large, so it can differ from
    // serviceNames.size(). Use the list's size for indexing.
    msg.serviceCount = frame.int32At(kServiceCount);
    // The count comes from the peer, so it is bounded before it drives the loop: -1 reads no
    // names. If the frame is shorter than its count implies, the missing names are appended as
    // empty strings.
    const int names = qBound(0, msg.serviceCount, int(NodeRegisterMsg::kMaxServiceNames));
    for (int i = 0; i < names; ++i)
        msg.serviceNames.append(frame.textAt(kServiceNames + i * kControlTextBytes));
    return msg;
}

NodeRegisterResultMsg ControlMessageCodec::parseNodeRegisterResult(const ControlFrameView& frame) {
    // A frame without a body yields 0 here, the same as a result of 0 that was really sent.
    return {frame.int32At(kFirstBodyField)};
}

ConnectServiceListMsg ControlMessageCodec::parseConnectServiceList(const ControlFrameView& frame) {
    using namespace ServiceListLayout;
    ConnectServiceListMsg msg;
    msg.count = frame.int32At(kCount);
    // A zero or negative count returns with no entries and with the received count still in
    // msg.count.
    if (msg.count <= 0)
        return msg;
    // Only entries that lie wholly within the frame are counted; the division drops a partial one.
    // An extent of 324 leaves 300 bytes after the count, which is 2 entries of 128.
    const qsizetype complete =
        frame.extent() > kEntries ? (frame.extent() - kEntries) / kEntryLength : 0;
    // Bounds the reserve and the loop by what really arrived, so a huge count in a small frame
    // costs no memory. With a count of 5 and 2 complete entries, 2 are taken and truncated is set.
    const qsizetype taken = qMin<qsizetype>(msg.count, complete);
    msg.truncated = taken < msg.count;
    msg.entries.reserve(taken);
    for (int i = 0; i < taken; ++i) {
        const int entry = kEntries + i * kEntryLength;
        msg.entries.append(
            {frame.textAt(entry + kEntryNodeName), frame.textAt(entry + kEntryServiceName)});
    }
    return msg;
}

ConnectSessionRequestMsg
ControlMessageCodec::parseConnectSessionRequest(const ControlFrameView& frame) {
    using namespace ConnectRequestLayout;
    // Nothing is reported for a short frame: fields past its extent come out as empty text or 0,
    // as in the other fixed-layout parsers.
    ConnectSessionRequestMsg msg;
    msg.nodeName = frame.textAt(kNodeName);
    msg.requestId = frame.int32At(kRequestId);
    msg.entryNodeName = frame.textAt(kEntryNodeName);
    msg.entryServiceName = frame.textAt(kEntryServiceName);
    return msg;
}

ConnectSessionResultMsg
ControlMessageCodec::parseConnectSessionResult(const ControlFrameView& frame) {
    // The member pointer also fixes the template's message type, and so the type returned.
    return parseConnectAnswer(frame, &ConnectSessionResultMsg::result);
}

ConnectRelayOpenMsg ControlMessageCodec::parseConnectRelayOpen(const ControlFrameView& frame) {
    return parseConnectAnswer(frame, &ConnectRelayOpenMsg::relayPort);
}

ConnectRelayResultMsg ControlMessageCodec::parseConnectRelayResult(const ControlFrameView& frame) {
    using namespace SessionResultLayout;
    // Values are matched by position: the session id first, then the result. Both are qint32, so a
    // swap would compile unnoticed.
    return {frame.int32At(kSessionId), frame.int32At(kResult)};
}

PublicSessionRequestMsg
ControlMessageCodec::parsePublicSessionRequest(const ControlFrameView& frame) {
    using namespace PublicRequestLayout;
    PublicSessionRequestMsg msg;
    msg.sessionID = frame.int32At(kSessionId);
    msg.nodeName = frame.textAt(kNodeName);
    msg.serviceName = frame.textAt(kServiceName);
    msg.relayPort = frame.int32At(kRelayPort);
    msg.reqNode = frame.textAt(kReqNode);
    return msg;
}

PublicRelayResultMsg ControlMessageCodec::parsePublicRelayResult(const ControlFrameView& frame) {
    using namespace SessionResultLayout;
    return {frame.int32At(kSessionId), frame.int32At(kResult)};
}

PublicLocalOpenMsg ControlMessageCodec::parsePublicLocalOpen(const ControlFrameView& frame) {
    // Reads the same offset that the builder of this message writes, the first body field.
    return {frame.int32At(SessionResultLayout::kSessionId)};
}

PublicLocalResultMsg ControlMessageCodec::parsePublicLocalResult(const ControlFrameView& frame) {
    using namespace SessionResultLayout;
    return {frame.int32At(kSessionId), frame.int32At(kResult)};
}

EchoMsg ControlMessageCodec::parseEcho(const ControlFrameView& frame) {
    // Skips the header length the frame declares instead of a fixed 20, so a longer header does
    // not leak into the body. With a header of 20 and a body of 5, the 25 bytes yield the last 5;
    // a header length beyond the extent yields an empty body.
    return {frame.bytes().mid(qsizetype(frame.headerLength()))};
}
