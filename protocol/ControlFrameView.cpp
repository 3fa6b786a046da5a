// A read-only, bounds-checked view over one received control frame: every read is clipped.
#include "protocol/ControlFrameView.h"

#include "protocol/ControlMessageHeader.h"

#include <QtEndian>

#include <algorithm>

// Decodes a received control frame in place, whatever its length fields claim. Construction works
// out the extent from the header, after which header getters are limited by the available bytes
// and body getters by the extent. Both kinds of read end in byteAt, which turns an out-of-range
// index into a zero byte.
ControlFrameView::ControlFrameView(const char* data, qsizetype available)
    : m_data(data), m_available(data != nullptr && available > 0 ? available : 0) {
    // Must follow the initialisers: frameLength() itself reads the header through m_data and
    // m_available.
    m_extent = std::min<qsizetype>(frameLength(), m_available);
}

ControlFrameView::ControlFrameView(const QByteArray& frame)
    : ControlFrameView(frame.constData(), frame.size()) {}

uchar ControlFrameView::byteAt(qsizetype index, qsizetype limit) const {
    if (index < 0 || index >= limit)
        return 0;
    return static_cast<uchar>(m_data[index]);
}

quint32 ControlFrameView::uint32Within(qsizetype offset, qsizetype limit) const {
    uchar le[4];
    // Going byte by byte needs no alignment and lets a field be cut midway: with only 34 12 left
    // before the limit, the result is 0x1234.
    for (int i = 0; i < 4; ++i)
        le[i] = byteAt(offset + i, limit);
    return qFromLittleEndian<quint32>(le);
}

quint32 ControlFrameView::magic() const {
    return uint32Within(ControlMessageHeader::kMagicOffset, m_available);
}

quint32 ControlFrameView::headerLength() const {
    return uint32Within(ControlMessageHeader::kHeaderLengthOffset, m_available);
}

quint32 ControlFrameView::bodyLength() const {
    return uint32Within(ControlMessageHeader::kBodyLengthOffset, m_available);
}

quint32 ControlFrameView::sequence() const {
    return uint32Within(ControlMessageHeader::kSequenceOffset, m_available);
}

quint32 ControlFrameView::type() const {
    return uint32Within(ControlMessageHeader::kTypeOffset, m_available);
}

quint32 ControlFrameView::frameLength() const {
    // In 32 bits, 0xFFFFFFFF + 0x15 would wrap to 20 and look like a bare header.
    const quint64 sum = quint64(headerLength()) + bodyLength();
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : quint32(sum);
}

bool ControlFrameView::isComplete() const {
    const quint32 length = frameLength();
    return length >= quint32(kControlHeaderLength) && qsizetype(length) <= m_available;
}

quint32 ControlFrameView::uint32At(int offset) const {
    return uint32Within(offset, m_extent);
}

qint32 ControlFrameView::int32At(int offset) const {
    return qint32(uint32At(offset));
}

QString ControlFrameView::textAt(int offset) const {
    // Needs no terminator: a peer may fill all the units, and n then carries the length.
    char16_t units[kControlTextUnits];
    int n = 0;
    for (; n < kControlTextUnits; ++n) {
        const uchar le[2] = {byteAt(qsizetype(offset) + 2 * n, m_extent),
                             byteAt(qsizetype(offset) + 2 * n + 1, m_extent)};
        units[n] = qFromLittleEndian<quint16>(le);
        if (units[n] == 0)
            break;
    }
    // Not QString::fromUtf16: it would drop a leading U+FEFF and take a leading U+FFFE as a
    // byte-swapped mark, so a name starting with either would arrive altered.
    return QString(reinterpret_cast<const QChar*>(units), n);
}

QByteArray ControlFrameView::bytes() const {
    // A deep copy, so it may outlive the viewed buffer.
    return QByteArray(m_data, m_extent);
}
