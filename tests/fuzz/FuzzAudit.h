// What the fuzz targets of a control path share when they audit it: a fatal check that names
// the target, the frames of an input as a control stream's reassembly cuts them, the header
// checks every frame sent must pass, the chunks the input is fed in, a private network
// namespace with its own loopback, and the settings targets' scratch directory. Owns nothing.
#pragma once

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>

#include <functional>

class ControlFrameView;

namespace FuzzAudit {

// The name in front of every fault ("center fuzz").
void setTarget(const char* name);
// Unless `condition` holds: prints `what` with the first bytes of `frame`, and aborts.
void check(bool condition, const char* what, const QByteArray& frame = {});

// Calls `visit` for every frame of `input` the way a control stream's reassembly cuts it: it
// stops at the first header that can never describe a frame, and at an incomplete tail.
void forEachReassembledFrame(const QByteArray& input,
                             const std::function<void(const ControlFrameView&)>& visit);
// Frame `i` of `frames` has the magic and the header length, and a sequence number one past the
// frame before it; `who` goes in front of a fault ("other node: ").
void checkHeader(const QList<QByteArray>& frames, qsizetype i, const char* who = "");

// Hands `input` to `feed` in chunks of 1 to 97 bytes and now and then 4096, from a generator
// seeded by the input, so that a run replays the same way; stops early when `feed` says false.
void feedInChunks(const QByteArray& input, const std::function<bool(const QByteArray&)>& feed);

// Enters a private network namespace where allowed (root, or an unprivileged user namespace)
// and brings its loopback up, so that ports named by the input reach nothing outside; exits
// with 2 when that loopback stays down. Elsewhere says that it shares the loopback.
void enterPrivateNetwork();

// A directory for the files a settings target writes, on tmpfs where there is one (an atomic
// write's fsync costs nothing there); made once per process.
QTemporaryDir& scratchDirectory();

} // namespace FuzzAudit
