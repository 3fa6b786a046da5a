// Fuzz target: the Center's frame path. A fresh in-process Center on an ephemeral loopback port
// takes one node connection whose byte stream is the input, cut into chunks of varying size
// with the event loop running between them; a well-behaved node ("far-node", publishing "svc")
// is registered first, so that session requests have somewhere to go, and never answers, so no
// session of the fuzzed node can succeed. Every frame the Center sends to the fuzzed node is
// audited: magic, header and body lengths of its type, consecutive sequence numbers, only the
// types a Center sends, nothing but registration results before it is registered and no result
// after, lists that offer only the other node's service, and session answers only for requests
// the input made, with result 0. The other node's frames are audited too (its lists carry the
// fuzzed node's names).
//
// The Center speaks TLS beside the plain protocol on its one port, as a network with TLS runs
// it, so every input also goes through the recognition of its first byte: an input that starts
// like a TLS record (0x16) is a handshake the Center must end without ever answering in the
// plain protocol; any other is the plain protocol, audited as above.
//
// The process enters a private network namespace when it can, so that nothing outside it is
// reached.
#include "FuzzAudit.h"
#include "center/CenterServer.h"
#include "center/CenterSettings.h"
#include "platform/net/CertificateMaker.h"
#include "platform/net/TlsSocket.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const QString kFarNode = QStringLiteral("far-node");
const QString kFarService = QStringLiteral("svc");

using FuzzAudit::check;

// The request ids of the session requests in the input, cut the way the Center's reassembly
// cuts it (it stops at the first header that can never describe a frame, and at a short tail).
QSet<qint32> requestsOf(const QByteArray& input) {
    QSet<qint32> requests;
    FuzzAudit::forEachReassembledFrame(input, [&](const ControlFrameView& frame) {
        if (frame.type() == ConnectSessionRequest)
            requests.insert(ControlMessageCodec::parseConnectSessionRequest(frame).requestId);
    });
    return requests;
}

// Complete frames received so far on `socket`, by their declared length.
void collect(QTcpSocket& socket, QByteArray& buffer, QList<QByteArray>& frames) {
    buffer += socket.readAll();
    while (buffer.size() >= kControlHeaderLength) {
        const quint32 length = ControlFrameView(buffer).frameLength();
        check(length >= quint32(kControlHeaderLength) && length <= quint32(kControlMaxFrameLength),
              "the Center sent a frame length no agent takes", buffer.left(20));
        if (quint32(buffer.size()) < length)
            return;
        frames.append(buffer.left(length));
        buffer.remove(0, length);
    }
}

bool validPort(qint32 port) {
    return port >= 1 && port <= 65535;
}

