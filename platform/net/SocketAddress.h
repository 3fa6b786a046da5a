// One IPv4 or IPv6 endpoint (address and port), copyable, without exposing the socket headers.
// Owns nothing but its bytes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>

class SocketAddress {
public:
    SocketAddress() = default;

    // A numeric IPv4 or IPv6 address; invalid (isValid() false) for anything else.
    static SocketAddress fromNumeric(const QString& host, quint16 port);
    static SocketAddress loopbackV4(quint16 port);

    // Resolves a host name with getaddrinfo (IPv4 and IPv6, TCP), in the order the system
    // prefers. This blocks: call it off the event-loop thread (HostResolver does) unless the
    // host is numeric. On failure the list is empty and *error holds the getaddrinfo code
    // (negative) or errno.
    static QList<SocketAddress> resolveBlocking(const QString& host, quint16 port, int* error);

    bool isValid() const { return m_length != 0; }
    int family() const;
    quint16 port() const;
    SocketAddress withPort(quint16 port) const;
    QString host() const; // numeric text of the address
    // An IPv4 peer seen on a dual-stack IPv6 socket (::ffff:a.b.c.d) as the IPv4 address it
    // is, same port; any other address unchanged. Compare peers in this form.
    SocketAddress unmapped() const;
    // The raw address bytes in network order (4 for IPv4, 16 for IPv6; empty when invalid).
    QByteArray addressBytes() const;
    // Same host, port ignored, after unmapping both.
    bool sameHost(const SocketAddress& other) const;
    QString toString() const; // "host:port", IPv6 in brackets

    const void* data() const { return m_storage.data(); }
    void* data() { return m_storage.data(); }
    unsigned length() const { return m_length; }
    void setLength(unsigned length) { m_length = length; }
    static constexpr unsigned capacity() { return 128; }

    bool operator==(const SocketAddress& o) const;

private:
    alignas(8) std::array<unsigned char, 128> m_storage{};
    unsigned m_length = 0;
};
