/*
 * Keeps a byte queue in one growing buffer, with a read index that marks where the unread part
 * starts. Appending adds at the end, the getters report the bytes from the index on, and consuming
 * moves the index forward. The index and the buffer change together under the object's lock, so a
 * reader never sees one without the other.
 */
#include "core/buffer/DataBufferView.h"

#include <cstring>

#include "core/base/CritSecExitor.h"

namespace zavora {

DataBufferView::DataBufferView() = default;

DataBufferView::~DataBufferView() {
    // Waits for a thread still inside before the buffer goes away.
    enterCriticalSection();
    leaveCriticalSection();
}

bool DataBufferView::append(const void* p, uint32_t n) {
    if (p == nullptr || n == 0) {
        return true;
    }
    CritSecExitor lock(this);
    return m_buffer.append(p, n);
}

bool DataBufferView::appendDb(const DataBuffer& db) { return append(db.getData(), db.getSize()); }

uint32_t DataBufferView::getViewSize() {
    CritSecExitor lock(this);
    uint32_t size = m_buffer.getSize();
    // An index at or past the end counts as empty, which keeps the unsigned subtraction from
    // wrapping.
    return m_readIndex >= size ? 0 : size - m_readIndex;
}

const uint8_t* DataBufferView::getViewData() {
    CritSecExitor lock(this);
    if (m_readIndex >= m_buffer.getSize()) {
        return nullptr;
    }
    return m_buffer.getData() + m_readIndex;
}

bool DataBufferView::consume(uint32_t n) {
    CritSecExitor lock(this);
    uint32_t size = m_buffer.getSize();
    // Past the end (also when the addition would wrap) everything is read.
    if (n >= size - (m_readIndex < size ? m_readIndex : size) || m_readIndex >= size) {
        m_buffer.clear();
        m_readIndex = 0;
        return true;
    }
    m_readIndex += n;
    CritSecExitor again(this);
    uint32_t tail = size - m_readIndex;
    // The limit grows with the buffer. With size 250000, index 199001 moves the 50999 unread bytes
    // to the front, while index 199000 moves nothing.
    if (size > 2000000) {
        if (m_readIndex > 1990000) {
            uint8_t* d = m_buffer.getData();
            std::memmove(d, d + m_readIndex, tail);
            m_buffer.setSize(tail);
            m_readIndex = 0;
        }
    } else if (size > 200000) {
        if (m_readIndex > 199000) {
            m_buffer.keepTail(tail);
            m_readIndex = 0;
        }
    } else if (size > 20000) {
        if (m_readIndex > 19900) {
            m_buffer.keepTail(tail);
            m_readIndex = 0;
        }
    }
    return true;
}

void DataBufferView::clear() {
    CritSecExitor lock(this);
    m_buffer.clear();
    m_readIndex = 0;
}

uint32_t DataBufferView::getReadIndex() {
    CritSecExitor lock(this);
    return m_readIndex;
}

}  // namespace zavora
