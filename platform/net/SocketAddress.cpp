// Endpoint conversions between text, getaddrinfo results and raw socket addresses.
#include "platform/net/SocketAddress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Turns text, lookup results and raw socket bytes into one endpoint value and back. The value is a
// fixed 128-byte buffer plus a length: a length of 0 marks it invalid, otherwise the family field
// at the front of the buffer decides how the rest is read. Accessors copy the bytes into a local
// sockaddr_in or sockaddr_in6 rather than casting the buffer, which avoids aliasing trouble. Ports
// are kept in network order inside the buffer and in host order at the interface.
static_assert(sizeof(sockaddr_storage) == 128, "storage must hold any socket address");

// Tries IPv4 first, then IPv6; if neither parses, the length stays 0. The structures start zeroed
// because operator== compares raw bytes, padding included.
SocketAddress SocketAddress::fromNumeric(const QString& host, quint16 port) {
    SocketAddress a;
    const QByteArray h = host.trimmed().toLatin1();
    sockaddr_in v4{};
    if (inet_pton(AF_INET, h.constData(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        memcpy(a.m_storage.data(), &v4, sizeof v4);
        a.m_length = sizeof v4;
        return a;
    }
    QByteArray h6 = h;
    if (h6.startsWith('[') && h6.endsWith(']'))
        h6 = h6.mid(1, h6.size() - 2);
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, h6.constData(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        memcpy(a.m_storage.data(), &v6, sizeof v6);
        a.m_length = sizeof v6;
    }
    return a;
}

SocketAddress SocketAddress::loopbackV4(quint16 port) {
    return fromNumeric(QStringLiteral("127.0.0.1"), port);
}

QList<SocketAddress> SocketAddress::resolveBlocking(const QString& host, quint16 port, int* error) {
    QList<SocketAddress> out;
    *error = 0;
    const SocketAddress numeric = fromNumeric(host, port);
    if (numeric.isValid()) {
        out.append(numeric);
        return out;
    }
    const QByteArray name = host.trimmed().toUtf8();
    // An embedded NUL would end the C string early, so a different, shorter name would be looked
    // up.
    if (name.isEmpty() || name.contains('\0')) {
        *error = EAI_NONAME;
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name.constData(), nullptr, &hints, &res);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? errno : rc;
        return out;
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > capacity())
            continue;
        SocketAddress a;
        memcpy(a.m_storage.data(), ai->ai_addr, ai->ai_addrlen);
        a.m_length = ai->ai_addrlen;
        // The lookup was given no service, so its results carry no port until this sets it.
        a = a.withPort(port);
        // Keeps the first of equal endpoints, so the resolver's order survives.
        if (!out.contains(a))
            out.append(a);
    }
    freeaddrinfo(res);
    // A lookup whose results were all skipped still has to report an error with its empty list.
    if (out.isEmpty())
        *error = EAI_NONAME;
    return out;
}

int SocketAddress::family() const {
    if (!m_length)
        return AF_UNSPEC;
    sa_family_t f;
    memcpy(&f, m_storage.data(), sizeof f);
    return f;
}

quint16 SocketAddress::port() const {
    if (family() == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, m_storage.data(), sizeof v4);
        return ntohs(v4.sin_port);
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, m_storage.data(), sizeof v6);
        return ntohs(v6.sin6_port);
    }
    return 0;
}

// Works on a copy; an invalid address comes back still invalid, without the port.
SocketAddress SocketAddress::withPort(quint16 port) const {
    SocketAddress a = *this;
    if (family() == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, a.m_storage.data(), sizeof v4);
        v4.sin_port = htons(port);
        memcpy(a.m_storage.data(), &v4, sizeof v4);
    } else if (family() == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, a.m_storage.data(), sizeof v6);
        v6.sin6_port = htons(port);
        memcpy(a.m_storage.data(), &v6, sizeof v6);
    }
    return a;
}

QString SocketAddress::host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, m_storage.data(), sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    } else if (family() == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, m_storage.data(), sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    }
    return QString::fromLatin1(buf);
}

// An invalid address gives ":0".
QString SocketAddress::toString() const {
    if (family() == AF_INET6)
        return QStringLiteral("[%1]:%2").arg(host()).arg(port());
    return QStringLiteral("%1:%2").arg(host()).arg(port());
}

// Exact comparison, port included, so an IPv4 address differs from its mapped IPv6 form. Two
// invalid addresses are equal.
bool SocketAddress::operator==(const SocketAddress& o) const {
    return m_length == o.m_length && memcmp(m_storage.data(), o.m_storage.data(), m_length) == 0;
}

SocketAddress SocketAddress::unmapped() const {
    if (family() != AF_INET6)
        return *this;
    sockaddr_in6 v6;
    memcpy(&v6, m_storage.data(), sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return *this;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    SocketAddress a;
    memcpy(a.m_storage.data(), &v4, sizeof v4);
    a.m_length = sizeof v4;
    return a;
}

QByteArray SocketAddress::addressBytes() const {
    if (family() == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, m_storage.data(), sizeof v4);
        return QByteArray(reinterpret_cast<const char*>(&v4.sin_addr), 4);
    }
    if (family() == AF_INET6) {
        sockaddr_in6 v6;
        memcpy(&v6, m_storage.data(), sizeof v6);
        return QByteArray(reinterpret_cast<const char*>(v6.sin6_addr.s6_addr), 16);
    }
    return QByteArray();
}

// Unlike operator==, an invalid address matches nothing here, not even another invalid one.
bool SocketAddress::sameHost(const SocketAddress& other) const {
    const QByteArray mine = unmapped().addressBytes();
    return !mine.isEmpty() && mine == other.unmapped().addressBytes();
}
