// A read-only, bounds-checked view over one received control frame.
// Owns nothing: the viewed bytes must outlive the view, which never reads outside them.
#pragma once

#include <QByteArray>
#include <QString>

class ControlFrameView {
public:
    // Views the `available` bytes at `data` (a null pointer or a negative count views nothing).
    // The frame may be followed by unrelated bytes (e.g. a whole queue slot); only its own extent
    // is read.
    ControlFrameView(const char* data, qsizetype available);
    // Views the bytes of `frame`, which must stay alive and unchanged while the view is used.
    explicit ControlFrameView(const QByteArray& frame);
    ControlFrameView(QByteArray&&) = delete; // a temporary would leave the view dangling

    // Header fields, read from the available bytes; missing header bytes read as zero.
    quint32 magic() const;
    quint32 headerLength() const;
    quint32 bodyLength() const;
    quint32 sequence() const;
    quint32 type() const;

    // Header length + body length as the header declares them, summed without wrapping
    // (saturates at 0xFFFFFFFF, so two huge fields can never pose as a small frame).
    quint32 frameLength() const;
    // Bytes that body reads may touch: frameLength() clipped to the available bytes.
    qsizetype extent() const { return m_extent; }
    // True when the declared frame is at least a header long and entirely available.
    bool isComplete() const;

    // Body fields at a byte offset from the start of the frame. Every byte at or beyond the
    // extent (or at a negative offset) reads as zero, so a short frame never yields bytes of
    // whatever followed it.
    quint32 uint32At(int offset) const;
    qint32 int32At(int offset) const;
    // A text field: UTF-16LE code units up to the first zero unit, never more than 32 units.
    // Units are taken as they are (a lone surrogate stays a lone surrogate in the QString).
    QString textAt(int offset) const;

    // A copy of the frame's readable extent.
    QByteArray bytes() const;

private:
    uchar byteAt(qsizetype index, qsizetype limit) const;
    quint32 uint32Within(qsizetype offset, qsizetype limit) const;

    const char* m_data = nullptr;
    qsizetype m_available = 0;
    qsizetype m_extent = 0;
};
