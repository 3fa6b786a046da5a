// Control frames read from a byte stream by a test peer (the scripted Center or agent): cuts
// the stream into whole frames, keeps them in order and lets a test wait for them.
#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <utility>

class FrameInbox {
public:
    // Appends `bytes` and collects every whole frame; `divert` may take a frame instead
    // (returns true), so it is not collected.
    void feed(const QByteArray& bytes,
              const std::function<bool(const QByteArray&)>& divert = nullptr);
    // Forgets a partial frame (a new connection starts a new stream).
    void resetStream() { m_buffer.clear(); }

    // The next frame (in order), or empty on timeout; the next of one type, skipping others.
    QByteArray next(int timeoutMs);
    QByteArray nextOfType(quint32 type, int timeoutMs);
    bool nothingWithin(int ms);

    int size() const { return int(m_frames.size()); }
    void clear() { m_frames.clear(); }
    QList<QByteArray> takeAll() { return std::exchange(m_frames, {}); }

private:
    QByteArray m_buffer;
    QList<QByteArray> m_frames;
};
