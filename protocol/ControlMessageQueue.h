// A bounded first-in first-out queue of whole control frames (200 entries of at most 0x8100
// bytes each) between the control socket and the rest of the agent.
// Owns copies of the queued frames; callers keep ownership of what they pass in and take out.
#pragma once

#include "protocol/ControlMessageHeader.h"

#include <QByteArray>

#include <array>
#include <mutex>

class ControlMessageQueue {
public:
    static constexpr int kCapacity = 200;
    static constexpr qsizetype kMaxEntryLength = kControlMaxFrameLength;

    ControlMessageQueue() = default;
    ControlMessageQueue(const ControlMessageQueue&) = delete;
    ControlMessageQueue& operator=(const ControlMessageQueue&) = delete;

    // Stores a copy of data[0..size) as the newest entry and returns 1. Returns 0 and stores
    // nothing when size exceeds 0x8100 (with the trace "ENQENTRY DATA_SIZE_OVER:size=%d\n"),
    // when the queue already holds 200 entries (silently), or when size is negative or data is
    // null with a non-zero size (silently). An empty entry is allowed.
    int enqueue(qsizetype size, const char* data);
    // The same for a whole frame, kept by reference instead of copied: a frame queued for many
    // connections (a service list many nodes get alike) exists once until each stamps its own
    // copy on the way out.
    int enqueue(const QByteArray& frame);

    // Takes the oldest entry into out at its own length (reusing out's capacity), so no bytes
    // of an earlier frame survive past this one. Returns 1, or 0 with out untouched when the
    // queue is empty.
    int dequeue(QByteArray& out);

    // Like dequeue, but hands over the entry's own memory instead of copying it: the slot keeps
    // nothing, so a queue drained this way holds no memory between bursts.
    int take(QByteArray& out);

    int count() const;
    bool isFull() const;
    // Discards every entry.
    void clear();

private:
    // Slots keep their capacity once grown, so a warmed-up queue copies without allocating; a
    // slot that grew past kKeptSlotCapacity gives it back when emptied, so one burst of large
    // frames does not pin 200 large slots for the life of the connection.
    static constexpr qsizetype kKeptSlotCapacity = 4096;
    std::array<QByteArray, kCapacity> m_slots;
    int m_count = 0;
    int m_writeIndex = 0;
    int m_readIndex = 0;
    // Makes each operation atomic should a queue ever be shared between threads; the agent's
    // core is single-threaded, and no operation calls another while holding it.
    mutable std::mutex m_mutex;
};
