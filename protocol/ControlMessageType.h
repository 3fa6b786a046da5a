// The type codes of control messages and their names, shared by the agent, our Center and tests.
// Owns nothing.
#pragma once

#include <QtGlobal>

enum ControlMessageType : quint32 {
    NodeRegister = 1,
    NodeRegisterResult = 2,
    ProbeAnswer = 3,
    ConnectServiceList = 4,
    Probe = 5,
    ConnectSessionRequest = 11,
    ConnectSessionResult = 12,
    ConnectRelayOpen = 13,
    ConnectRelayResult = 14,
    PublicSessionRequest = 15,
    PublicRelayResult = 16,
    PublicLocalOpen = 17,
    PublicLocalResult = 18,
    Echo = 20,
    EchoReply = 21,
};

// The name of a type code for trace lines; "Unknown" for any code not listed above, so that a
// peer's arbitrary value is always safe to print.
inline const char* controlMessageTypeName(quint32 type) {
    switch (type) {
    case NodeRegister:
        return "NodeRegister";
    case NodeRegisterResult:
        return "NodeRegisterResult";
    case ProbeAnswer:
        return "ProbeAnswer";
    case ConnectServiceList:
        return "ConnectServiceList";
    case Probe:
        return "Probe";
    case ConnectSessionRequest:
        return "ConnectSessionRequest";
    case ConnectSessionResult:
        return "ConnectSessionResult";
    case ConnectRelayOpen:
        return "ConnectRelayOpen";
    case ConnectRelayResult:
        return "ConnectRelayResult";
    case PublicSessionRequest:
        return "PublicSessionRequest";
    case PublicRelayResult:
        return "PublicRelayResult";
    case PublicLocalOpen:
        return "PublicLocalOpen";
    case PublicLocalResult:
        return "PublicLocalResult";
    case Echo:
        return "Echo";
    case EchoReply:
        return "EchoReply";
    default:
        return "Unknown";
    }
}
