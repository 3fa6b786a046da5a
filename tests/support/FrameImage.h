// Byte images of control-frame fields, written out independently of the agent's builders, so
// that end-to-end tests compare the agent's frames with the wire layout itself. Owns nothing.
#pragma once

#include <QByteArray>
#include <QString>

class FrameImage {
public:
    // A 32-bit little-endian field.
    static QByteArray le32(quint32 value);
    // A 64-byte text field: the UTF-16LE units of `text` (at most 31), then zeros.
    static QByteArray textField(const QString& text);
    // `frame` without its sequence number (bytes 12..15), which depends on what went before.
    static QByteArray withoutSequence(const QByteArray& frame);
};
