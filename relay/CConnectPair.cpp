// Public session pair: opens the two legs, keeps the session status and passes every leg event
// on to the listener with the pair itself attached.
#include "relay/CConnectPair.h"

#include "platform/Trace.h"

#include <cerrno>

CConnectPair::CConnectPair() {
    aSide.kind = QStringLiteral("A-SIDE");
    aSide.index = 0;
    aSide.parent = this;
    bSide.kind = QStringLiteral("B-SIDE");
    bSide.index = 1;
    bSide.parent = this;
}

CConnectPair::~CConnectPair() {
    shutdownLegs();
}

void CConnectPair::connectASide(int id, const CenterHost& center, int port) {
    Trace::write("CConnectPair::connectASide() sessionID=%d, hostname=%s, port=%d\n", id,
                 Trace::text(center.name).constData(), port);
    sessionID = id;
    const quint32 size = quint32(bufferSizeKB > 0 ? bufferSizeKB : 128) * 1024;
    aSide.allocateBuffers(size);
    bSide.allocateBuffers(size);
    status = 2;
    startConnect(aSide, center.at(port)); // may delete this
}

void CConnectPair::connectBSide() {
    Trace::write("CConnectPair::connectBSide()\n");
    status = 4;
    SocketAddress to;
    if (localPort >= 1 && localPort <= 65535)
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
    Trace::write("Error:CConnectPair::startConnect() sessionID=%d, kind=%s, address=%s, err=%d\n",
                 sessionID, qPrintable(leg.kind), qPrintable(to.toString()), err);
    notifyOnError(leg.index, leg.kind, err); // may delete this
}

void CConnectPair::linkLegs() {
    CTcpSockStream::link(&aSide, &bSide);
}

void CConnectPair::shutdownLegs() {
    for (CTcpSockStream* leg : {&aSide, &bSide}) {
        if (leg->streamMode == 2) {
            leg->CloseGracefully(); // what was relayed still reaches its peer
            continue;
        }
        if (leg->streamMode != 0)
            leg->ShutDown(AsyncSocket::Both);
        leg->Close();
    }
}

QString CConnectPair::statusLabel(int value) {
    switch (value) {
    case 0:
        return QStringLiteral("初期化");
    case 1:
        return QStringLiteral("A-Side Wait");
    case 2:
        return QStringLiteral("A-Side Wait Connect");
    case 3:
        return QStringLiteral("B-Side Wait");
    case 4:
        return QStringLiteral("B-Side Wait Connect");
    case 5:
        return QStringLiteral("Wait Start");
    case 6:
        return QStringLiteral("接続");
    default:
        return QStringLiteral("未定義");
    }
}

void CConnectPair::notifyOnAccept(int, QString) {}

void CConnectPair::notifyOnConnect(int index, QString kind) {
    Trace::write("CConnectPair::notifyOnConnect() index=%d, kind=%s\n", index, qPrintable(kind));
    if (status == 2 && kind == QLatin1String("A-SIDE"))
        status = 3;
    if (status == 4 && kind == QLatin1String("B-SIDE"))
        status = 5;
    if (listener)
        listener->notifyOnConnectPair(this, sessionID, kind); // may delete this
}

void CConnectPair::notifyOnClose(int index, QString kind) {
    Trace::write("CConnectPair::notifyOnClose() index=%d, kind=%s\n", index, qPrintable(kind));
    if (listener)
        listener->notifyOnClosePair(this, sessionID, kind); // may delete this
}

void CConnectPair::notifyOnError(int, QString kind, int error) {
    if (listener)
        listener->notifyOnErrorPair(this, sessionID, kind, error); // may delete this
}
