// The one definition of every control message's body layout, both directions: builders that
// produce whole frames and parsers that read fields from a received frame.
// Owns nothing; messages are plain values. Used by the agent, our Center and test fixtures.
#pragma once

#include "protocol/ControlFrameView.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Rules shared by every message below:
// - build() returns the complete frame (header included, sequence number 0), zero-filled where
//   no field lies; texts are cut to 31 UTF-16 code units (see ControlFrameBuilder::putText).
// - parse*() reads the fields at their fixed offsets without checking magic, type or lengths;
//   whatever lies beyond the received frame's own extent reads as 0 or "" (ControlFrameView).
// - Counts are derived from the lists when building; parsing reports the count the wire held.

// Type 1, agent -> Center. Frame 762 bytes.
struct NodeRegisterMsg {
    static constexpr int kMaxServiceNames = 10;
    QString nodeName;
    qint32 agentKind = 2;
    qint32 updateFlag = 0; // 0 after a new connection, 1 when the published names changed
    // Build: the first 10 names travel and the count is min(size, 10) (serviceCount is ignored).
    // Parse: the names of the first min(count, 10) fields (none for a count <= 0).
    QStringList serviceNames;
    qint32 serviceCount = 0;

    bool operator==(const NodeRegisterMsg&) const = default;
};

// Type 2, Center -> agent. 1 = accepted; any other value = node name already in use.
struct NodeRegisterResultMsg {
    qint32 result = 0;

    bool operator==(const NodeRegisterResultMsg&) const = default;
};

// Type 3 (agent -> Center) and type 5 (Center -> agent): header only.
struct ProbeAnswerMsg {
    bool operator==(const ProbeAnswerMsg&) const = default;
};
struct ProbeMsg {
    bool operator==(const ProbeMsg&) const = default;
};

// Type 4, Center -> agent. Entries are (node name, service name).
struct ConnectServiceListMsg {
    // A frame that fits a queue slot holds at most this many entries; build() sends no more.
    static constexpr int kMaxEntries = 257;
    qint32 count = 0; // parse: the count field as received; build: ignored (entries.size())
    QList<QPair<QString, QString>> entries;
    // Parse only: the count promised more entries than the frame holds completely; entries has
    // the complete ones. The caller decides whether to trace or drop such a list.
    bool truncated = false;

    bool operator==(const ConnectServiceListMsg&) const = default;
};

// Type 11, agent -> Center. Frame 216 bytes.
struct ConnectSessionRequestMsg {
    QString nodeName; // own node name
    qint32 requestId = 0;
    QString entryNodeName;
    QString entryServiceName;

    bool operator==(const ConnectSessionRequestMsg&) const = default;
};

// Type 12, Center -> agent. Same layout as type 13; the agent does not read sessionID here.
struct ConnectSessionResultMsg {
    QString nodeName; // ignored by the agent
    qint32 requestId = 0;
    qint32 sessionID = 0;
    QString entryNodeName;
    QString entryServiceName;
    qint32 result = 0; // 1 = start relaying; anything else = drop the session

    bool operator==(const ConnectSessionResultMsg&) const = default;
};

// Type 13, Center -> agent.
struct ConnectRelayOpenMsg {
    QString nodeName; // ignored by the agent
    qint32 requestId = 0;
    qint32 sessionID = 0;
    QString entryNodeName;
    QString entryServiceName;
    qint32 relayPort = 0;

    bool operator==(const ConnectRelayOpenMsg&) const = default;
};

// Type 14, agent -> Center. Frame 28 bytes.
struct ConnectRelayResultMsg {
    qint32 sessionID = 0;
    qint32 result = 0;

    bool operator==(const ConnectRelayResultMsg&) const = default;
};

// Type 15, Center -> agent.
struct PublicSessionRequestMsg {
    qint32 sessionID = 0;
    QString nodeName; // ignored by the agent
    QString serviceName;
    qint32 relayPort = 0;
    QString reqNode;

    bool operator==(const PublicSessionRequestMsg&) const = default;
};

// Type 16, agent -> Center. Frame 28 bytes.
struct PublicRelayResultMsg {
    qint32 sessionID = 0;
    qint32 result = 0;

    bool operator==(const PublicRelayResultMsg&) const = default;
};

// Type 17, Center -> agent.
struct PublicLocalOpenMsg {
    qint32 sessionID = 0;

    bool operator==(const PublicLocalOpenMsg&) const = default;
};

// Type 18, agent -> Center. Frame 28 bytes.
struct PublicLocalResultMsg {
    qint32 sessionID = 0;
    qint32 result = 0;

    bool operator==(const PublicLocalResultMsg&) const = default;
};

// Type 20 (Center -> agent) and, parsed, type 21: any body.
struct EchoMsg {
    QByteArray body;

    bool operator==(const EchoMsg&) const = default;
};

class ControlMessageCodec {
public:
    static QByteArray build(const NodeRegisterMsg& msg);
    static QByteArray build(const NodeRegisterResultMsg& msg);
    static QByteArray build(const ProbeAnswerMsg& msg);
    static QByteArray build(const ProbeMsg& msg);
    static QByteArray build(const ConnectServiceListMsg& msg);
    static QByteArray build(const ConnectSessionRequestMsg& msg);
    static QByteArray build(const ConnectSessionResultMsg& msg);
    static QByteArray build(const ConnectRelayOpenMsg& msg);
    static QByteArray build(const ConnectRelayResultMsg& msg);
    static QByteArray build(const PublicSessionRequestMsg& msg);
    static QByteArray build(const PublicRelayResultMsg& msg);
    static QByteArray build(const PublicLocalOpenMsg& msg);
    static QByteArray build(const PublicLocalResultMsg& msg);
    static QByteArray build(const EchoMsg& msg); // an Echo (type 20) with a 20-byte header

    // The reply to a received Echo: the frame's own header length + body length bytes, unchanged
    // except for the type field, which becomes 21 (the sequence number is stamped when sent).
    // Empty when the frame is not complete in the view or is shorter than a header, since its
    // declared length could then not be honoured.
    static QByteArray buildEchoReply(const ControlFrameView& echo);

    static NodeRegisterMsg parseNodeRegister(const ControlFrameView& frame);
    static NodeRegisterResultMsg parseNodeRegisterResult(const ControlFrameView& frame);
    static ConnectServiceListMsg parseConnectServiceList(const ControlFrameView& frame);
    static ConnectSessionRequestMsg parseConnectSessionRequest(const ControlFrameView& frame);
    static ConnectSessionResultMsg parseConnectSessionResult(const ControlFrameView& frame);
    static ConnectRelayOpenMsg parseConnectRelayOpen(const ControlFrameView& frame);
    static ConnectRelayResultMsg parseConnectRelayResult(const ControlFrameView& frame);
    static PublicSessionRequestMsg parsePublicSessionRequest(const ControlFrameView& frame);
    static PublicRelayResultMsg parsePublicRelayResult(const ControlFrameView& frame);
    static PublicLocalOpenMsg parsePublicLocalOpen(const ControlFrameView& frame);
    static PublicLocalResultMsg parsePublicLocalResult(const ControlFrameView& frame);
    // Echo or EchoReply: the bytes after the frame's own header length, up to its extent.
    static EchoMsg parseEcho(const ControlFrameView& frame);
};
