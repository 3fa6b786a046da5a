// Where relay legs go: the Center host name (for traces and display, and the name a TLS
// Center's certificate must carry) and the address the control connection actually reached,
// so a relay leg never resolves the name again; with TLS, the context legs connect with.
// Does not own the context: the control connection's owner keeps it for the program's life.
#pragma once

#include "platform/base/SettingLimits.h"
#include "platform/net/SocketAddress.h"

#include <QString>

class TlsContext;

struct CenterHost {
    QString name;
    SocketAddress address;
    // Non-null: every leg to the Center speaks TLS and checks the Center's certificate
    // against this context's CA and `name`.
    const TlsContext* tls = nullptr;

    // The relay endpoint for `port`; invalid when the port is outside 1..65535 or no address
    // is known.
    SocketAddress at(int port) const {
        if (!SettingLimits::portInRange(port) || !address.isValid())
            return SocketAddress();
        return address.withPort(static_cast<quint16>(port));
    }
};
