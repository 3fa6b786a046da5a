// Where relay legs go: the Center host name (for traces and display) and the address the
// control connection actually reached, so a relay leg never resolves the name again.
#pragma once

#include "platform/base/SettingLimits.h"
#include "platform/net/SocketAddress.h"

#include <QString>

struct CenterHost {
    QString name;
    SocketAddress address;

    // The relay endpoint for `port`; invalid when the port is outside 1..65535 or no address
    // is known.
    SocketAddress at(int port) const {
        if (!SettingLimits::portInRange(port) || !address.isValid())
            return SocketAddress();
        return address.withPort(static_cast<quint16>(port));
    }
};
