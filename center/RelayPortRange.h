// Where relay ports are opened: a configured range, or by default the system's ephemeral range
// (net.ipv4.ip_local_port_range), picked here rather than by binding port 0. Binding port 0
// makes the kernel search the ephemeral range for a port without TIME_WAIT connections, which
// gets slower the more short sessions the host has seen; binding a named port costs the same
// however crowded the range is (SO_REUSEADDR lets a listener share a port with connections in
// TIME_WAIT). Each pick starts at a random place, so a stranger cannot tell which port the next
// session gets, and then goes up the range past ports in use.
#pragma once

#include <QString>
#include <QtGlobal>

class RelayPortRange {
public:
    // first == 0: the system's ephemeral range.
    RelayPortRange(int first, int last);

    int firstPort() const { return m_first; }
    int lastPort() const { return m_last; }
    int span() const { return m_last - m_first + 1; }
    // The port to try after `previous` in the same pick (wrapping at the end of the range), or
    // for a new pick when previous is 0.
    quint16 next(quint16 previous) const;
    // How many ports one pick tries before it gives up: the whole of a configured range; at most
    // kMaxTriesEphemeral of the system's, which outgoing connections share.
    int triesPerPick() const { return m_configured ? span() : qMin(span(), kMaxTriesEphemeral); }

    // The system's ephemeral range as its file gives it; Linux's default when unreadable.
    static void systemRange(int* first, int* last);

private:
    static constexpr int kMaxTriesEphemeral = 256;
    int m_first;
    int m_last;
    bool m_configured;
};
