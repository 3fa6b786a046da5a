// Builds one outbound control frame: header, packed little-endian integers and text fields.
#include "protocol/ControlFrameBuilder.h"

#include "protocol/ControlMessageHeader.h"

#include <QtEndian>

#include <cstring>

// Assembles an outbound control frame in a zero-filled buffer whose size is fixed at construction.
// The constructor writes the five header fields through putUInt32, then callers place body fields
// at offsets counted from the start of the frame, in whatever order suits them. No write grows the
// buffer, so a field left unwritten goes out as zeros.
ControlFrameBuilder::ControlFrameBuilder(quint32 type, int bodyLength)
    : m_frame(kControlHeaderLength + qMax(bodyLength, 0), '\0') {
    putUInt32(ControlMessageHeader::kMagicOffset, kControlMagic);
    putUInt32(ControlMessageHeader::kHeaderLengthOffset, kControlHeaderLength);
    putUInt32(ControlMessageHeader::kBodyLengthOffset, quint32(qMax(bodyLength, 0)));
    putUInt32(ControlMessageHeader::kSequenceOffset, 0);
    putUInt32(ControlMessageHeader::kTypeOffset, type);
}

bool ControlFrameBuilder::fits(int offset, int width) const {
    // Widened before the addition so that an offset near the int limit cannot wrap. In a 24-byte
    // frame, offset 20 with width 4 fits (24 <= 24) and offset 21 does not.
    return offset >= 0 && qsizetype(offset) + width <= m_frame.size();
}

void ControlFrameBuilder::putUInt32(int offset, quint32 value) {
    Q_ASSERT(fits(offset, 4));
    if (!fits(offset, 4))
        return;
    qToLittleEndian<quint32>(value, m_frame.data() + offset);
}

void ControlFrameBuilder::putInt32(int offset, qint32 value) {
    putUInt32(offset, quint32(value));
}

void ControlFrameBuilder::putText(int offset, const QString& text) {
    Q_ASSERT(fits(offset, kControlTextBytes));
    if (!fits(offset, kControlTextBytes))
        return;
    qsizetype units = qMin<qsizetype>(text.size(), kControlTextMaxChars);
    if (units > 0 && units < text.size() && text.at(units - 1).isHighSurrogate())
        --units;
    char* field = m_frame.data() + offset;
    // Clears the whole field first, so a shorter text leaves no tail of an earlier one.
    std::memset(field, 0, kControlTextBytes);
    for (qsizetype i = 0; i < units; ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), field + 2 * i);
}

void ControlFrameBuilder::putBytes(int offset, const char* data, qsizetype size) {
    if (offset < 0 || offset > m_frame.size() || data == nullptr || size <= 0)
        return;
    std::memcpy(m_frame.data() + offset, data, qMin(size, m_frame.size() - offset));
}