void audit(const QList<QByteArray>& frames, const QSet<qint32>& requests) {
    bool registered = false;
    QSet<qint32> relayOpens;
    for (const QByteArray& frame : frames) {
        const ControlFrameView view(frame);
        if (view.type() == ConnectRelayOpen)
            relayOpens.insert(ControlMessageCodec::parseConnectRelayOpen(view).sessionID);
    }
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QByteArray& frame = frames.at(i);
        const ControlFrameView view(frame);
        FuzzAudit::checkHeader(frames, i);
        const auto body = [&](quint32 length) {
            check(view.bodyLength() == length, "bad body length", frame);
        };
        check(registered || view.type() == NodeRegisterResult,
              "a frame other than a registration result before registration", frame);
        switch (view.type()) {
        case NodeRegisterResult: {
            body(4);
            check(!registered, "a registration result after registration", frame);
            const qint32 result = ControlMessageCodec::parseNodeRegisterResult(view).result;
            check(result == 0 || result == 1, "registration result neither 0 nor 1", frame);
            registered = result == 1;
            break;
        }
        case Probe:
            body(0);
            break;
        case Echo:
            body(8);
            break;
        case ConnectServiceList: {
            check(view.bodyLength() >= 4 && (view.bodyLength() - 4) % 128 == 0,
                  "bad service list length", frame);
            const ConnectServiceListMsg list = ControlMessageCodec::parseConnectServiceList(view);
            check(qsizetype(list.count) == list.entries.size() &&
                      list.entries.size() * 128 + 4 == qsizetype(view.bodyLength()),
                  "service list count differs from its entries", frame);
            for (const auto& entry : list.entries)
                check(entry.first == kFarNode && entry.second == kFarService,
                      "a list entry other than the other node's service", frame);
            break;
        }
        case ConnectSessionResult: {
            body(204);
            const ConnectSessionResultMsg r = ControlMessageCodec::parseConnectSessionResult(view);
            check(requests.contains(r.requestId), "result for a request nobody made", frame);
            check(r.result == 0, "a session succeeded that its publisher never accepted", frame);
            break;
        }
        case ConnectRelayOpen: {
            body(204);
            const ConnectRelayOpenMsg r = ControlMessageCodec::parseConnectRelayOpen(view);
            check(requests.contains(r.requestId), "relay opened for a request nobody made", frame);
            check(r.sessionID > 0 && validPort(r.relayPort), "bad session or relay port", frame);
            break;
        }
        case PublicSessionRequest: {
            // Only for a session the node asked of itself: its own ConnectRelayOpen follows
            // (unless the run ended between the two).
            body(200);
            const PublicSessionRequestMsg r = ControlMessageCodec::parsePublicSessionRequest(view);
            check((relayOpens.contains(r.sessionID) || i == frames.size() - 1) && r.sessionID > 0 &&
                      validPort(r.relayPort),
                  "session request for a session the node did not ask for", frame);
            break;
        }
        default:
            // PublicLocalOpen needs both relay legs, which nobody connects here.
            check(false, "a type the Center must not send here", frame);
        }
    }
}

// The other node's frames: well formed, in sequence, only what a registered publisher gets,
// and lists that never offer its own service and carry names as the Center keeps them.
void auditOtherNode(const QList<QByteArray>& frames) {
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QByteArray& frame = frames.at(i);
        const ControlFrameView view(frame);
        FuzzAudit::checkHeader(frames, i, "other node: ");
        switch (view.type()) {
        case NodeRegisterResult:
            check(i == 0 && view.bodyLength() == 4 &&
                      ControlMessageCodec::parseNodeRegisterResult(view).result == 1,
                  "other node: a registration result other than its own success", frame);
            break;
        case Probe:
            check(view.bodyLength() == 0, "other node: bad probe", frame);
            break;
        case ConnectServiceList: {
            check(view.bodyLength() >= 4 && (view.bodyLength() - 4) % 128 == 0,
                  "other node: bad service list length", frame);
            const ConnectServiceListMsg list = ControlMessageCodec::parseConnectServiceList(view);
            check(qsizetype(list.count) == list.entries.size(),
                  "other node: list count differs from its entries", frame);
            for (const auto& entry : list.entries)
                check(entry.first != kFarNode && !entry.first.isEmpty() &&
                          !entry.second.isEmpty() && entry.first.size() <= kControlTextMaxChars &&
                          entry.second.size() <= kControlTextMaxChars,
                      "other node: a list entry the Center should not offer", frame);
            break;
        }
        case PublicSessionRequest: {
            check(view.bodyLength() == 200, "other node: bad session request length", frame);
            const PublicSessionRequestMsg r = ControlMessageCodec::parsePublicSessionRequest(view);
            check(r.sessionID > 0 && validPort(r.relayPort) && r.serviceName == kFarService &&
                      !r.reqNode.isEmpty(),
                  "other node: bad session request", frame);
            break;
        }
        default:
            check(false, "other node: a type the Center must not send here", frame);
        }
    }
}

// Lets the loop run until nothing has arrived for a few milliseconds and `waitFor` is false
// (within bounds).
void settle(const std::function<bool()>& poll, const std::function<bool()>& waitFor) {
    QElapsedTimer quiet;
    quiet.start();
    const QDeadlineTimer giveUp(2000);
    while ((quiet.elapsed() < 2 || (waitFor() && quiet.elapsed() < 100)) && !giveUp.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (poll())
            quiet.restart();
        QThread::usleep(200);
    }
}

