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
    // A port as a settings file spells it: decimal digits only (blanks around them ignored),
    // 1-65535. False for anything else, never a wrapped or partly read number.
    static bool portFromText(QStringView text, int* port) {
        text = text.trimmed();
        if (text.isEmpty() || text.size() > 5)
            return false;
        int n = 0;
        for (const QChar c : text) {
            if (c < u'0' || c > u'9')
                return false;
            n = n * 10 + (c.unicode() - u'0');
        }
        if (!portInRange(n))
            return false;
        *port = n;
        return true;
    }
};
