// Bytes a TCP connection has carried, as the kernel counts them (whatever moved the bytes:
// read/write, splice or anything else). Owns nothing.
#pragma once

#include <QtGlobal>

class TcpCounters {
public:
    // `received`: data bytes received from the peer (its FIN not counted); `acked`: bytes sent and
    // acknowledged by it. False (both 0) when `fd` is not a TCP socket or the kernel does not
    // count.
    static bool read(int fd, quint64* received, quint64* acked);
};
