// The fixed 20-byte header that opens every control frame, and the size limits of the channel.
// Owns nothing: fields are read through ControlFrameView and written through ControlFrameBuilder,
// never by laying this struct over received bytes.
#pragma once

#include <QtGlobal>

// Written into every frame we build; not examined on receipt.
constexpr quint32 kControlMagic = 0x10000002;
// Header length we write; a received frame's extent is its own header length + body length.
constexpr int kControlHeaderLength = 20;
// Largest frame one queue slot holds, header included (33,024 bytes).
constexpr qsizetype kControlMaxFrameLength = 0x8100;
// The receive side reassembles frames in a window of this many bytes; a frame that declares
// more can never complete.
constexpr qsizetype kControlReassemblyWindow = 0x20100;
// A text field: 32 UTF-16LE code units (64 bytes), at most 31 of them text, then a zero unit.
constexpr int kControlTextUnits = 32;
constexpr int kControlTextBytes = kControlTextUnits * 2;
constexpr int kControlTextMaxChars = kControlTextUnits - 1;

// The header's fields as values. All are 32-bit little-endian on the wire, packed, no padding.
struct ControlMessageHeader {
    static constexpr int kMagicOffset = 0;
    static constexpr int kHeaderLengthOffset = 4;
    static constexpr int kBodyLengthOffset = 8; // unsigned
    static constexpr int kSequenceOffset = 12;  // stamped by the control stream when sent
    static constexpr int kTypeOffset = 16;      // a ControlMessageType code

    quint32 magic = kControlMagic;
    quint32 headerLength = kControlHeaderLength;
    quint32 bodyLength = 0;
    quint32 sequence = 0;
    quint32 type = 0;
};
