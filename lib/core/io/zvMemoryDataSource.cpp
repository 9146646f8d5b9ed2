/*
 * Serves bytes from one memory block through the position m_pos, which reads, seeks and the marker
 * search all move. initializeMemSource must supply the block first; it is then borrowed, and the
 * caller keeps it alive while the source is in use. Reads copy bytes out or, through
 * _readSourceView, hand out a pointer into the block itself. Seeks clamp to the range 0 to m_size,
 * and a position at m_size is the end of the stream.
 */
#include "core/io/zvMemoryDataSource.h"

#include <cstdlib>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"

namespace zavora {

_zvMemoryDataSource::_zvMemoryDataSource() { m_sourceKind = 1; }

_zvMemoryDataSource::~_zvMemoryDataSource() { releaseSourceData(); }

void _zvMemoryDataSource::releaseSourceData() {
    if (m_ownsBlock && m_block != nullptr) {
        // The block is held as const because it may be the caller's; the cast is needed only to
        // hand an owned one to free.
        std::free(const_cast<uint8_t*>(m_block));
    }
    m_block = nullptr;
    m_size = 0;
    m_pos = 0;
    m_ownsBlock = false;
}

void _zvMemoryDataSource::initializeMemSource(const void* p, uint32_t size) {
    const uint8_t* block = static_cast<const uint8_t*>(p);
    // Being given the block already held must not free it, since it is about to be read again.
    if (block != m_block) {
        if (m_ownsBlock && m_block != nullptr) {
            std::free(const_cast<uint8_t*>(m_block));
        }
        m_block = block;
    }
    m_size = size;
    m_pos = 0;
    m_ownsBlock = false;
}

bool _zvMemoryDataSource::_readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos,
                                      _zvIoParams& /*params*/, uint32_t /*waitMs*/,
                                      LogBase& /*log*/) {
    count = 0;
    eos = false;
    if (buf == nullptr || max == 0) {
        return false;
    }
    if (m_block == nullptr || m_size == 0) {
        eos = true;
        return true;
    }
    if (buf == m_block && static_cast<int64_t>(max) == m_size) {
        // The caller reads the whole block in place: nothing to copy.
        if (m_pos != 0) {
            return false;
        }
        count = max;
        // eos stays false on this path; the base class loops see the end through isEndOfStream.
        m_pos = m_size;
        return true;
    }
    const uint8_t* p = takeBytes(max, count, eos);
    if (count != 0) {
        // memmove, because buf may lie inside the block and overlap the bytes being read.
        std::memmove(buf, p, count);
    }
    return true;
}

bool _zvMemoryDataSource::_readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data,
                                          uint32_t& count, bool& eos, _zvIoParams& /*params*/,
                                          uint32_t /*waitMs*/, LogBase& /*log*/) {
    data = buf;
    count = 0;
    eos = false;
    if (max == 0) {
        return false;
    }
    if (m_block == nullptr || m_size == 0) {
        eos = true;
        return true;
    }
    const uint8_t* p = takeBytes(max, count, eos);
    if (count != 0) {
        data = p;
    }
    return true;
}

// Hands out the next bytes without copying and moves the position past them. The callers have
// ruled out a null block. With m_size = 100, m_pos = 90 and max = 20, count is 10, m_pos becomes
// 100 and eos is set.
const uint8_t* _zvMemoryDataSource::takeBytes(uint32_t max, uint32_t& count, bool& eos) {
    const int64_t left = m_size - m_pos;
    count = left < static_cast<int64_t>(max) ? static_cast<uint32_t>(left > 0 ? left : 0) : max;
    const uint8_t* p = m_block + m_pos;
    m_pos += count;
    if (m_pos >= m_size) {
        eos = true;
    }
    return p;
}

bool _zvMemoryDataSource::_readSourceDb(DataBuffer& out, bool& eos, _zvIoParams& /*params*/,
                                        uint32_t max, uint32_t /*waitMs*/, LogBase& /*log*/) {
    eos = false;
    if (m_block == nullptr || m_size == 0) {
        eos = true;
        return true;
    }
    // A max of 0 means a default piece of 1024 bytes here, whereas the file source reads 1 byte
    // for it.
    int64_t m = max == 0 ? 1024 : max;
    const int64_t left = m_size - m_pos;
    if (m > left) {
        m = left;
    }
    if (m <= 0) {
        eos = true;
        return true;
    }
    const bool ok = out.append(m_block + m_pos, static_cast<uint32_t>(m));
    m_pos += m;
    if (m_pos >= m_size) {
        eos = true;
    }
    return ok;
}

bool _zvMemoryDataSource::isEndOfStream() { return m_pos >= m_size; }

bool _zvMemoryDataSource::seekSourceAbsolute(int64_t position, LogBase& /*log*/) {
    // A target outside the block is moved to the nearest end and still succeeds.
    m_pos = position < 0 ? 0 : (position > m_size ? m_size : position);
    return true;
}

bool _zvMemoryDataSource::seekSourceRelative(int64_t offset, LogBase& log) {
    // Clamp before adding so that extreme offsets cannot overflow.
    if (offset > m_size - m_pos) {
        offset = m_size - m_pos;
    } else if (offset < -m_pos) {
        offset = -m_pos;
    }
    // With m_size = 100 and m_pos = 40, an offset of 500 has become 60 and leads to 100; -500 has
    // become -40 and leads to 0.
    return seekSourceAbsolute(m_pos + offset, log);
}

int64_t _zvMemoryDataSource::getSourcePosition() { return m_pos; }

void _zvMemoryDataSource::rewindSource() { m_pos = 0; }

bool _zvMemoryDataSource::seekPastMarker(uint32_t marker, LogBase& /*log*/) {
    if (m_block == nullptr) {
        return false;
    }
    // Stops at the last position that still has 4 bytes: in a block of 10 that is 6. Reading
    // further would run past the block.
    while (m_pos <= m_size - 4) {
        if (loadLe32(m_block + m_pos) == marker) {
            m_pos += 4;
            return true;
        }
        ++m_pos;
    }
    // A miss uses up the source, so isEndOfStream answers true afterwards.
    m_pos = m_size;
    return false;
}

bool _zvMemoryDataSource::discardBytes(int64_t n, _zvIoParams& /*params*/, LogBase& log) {
    // The clamped seek makes skipping past the end stop there and return true, in line with the
    // base version.
    return seekSourceRelative(n, log);
}

}  // namespace zavora
