// A bounded ring of whole control frames: enqueue copies in, dequeue copies out in order.
#include "protocol/ControlMessageQueue.h"

#include "platform/base/Trace.h"

#include <climits>
#include <cstring>
#include <utility>

int ControlMessageQueue::enqueue(qsizetype size, const char* data) {
    if (size > kMaxEntryLength) {
        // Fixed wording: tools that read the traces match this text.
        Trace::write("ENQENTRY DATA_SIZE_OVER:size=%d\n", int(qMin<qsizetype>(size, INT_MAX)));
        return 0;
    }
    if (size < 0 || (data == nullptr && size > 0))
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count >= kCapacity)
        return 0;
    QByteArray& slot = m_slots[m_writeIndex];
    slot.resize(size);
    // Calling data() detaches a slot that still shares its memory with a frame stored by the other
    // enqueue, so the copy never writes into bytes someone else holds. An empty entry skips the
    // copy because data may then be null.
    if (size > 0)
        std::memcpy(slot.data(), data, size);
    ++m_count;
    // Index 199 wraps to 0. The two indexes are equal both when the ring is empty and when it is
    // full, so m_count alone tells these states apart.
    m_writeIndex = (m_writeIndex + 1) % kCapacity;
    return 1;
}

int ControlMessageQueue::enqueue(const QByteArray& frame) {
    if (frame.size() > kMaxEntryLength) {
        // Fixed wording: tools that read the traces match this text.
        Trace::write("ENQENTRY DATA_SIZE_OVER:size=%d\n",
                     int(qMin<qsizetype>(frame.size(), INT_MAX)));
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count >= kCapacity)
        return 0;
    m_slots[m_writeIndex] = frame;
    ++m_count;
    m_writeIndex = (m_writeIndex + 1) % kCapacity;
    return 1;
}

int ControlMessageQueue::dequeue(QByteArray& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count <= 0)
        return 0;
    QByteArray& slot = m_slots[m_readIndex];
    // Copying leaves the slot as the owner of its buffer for a later enqueue; a plain assignment
    // would make out and the slot share it.
    out.resize(slot.size());
    if (!slot.isEmpty())
        std::memcpy(out.data(), slot.constData(), slot.size());
    // The test is on capacity, which can exceed the frame's size. A capacity of exactly 4096 is
    // kept.
    if (slot.capacity() > kKeptSlotCapacity)
        slot = QByteArray();
    --m_count;
    m_readIndex = (m_readIndex + 1) % kCapacity;
    return 1;
}

int ControlMessageQueue::take(QByteArray& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count <= 0)
        return 0;
    // A frame queued by reference elsewhere stays shared with those holders until one of them
    // writes to it.
    out = std::exchange(m_slots[m_readIndex], QByteArray());
    --m_count;
    m_readIndex = (m_readIndex + 1) % kCapacity;
    return 1;
}

int ControlMessageQueue::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool ControlMessageQueue::isFull() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count >= kCapacity;
}

void ControlMessageQueue::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Smaller slots keep their old bytes, but with the count at 0 nothing can read them before an
    // enqueue replaces them.
    for (QByteArray& slot : m_slots) {
        if (slot.capacity() > kKeptSlotCapacity)
            slot = QByteArray();
    }
    m_count = 0;
    m_writeIndex = 0;
    m_readIndex = 0;
}
