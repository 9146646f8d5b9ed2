#pragma once
// A locked first-in first-out byte queue with a read index.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

// The received-data buffer of a connection: one thread appends, readers look
// at the unread bytes and consume them from the front. Consumed bytes are
// only marked as read; the buffer is compacted when many have been read from
// its front (see consume), so little data is moved per byte consumed.
//
// The view is its own recursive lock; every operation holds it. A pointer
// from getViewData stays valid only until the next append, consume or clear,
// and an append from another thread may move the bytes at any moment: a
// reader holds the view's lock (a CritSecExitor on the view) from
// getViewSize/getViewData until it has done with the bytes, or copies them
// out with DataBuffer::appendView, which holds the lock for the copy.
class DataBufferView : public ZavoraCritSec {
public:
    DataBufferView();
    ~DataBufferView() override;

    // Appends n bytes (null or 0: true without taking the lock).
    bool append(const void* p, uint32_t n);
    bool appendDb(const DataBuffer& db);
    // Number of unread bytes.
    uint32_t getViewSize();
    // First unread byte; null when nothing is unread.
    const uint8_t* getViewData();
    // Marks n more bytes as read; empties the buffer when all are read and
    // compacts when the read part is large. Always true.
    bool consume(uint32_t n);
    // Empties the buffer, read index 0.
    void clear();

    // Read index (tests and diagnostics).
    uint32_t getReadIndex();

private:
    DataBuffer m_buffer;
    uint32_t m_readIndex = 0;
};

}  // namespace zavora
