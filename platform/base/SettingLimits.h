// The limits every settings check shares: how long a node or service name may be and which TCP
// ports a setting may name. Owns nothing.
#pragma once

#include <QStringView>

class SettingLimits {
public:
    // Names travel in the 32-unit text fields of control messages, the last unit a zero: at most
    // 31 UTF-16 code units.
    static constexpr int kMaxNameUnits = 31;
    static constexpr int kMinPort = 1;
    static constexpr int kMaxPort = 65535;

    static constexpr bool nameFits(QStringView name) { return name.size() <= kMaxNameUnits; }
    static constexpr bool portInRange(int port) { return port >= kMinPort && port <= kMaxPort; }
};
