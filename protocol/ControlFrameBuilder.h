// Builds one outbound control frame field by field in a zero-filled buffer.
// Owns the frame's bytes until frame() hands out a (shared) copy.
#pragma once

#include <QByteArray>
#include <QString>

class ControlFrameBuilder {
public:
    // A frame of 20 header bytes + bodyLength zero bytes, with magic 0x10000002, header length
    // 20, the body length, sequence number 0 (the control stream stamps it) and the type.
    // A negative bodyLength counts as 0.
    ControlFrameBuilder(quint32 type, int bodyLength);

    // Little-endian 32-bit writes at a byte offset from the start of the frame. A write that
    // would not fit entirely inside the frame is a caller's mistake and is skipped.
    void putInt32(int offset, qint32 value);
    void putUInt32(int offset, quint32 value);
    // Fills the 64-byte text field at offset: the first 31 UTF-16 code units of text, then
    // zeros. A cut never splits a surrogate pair: if the 31st unit is the high half of a pair,
    // the text stops before it. Skipped if the field does not fit inside the frame.
    void putText(int offset, const QString& text);

    // Copies as much of data[0..size) as fits from offset to the end of the frame.
    void putBytes(int offset, const char* data, qsizetype size);

    const QByteArray& frame() const { return m_frame; }

private:
    bool fits(int offset, int width) const;

    QByteArray m_frame;
};
