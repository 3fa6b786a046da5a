// Audit helpers shared by the control-path fuzz targets.
#include "FuzzAudit.h"

#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageHeader.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace FuzzAudit {
namespace {
// Only the pointer is kept, so the string given to setTarget must outlive every later check; a
// literal does.
const char* target = "fuzz";

// A new network namespace starts with its loopback down.
bool bringUpLoopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The current flags are read first so that setting IFF_UP leaves the others as they were. If
    // this read fails, the && below skips the write.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}
} // namespace

void setTarget(const char* name) {
    target = name;
}

void check(bool condition, const char* what, const QByteArray& frame) {
    if (!condition) {
        std::fprintf(stderr, "%s: %s (frame of %lld bytes: %s)\n", target, what,
                     static_cast<long long>(frame.size()), frame.left(64).toHex().constData());
        std::abort();
    }
}

void forEachReassembledFrame(const QByteArray& input,
                             const std::function<void(const ControlFrameView&)>& visit) {
    qsizetype pos = 0;
    while (input.size() - pos >= kControlHeaderLength) {
        const ControlFrameView head(input.constData() + pos, input.size() - pos);
        const quint32 length = head.frameLength();
        // The lower bound also guarantees progress: a length of 0 would leave pos where it is and
        // loop forever.
        if (length < quint32(kControlHeaderLength) || length > quint32(kControlReassemblyWindow) ||
            qsizetype(length) > input.size() - pos)
            break;
        visit(ControlFrameView(input.constData() + pos, length));
        pos += length;
    }
}

void checkHeader(const QList<QByteArray>& frames, qsizetype i, const char* who) {
    const QByteArray& frame = frames.at(i);
    const ControlFrameView view(frame);
    check(view.magic() == kControlMagic, QByteArray(who).append("bad magic").constData(), frame);
    check(view.headerLength() == quint32(kControlHeaderLength),
          QByteArray(who).append("bad header length").constData(), frame);
    // Frame 0 has no predecessor, so a stream may start at any sequence number.
    if (i > 0)
        check(view.sequence() == ControlFrameView(frames.at(i - 1)).sequence() + 1,
              QByteArray(who).append("sequence number out of order").constData(), frame);
}

void feedInChunks(const QByteArray& input, const std::function<bool(const QByteArray&)>& feed) {
    quint32 state = 2166136261u;
    // Only the first 64 bytes seed the generator, so inputs of equal length that differ later are
    // cut at the same places.
    for (const char c : input.left(64))
        state = (state ^ quint8(c)) * 16777619u;
    for (qsizetype pos = 0; pos < input.size();) {
        state = state * 1103515245u + 12345u;
        const quint32 r = state >> 16;
        // The low three bits of r pick the big chunk: r = 8 gives 4096, while r = 100 gives 1 +
        // 100 % 97 = 4. At the end of the input mid() returns just what is left.
        const qsizetype chunk = (r & 7) == 0 ? 4096 : qsizetype(1 + r % 97);
        if (!feed(input.mid(pos, chunk)))
            return;
        pos += chunk;
    }
}

void enterPrivateNetwork() {
    // Creating a user namespace grants the capabilities the network namespace needs, but the
    // kernel refuses it to a multithreaded process, so call this before starting threads.
    if (::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        if (!bringUpLoopback()) {
            std::fprintf(stderr, "%s: no loopback in the private network namespace\n", target);
            std::exit(2);
        }
    } else {
        std::fprintf(stderr, "%s: no private network namespace; sharing loopback\n", target);
    }
}

QTemporaryDir& scratchDirectory() {
    // Built on the first call and removed by its destructor at normal exit; an abort in check
    // skips that and leaves the directory behind.
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/wkfuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/wkfuzz-XXXXXX"));
    return dir;
}

} // namespace FuzzAudit
