// TCP byte counters through TCP_INFO.
#include "platform/TcpCounters.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// The kernel's TCP states in which the peer's FIN has arrived (<linux/tcp.h> does not name
// them, and <netinet/tcp.h>, which does, clashes with it).
constexpr int kTimeWait = 6;
constexpr int kCloseWait = 8;
constexpr int kLastAck = 9;
constexpr int kClosing = 11;
} // namespace

bool TcpCounters::read(int fd, quint64* received, quint64* acked) {
    *received = 0;
    *acked = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0)
        return false;
    // Older kernels fill a shorter structure: the counters are then simply not there.
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    // The kernel counts the peer's FIN as one received byte; it carried no data.
    const bool finReceived = info.tcpi_state == kTimeWait || info.tcpi_state == kCloseWait ||
                             info.tcpi_state == kLastAck || info.tcpi_state == kClosing;
    *received = info.tcpi_bytes_received - (finReceived && info.tcpi_bytes_received > 0 ? 1 : 0);
    *acked = info.tcpi_bytes_acked;
    return true;
}