// The Center's TLS files, made once for the whole run.
CenterSettings::Tls tlsFiles() {
    static QTemporaryDir dir;
    static const CenterSettings::Tls files = [] {
        const CertificateMaker::Pair ca{dir.filePath(QStringLiteral("ca.crt")),
                                        dir.filePath(QStringLiteral("ca.key"))};
        const CertificateMaker::Pair center{dir.filePath(QStringLiteral("center.crt")),
                                            dir.filePath(QStringLiteral("center.key"))};
        check(dir.isValid() &&
                  CertificateMaker::makeCa(ca, QStringLiteral("fuzz CA"), {}).isEmpty() &&
                  CertificateMaker::makeServer(ca, center, QStringLiteral("127.0.0.1"),
                                               {QStringLiteral("127.0.0.1")}, {})
                      .isEmpty(),
              "no certificates for the Center");
        CenterSettings::Tls tls;
        tls.certificate = center.certificate;
        tls.key = center.key;
        tls.ca = ca.certificate;
        tls.plain = true;
        return tls;
    }();
    return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzAudit::setTarget("center fuzz");
    FuzzAudit::enterPrivateNetwork();
    // The Center's event log (a line or more per input) would only slow the run down; faults
    // are reported on standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::fprintf(stderr, "center fuzz: event log stays on standard output\n");
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    CenterSettings settings;
    settings.port = 0;
    settings.bind = QStringLiteral("127.0.0.1");
    settings.tls = tlsFiles();
    CenterServer server(settings);
    QString error;
    check(server.start(&error), "the Center did not start");

    // The other node, registered before the fuzzed one connects.
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, server.port());
    check(peer.waitForConnected(5000), "the other node did not connect");
    NodeRegisterMsg reg;
    reg.nodeName = kFarNode;
    reg.serviceNames = {kFarService};
    peer.write(ControlMessageCodec::build(reg));
    peer.flush();
    const QDeadlineTimer registering(5000);
    while (server.registeredCount() == 0 && !registering.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(100);
    }
    check(server.registeredCount() == 1, "the other node did not register");

    QTcpSocket node;
    node.connectToHost(QHostAddress::LocalHost, server.port());
    check(node.waitForConnected(5000), "the fuzzed node did not connect");
    QByteArray buffer;
    QList<QByteArray> frames;
    QByteArray peerBuffer;
    QList<QByteArray> peerFrames;
    const auto poll = [&] {
        collect(peer, peerBuffer, peerFrames);
        const qsizetype before = frames.size();
        collect(node, buffer, frames);
        return frames.size() != before;
    };

    FuzzAudit::feedInChunks(input, [&](const QByteArray& chunk) {
        node.write(chunk);
        node.flush();
        QCoreApplication::processEvents();
        poll();
        return node.state() == QAbstractSocket::ConnectedState;
    });
    // Lists go out 20 ms after a registration, in one round for every node. Inputs of odd length
    // wait for them (a registered node for its own, and so the other node for its update);
    // the others run at twice the speed without.
    const bool waitForLists = input.size() % 2 == 1;
    const auto listPending = [&] {
        if (!waitForLists)
            return false;
        bool registered = false;
        for (const QByteArray& f : std::as_const(frames)) {
            const ControlFrameView view(f);
            if (view.type() == ConnectServiceList)
                return false;
            registered =
                registered || (view.type() == NodeRegisterResult &&
                               ControlMessageCodec::parseNodeRegisterResult(view).result == 1);
        }
        return registered && node.state() == QAbstractSocket::ConnectedState;
    };
    settle(poll, listPending);
    if (!input.isEmpty() && quint8(input.front()) == TlsSocket::kHandshakeRecord)
        check(frames.isEmpty(), "the Center answered a TLS handshake in the plain protocol",
              frames.isEmpty() ? QByteArray() : frames.front());
    audit(frames, requestsOf(input));
    auditOtherNode(peerFrames);
    server.stop();
    // Connections and sessions the Center let go are freed before the next input.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
