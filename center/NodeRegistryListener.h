// What the node registry hands on to its owner: the session frames of registered nodes, and
// the departure of a connection.
#pragma once

#include <QtGlobal>

class NodeConnection;
struct ConnectSessionRequestMsg;
struct PublicRelayResultMsg;

class NodeRegistryListener {
public:
    virtual ~NodeRegistryListener() = default;
    // A registered node asks for a session (the frame is long enough for every field).
    virtual void notifyOnSessionRequest(NodeConnection* requester,
                                        const ConnectSessionRequestMsg& msg) = 0;
    // A registered node answers a step of a session: ConnectRelayResult, PublicRelayResult or
    // PublicLocalResult (`type`), all three in the layout of `result`.
    virtual void notifyOnSessionResult(NodeConnection* node, quint32 type,
                                       const PublicRelayResultMsg& result) = 0;
    // The connection `nodeId` is gone from every table (and its name handed on); told after
    // its own bookkeeping, once.
    virtual void notifyOnNodeLeft(quint64 nodeId) = 0;
};
