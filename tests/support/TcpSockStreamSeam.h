// Test seam into a relay leg: holds a linked leg's writes (mode Idle, as before linking) or lets
// them go again (Relaying), without unlinking, so a test can fill a buffer on purpose.
// Owns nothing.
#pragma once

#include "relay/CTcpSockStream.h"

class TcpSockStreamSeam {
public:
    static void setStreamMode(CTcpSockStream& leg, CTcpSockStream::StreamMode mode) {
        leg.m_streamMode = mode;
    }
};
