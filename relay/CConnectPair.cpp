// Public session pair: opens the two legs, keeps the session status and passes every leg event
// on to the listener with the pair itself attached.
#include "relay/CConnectPair.h"

#include "platform/base/SettingLimits.h"
#include "platform/base/Trace.h"
#include "relay/SessionClock.h"

#include <cerrno>

namespace {
quint64 g_lastSerial = 0; // pairs are made on the event-loop thread only
} // namespace

CConnectPair::CConnectPair() : serial(++g_lastSerial), openedMs(SessionClock::nowMs()) {
    for (const LegSide side : {LegSide::ASide, LegSide::BSide}) {
        CTcpSockStream& leg = side == LegSide::ASide ? aSide : bSide;
        leg.kind = legSideText(side);
        leg.index = int(side);
        leg.parent = this;
    }
}

CConnectPair::~CConnectPair() {
    shutdownLegs();
}

void CConnectPair::connectASide(int id, const CenterHost& center, int port) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CConnectPair::connectASide() sessionID=%d, hostname=%s, port=%d\n", id,
                 Trace::text(center.name).constData(), port);
    sessionID = id;
    const quint32 size = quint32(bufferSizeKB > 0 ? bufferSizeKB : 128) * 1024;
    aSide.allocateBuffers(size);
    bSide.allocateBuffers(size);
    status = CenterConnecting;
    if (center.tls)
        aSide.setClient(*center.tls, center.name);
    startConnect(aSide, center.at(port)); // may delete this
}

void CConnectPair::connectBSide() {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CConnectPair::connectBSide()\n");
    status = LocalConnecting;
    aSide.watchHangup(false); // from the link on, the leg's own reads see its end
    // The local service lives on this host, whose kernel answers for it: keepalive would find
    // nothing, and its user time-out would end a session whose service just stops reading for
    // a while. The Center leg keeps both.
    bSide.ClearKeepAlive();
    SocketAddress to;
    if (SettingLimits::portInRange(localPort))
        to = SocketAddress::loopbackV4(quint16(localPort));
    startConnect(bSide, to); // may delete this
}

// One rule for every outcome: a connect that completes or fails at once takes the same path
// as one that completes later.
void CConnectPair::startConnect(CTcpSockStream& leg, const SocketAddress& to) {
    if (!to.isValid()) {
        Trace::write("Error:CConnectPair::startConnect() sessionID=%d, kind=%s, no valid "
                     "address (port out of range or unknown Center address)\n",
                     sessionID, qPrintable(leg.kind));
        notifyOnError(leg.index, leg.kind, EINVAL); // may delete this
        return;
    }
    if (leg.Connect(to)) {
        notifyOnConnect(leg.index, leg.kind); // may delete this
        return;
    }
    const int err = leg.lastError();
    if (AsyncSocket::isWouldBlock(err))
        return; // OnConnect follows
    Trace::write("Error:CConnectPair::startConnect() sessionID=%d, kind=%s, address=%s, err=%d%s\n",
                 sessionID, qPrintable(leg.kind), qPrintable(to.toString()), err,
                 err == EMFILE || err == ENFILE ? " (no descriptor left)" : "");
    notifyOnError(leg.index, leg.kind, err); // may delete this
}

void CConnectPair::linkLegs() {
    CTcpSockStream::link(&aSide, &bSide);
}

void CConnectPair::shutdownLegs() {
    for (CTcpSockStream* leg : {&aSide, &bSide}) {
        if (leg->streamMode() == CTcpSockStream::StreamMode::Relaying) {
            leg->CloseGracefully(); // what was relayed still reaches its peer
            continue;
        }
        if (leg->streamMode() != CTcpSockStream::StreamMode::Idle)
            leg->ShutDown(AsyncSocket::Both);
        leg->Close();
    }
}

QString CConnectPair::statusLabel(int value) {
    switch (value) {
    case 0: // has a label, though no pair ever holds it
        return QStringLiteral("初期化");
    case Created:
        return QStringLiteral("A-Side Wait");
    case CenterConnecting:
        return QStringLiteral("A-Side Wait Connect");
    case WaitingForLocal:
        return QStringLiteral("B-Side Wait");
    case LocalConnecting:
        return QStringLiteral("B-Side Wait Connect");
    case LocalConnected:
        return QStringLiteral("Wait Start");
    case Relaying:
        return QStringLiteral("接続");
    default:
        return QStringLiteral("未定義");
    }
}

void CConnectPair::notifyOnAccept(int, QString) {}

void CConnectPair::notifyOnConnect(int index, QString kind) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CConnectPair::notifyOnConnect() index=%d, kind=%s\n", index, qPrintable(kind));
    const LegSide side = legSideOf(index);
    if (status == CenterConnecting && side == LegSide::ASide) {
        status = WaitingForLocal;
        // Nothing reads the Center leg until the local leg is up; its end must still be seen.
        aSide.watchHangup(true);
    }
    if (status == LocalConnecting && side == LegSide::BSide)
        status = LocalConnected;
    if (listener)
        listener->notifyOnConnectPair(this, sessionID, side); // may delete this
}

void CConnectPair::notifyOnClose(int index, QString kind) {
    // Fixed wording: tools that read the traces match this text.
    Trace::write("CConnectPair::notifyOnClose() index=%d, kind=%s\n", index, qPrintable(kind));
    if (listener)
        listener->notifyOnClosePair(this, sessionID, legSideOf(index)); // may delete this
}

void CConnectPair::notifyOnPeerHangup(int index, QString kind) {
    if (status != WaitingForLocal || legSideOf(index) != LegSide::ASide)
        return;
    Trace::write("CConnectPair::notifyOnPeerHangup() sessionID=%d, kind=%s: the Center ended "
                 "the relay leg before the local open\n",
                 sessionID, qPrintable(kind));
    if (listener)
        listener->notifyOnClosePair(this, sessionID, LegSide::ASide); // may delete this
}

void CConnectPair::notifyOnError(int index, QString, int error) {
    if (listener)
        listener->notifyOnErrorPair(this, sessionID, legSideOf(index), error); // may delete this
}
