// Fuzz target: the whole control path. A fresh in-process agent (control stream, dispatcher,
// service managers) connects to a scripted Center, which feeds it the input as the Center's
// byte stream, cut into chunks of varying size with the event loop running between them. Every
// frame the agent sends is audited: magic, header and body lengths of its type, consecutive
// sequence numbers from the first frame on, only the types an agent sends, results 0 or 1 for
// sessions the Center asked about, probe answers no more than probes, and echo replies that
// answer an echo of the input byte for byte.
//
// The process enters a private network namespace when it can, so that relay legs towards
// ports named by the input reach nothing but this process's own loopback.
#include "FuzzAudit.h"
#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageCodec.h"
#include "protocol/ControlMessageHeader.h"
#include "protocol/ControlMessageType.h"
#include "support/AgentFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using FuzzAudit::check;

// What the input asks of the agent, frame by frame, the way the agent's reassembly cuts it:
// it stops at the first header that can never describe a frame, and at an incomplete tail.
struct CenterStream {
    QSet<qint32> publicRequests, localOpens, relayOpens;
    QList<QByteArray> echoReplies; // what the agent must answer to each echo it can queue
    int probes = 0;
};

CenterStream modelOf(const QByteArray& input) {
    CenterStream model;
    FuzzAudit::forEachReassembledFrame(input, [&](const ControlFrameView& frame) {
        switch (frame.type()) {
        case PublicSessionRequest:
            model.publicRequests.insert(
                ControlMessageCodec::parsePublicSessionRequest(frame).sessionID);
            break;
        case PublicLocalOpen:
            model.localOpens.insert(ControlMessageCodec::parsePublicLocalOpen(frame).sessionID);
            break;
        case ConnectRelayOpen:
            model.relayOpens.insert(ControlMessageCodec::parseConnectRelayOpen(frame).sessionID);
            break;
        case Probe:
            ++model.probes;
            break;
        case Echo:
            if (frame.frameLength() <= quint32(kControlMaxFrameLength))
                model.echoReplies.append(ControlMessageCodec::buildEchoReply(frame));
            break;
        default:
            break;
        }
    });
    return model;
}

QByteArray withoutSequence(QByteArray frame) {
    if (frame.size() >= 16)
        frame.replace(12, 4, QByteArray(4, '\0'));
    return frame;
}

void audit(const QList<QByteArray>& frames, const CenterStream& model) {
    int probeAnswers = 0;
    qsizetype echoesAnswered = 0;
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QByteArray& frame = frames.at(i);
        const ControlFrameView view(frame);
        check(view.isComplete() && qsizetype(view.frameLength()) == frame.size(),
              "frame length differs from its header", frame);
        FuzzAudit::checkHeader(frames, i);
        const auto fixed = [&](quint32 bodyLength) {
            check(view.bodyLength() == bodyLength, "bad body length", frame);
        };
        const auto result = [&](const QSet<qint32>& asked) {
            fixed(8);
            check(asked.contains(view.int32At(20)), "result for a session nobody asked about",
                  frame);
            const qint32 value = view.int32At(24);
            check(value == 0 || value == 1, "result neither 0 nor 1", frame);
        };
        switch (view.type()) {
        case NodeRegister:
            fixed(742);
            break;
        case ProbeAnswer:
            fixed(0);
            ++probeAnswers;
            break;
        case ConnectSessionRequest:
            fixed(196);
            break;
        case ConnectRelayResult:
            result(model.relayOpens);
            break;
        case PublicRelayResult:
            result(model.publicRequests);
            break;
        case PublicLocalResult:
            result(model.localOpens);
            break;
        case EchoReply: {
            bool matched = false;
            while (!matched && echoesAnswered < model.echoReplies.size())
                matched = withoutSequence(model.echoReplies.at(echoesAnswered++)) ==
                          withoutSequence(frame);
            check(matched, "echo reply that answers no echo in order", frame);
            break;
        }
        default:
            check(false, "a type the agent never sends", frame);
        }
    }
    check(probeAnswers <= model.probes, "more probe answers than probes");
}

// Lets the loop run until nothing has happened for a few turns (or the agent is gone).
void settle(AgentFixture& agent, QList<QByteArray>& frames) {
    QElapsedTimer quiet;
    quiet.start();
    const QDeadlineTimer giveUp(2000);
    while (quiet.elapsed() < 5 && !giveUp.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const QList<QByteArray> more = agent.center.takeFrames();
        if (!more.isEmpty()) {
            frames += more;
            quiet.restart();
        }
        QThread::usleep(200);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzAudit::setTarget("control fuzz");
    FuzzAudit::enterPrivateNetwork();
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    AgentFixture agent;
    QByteArray nodeRegister;
    if (!agent.connect(&nodeRegister)) {
        std::fprintf(stderr, "control fuzz: the agent did not connect\n");
        std::abort();
    }
    QList<QByteArray> frames{nodeRegister};

    FuzzAudit::feedInChunks(input, [&](const QByteArray& chunk) {
        agent.center.send(chunk);
        QCoreApplication::processEvents();
        frames += agent.center.takeFrames();
        return true;
    });
    settle(agent, frames);
    audit(frames, modelOf(input));
    return 0;
}
