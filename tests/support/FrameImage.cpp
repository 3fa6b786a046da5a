// Control-frame field images for byte-exact comparisons.
#include "support/FrameImage.h"

// Builds and trims raw frame bytes without keeping state; le32(0x0119) gives 19 01 00 00, lowest
// byte first.
QByteArray FrameImage::le32(quint32 value) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((value >> (8 * i)) & 0xFF);
    return b;
}

QByteArray FrameImage::textField(const QString& text) {
    QByteArray b(64, '\0');
    // Stopping after 31 units leaves bytes 62 and 63 zero, so the text is always terminated.
    for (int i = 0; i < text.size() && i < 31; ++i) {
        b[2 * i] = char(text.at(i).unicode() & 0xFF);
        b[2 * i + 1] = char(text.at(i).unicode() >> 8);
    }
    return b;
}

QByteArray FrameImage::withoutSequence(const QByteArray& frame) {
    // A 100-byte frame comes back with 96 bytes.
    return frame.left(12) + frame.mid(16);
}
