// Forward pair: builds its two legs, connects the Center leg, links the legs and turns leg
// events into notifications to the controller.
#include "relay/CForwardPair.h"

#include "platform/base/Trace.h"
#include "relay/CTcpSockStream.h"
#include "relay/CenterHost.h"

#include <cerrno>

CForwardPair::CForwardPair() = default;

CForwardPair::~CForwardPair() {
    closeStreams();
}

std::unique_ptr<CTcpSockStream> CForwardPair::makeLeg(LegSide side) {
    auto leg = std::make_unique<CTcpSockStream>();
    leg->kind = legSideText(side);
    leg->index = int(side);
    leg->allocateBuffers(quint32(bufferSizeKB) * 1024u);
    leg->parent = this;
    return leg;
}

void CForwardPair::createStreams(int id) {
    requestId = id;
    aSide = makeLeg(LegSide::ASide);
    bSide = makeLeg(LegSide::BSide);
}

void CForwardPair::connectBSide(const CenterHost& center, int port, int id) {
    sessionID = id;
    if (!bSide)
        return;
    const QByteArray host = Trace::text(center.name);
    const SocketAddress target = center.at(port);
    if (!target.isValid()) {
        status = CenterConnecting;
        Trace::write("Error:CForwardPair::connectBSide() no relay endpoint hostname=%s, port=%d\n",
                     host.constData(), port);
        if (listener)
            listener->notifyOnErrorForward(this, requestId, sessionID, LegSide::BSide, EINVAL);
        return; // the listener may have destroyed this pair
    }
    if (center.tls)
        bSide->setClient(*center.tls, center.name);
    if (bSide->Connect(target)) {
        // Completed at once: exactly what a later completion does.
        notifyOnConnect(bSide->index, bSide->kind);
        return;
    }
    status = CenterConnecting;
    const int error = bSide->lastError();
    if (CTcpSockStream::isWouldBlock(error)) {
        // Fixed wording: tools that read the traces match this text.
        Trace::write("CTcpRepeater::notifyOnAccept()-Connect() WSAEWOULDBLOCK  host=%s, port=%d \n",
                     host.constData(), port);
        bSide->markConnecting();
        return;
    }
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CTcpA2AModel::notifyOnAccept() CONNECT FAILE! hostname=%s, port=%d err=%d\n",
                 host.constData(), port, error);
    if (listener)
        listener->notifyOnErrorForward(this, requestId, sessionID, LegSide::BSide, error);
}

void CForwardPair::startTrans() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CForwardPair::startTrans() sessionID=%d\n", sessionID);
    if (aSide && bSide)
        CTcpSockStream::link(aSide.get(), bSide.get());
    status = Relaying;
}

void CForwardPair::closeStreams() {
    closeLegs();
    aSide.reset();
    bSide.reset();
}

void CForwardPair::closeLegs() {
    for (CTcpSockStream* leg : {aSide.get(), bSide.get()}) {
        if (!leg || !leg->isOpen())
            continue;
        if (leg->streamMode() == CTcpSockStream::StreamMode::Relaying) {
            leg->CloseGracefully(); // what was relayed still reaches its peer
        } else {
            leg->ShutDown(AsyncSocket::Both);
            leg->Close();
        }
    }
}

void CForwardPair::notifyOnAccept(int index, QString kind) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CForwardPair::notifyOnAccept() index=%d, kind=%s\n", index,
                 kind.toUtf8().constData());
}

void CForwardPair::notifyOnConnect(int index, QString kind) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CForwardPair::notifyOnConnect() index=%d, kind=%s\n", index,
                 kind.toUtf8().constData());
    // A Center that started the session before the leg connected keeps it relaying.
    if (status != Relaying)
        status = CenterConnected;
    // Only the Center leg ever connects.
    if (listener)
        listener->notifyOnConnectForward(this, requestId, sessionID, LegSide::BSide);
}

void CForwardPair::notifyOnClose(int index, QString kind) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CForwardPair::notifyOnClose() index=%d, kind=%s\n", index,
                 kind.toUtf8().constData());
    if (listener)
        listener->notifyOnCloseForward(this, requestId, sessionID, legSideOf(index));
}

void CForwardPair::notifyOnError(int index, QString kind, int error) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CForwardPair::notifyOnError() index=%d, kind=%s, error=%d\n", index,
                 kind.toUtf8().constData(), error);
    if (listener)
        listener->notifyOnErrorForward(this, requestId, sessionID, legSideOf(index), error);
}
