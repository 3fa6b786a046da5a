// One published service: the name other nodes ask for and the local port it listens on.
#pragma once

#include <QString>

struct PublicServiceInfo {
    QString serviceName;
    int port = 0;

    bool operator==(const PublicServiceInfo&) const = default;
};
