// Frame cutting and waiting shared by the scripted peers.
#include "support/FrameInbox.h"

#include "protocol/ControlFrameView.h"
#include "protocol/ControlMessageHeader.h"

#include <QTest>

// Turns stream bytes into queued frames: feed() appends to m_buffer, cuts by each header's length
// and queues what `divert` does not take. The waiting methods run the event loop, so a socket
// handler can call feed() meanwhile.
void FrameInbox::feed(const QByteArray& bytes,
                      const std::function<bool(const QByteArray&)>& divert) {
    m_buffer.append(bytes);
    while (m_buffer.size() >= kControlHeaderLength) {
        const quint32 length = ControlFrameView(m_buffer).frameLength();
        // An incomplete frame waits for more bytes. A length below the header size also stops
        // here; with 0 the loop would remove nothing and never end.
        if (length < quint32(kControlHeaderLength) || quint32(m_buffer.size()) < length)
            break;
        QByteArray frame = m_buffer.left(length);
        m_buffer.remove(0, length);
        if (!divert || !divert(frame))
            m_frames.append(std::move(frame));
    }
}

QByteArray FrameInbox::next(int timeoutMs) {
    if (!QTest::qWaitFor([&] { return !m_frames.isEmpty(); }, timeoutMs))
        return QByteArray();
    return m_frames.takeFirst();
}

// Frames of other types that are passed over are dropped, even when the wait times out.
QByteArray FrameInbox::nextOfType(quint32 type, int timeoutMs) {
    QByteArray found;
    (void)QTest::qWaitFor(
        [&] {
            while (!m_frames.isEmpty()) {
                QByteArray f = m_frames.takeFirst();
                if (ControlFrameView(f).type() == type) {
                    found = f;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

// A frame that does arrive stays queued for next().
bool FrameInbox::nothingWithin(int ms) {
    return !QTest::qWaitFor([&] { return !m_frames.isEmpty(); }, ms);
}
