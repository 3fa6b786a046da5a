// Relay port picking: a random start in the range, then onward.
#include "center/RelayPortRange.h"

#include <QFile>
#include <QRandomGenerator>

namespace {
// The fallback range that systemRange() starts from.
constexpr int kLinuxDefaultFirst = 32768;
constexpr int kLinuxDefaultLast = 60999;
} // namespace

// The defaults are stored first, so a file that can't be opened or holds no valid range leaves a
// usable pair.
void RelayPortRange::systemRange(int* first, int* last) {
    *first = kLinuxDefaultFirst;
    *last = kLinuxDefaultLast;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // simplified() turns tabs and the newline into single spaces, so "32768\t60999\n" splits into
    // two numbers.
    const QList<QByteArray> parts = file.read(64).simplified().split(' ');
    bool okFirst = false;
    bool okLast = false;
    const int f = parts.value(0).toInt(&okFirst);
    const int l = parts.value(1).toInt(&okLast);
    if (okFirst && okLast && f >= 1 && f <= l && l <= 65535) {
        *first = f;
        *last = l;
    }
}

RelayPortRange::RelayPortRange(int first, int last) : m_configured(first != 0) {
    if (m_configured) {
        m_first = first;
        m_last = last;
    } else {
        systemRange(&m_first, &m_last);
    }
}

quint16 RelayPortRange::next(quint16 previous) const {
    if (previous == 0)
        return quint16(m_first + int(QRandomGenerator::global()->bounded(quint32(span()))));
    // Comparing before adding keeps 65535 from overflowing to 0; in 100 to 102, 102 leads to 100.
    return previous >= m_last || previous < m_first ? quint16(m_first) : quint16(previous + 1);
}
