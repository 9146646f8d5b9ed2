/*
 * Appends to or overwrites a borrowed byte buffer at a 32-bit write index. There are two ways to
 * write: writeOutputBytes copies the bytes in, while outputRoom hands out the free space after the
 * contents and commitOutputRoom then counts what was placed there. Both reserve eight bytes beyond
 * the data and keep the index, the target's size and the run of consecutively written bytes in
 * step. A failed reservation in writeOutputBytes is remembered and blocks later writes, whereas a
 * refusal by outputRoom is not.
 */
#include "core/io/OutputDataBuffer.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"

namespace zavora {

OutputDataBuffer::OutputDataBuffer(DataBuffer* target) : m_target(target) {
    m_outputKind = 1;
    if (m_target != nullptr && m_target->isValidObject()) {
        m_writeIdx = m_target->getSize();
    }
}

OutputDataBuffer::~OutputDataBuffer() { m_target = nullptr; }

DataBuffer* OutputDataBuffer::liveTarget() {
    // Forgetting is permanent, as nothing sets the target again after construction.
    if (m_target != nullptr && !m_target->isValidObject()) {
        m_target = nullptr;
    }
    return m_target;
}

DataBuffer* OutputDataBuffer::getDataBuffer() { return liveTarget(); }

bool OutputDataBuffer::ensureCapacity(uint32_t n) {
    // Has to come before liveTarget(), which also returns null for a broken target: no target
    // counts as success, one found broken just now as failure.
    if (m_target == nullptr) {
        return true;
    }
    DataBuffer* t = liveTarget();
    if (t == nullptr) {
        return false;
    }
    return t->ensureCapacity(n);
}

bool OutputDataBuffer::writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& /*params*/,
                                        LogBase& log) {
    // Tested before the failure flag, so an empty write succeeds even after memory ran out.
    if (data == nullptr || n == 0) {
        return true;
    }
    if (m_failed || m_target == nullptr) {
        return false;
    }
    DataBuffer* t = liveTarget();
    if (t == nullptr) {
        return false;
    }

    // Room for the bytes plus a little slack; computed in 64 bits so that a
    // write that would pass the 32-bit limit fails instead of wrapping.
    const uint64_t need64 = static_cast<uint64_t>(m_writeIdx) + n + 8;
    if (need64 > 0xFFFFFFFFull) {
        log.logError("Failed to allocate memory for output data buffer.");
        log.logDataInt64("ensureSz0", static_cast<int64_t>(need64));
        log.logDataUint32("m_idx", m_writeIdx);
        log.logDataUint32("size", n);
        m_failed = true;
        return false;
    }
    const uint32_t need = static_cast<uint32_t>(need64);
    // With the index at 100 and 50 bytes to write, 158 bytes are needed. If the capacity is
    // smaller, 237 are requested first, and if that is refused, 160.
    if (t->getCapacity() < need) {
        uint64_t grown = need64 + need64 / 2;
        if (grown > 0xFFFFFFFFull) {
            grown = 0xFFFFFFFFull;
        }
        if (!t->ensureCapacity(static_cast<uint32_t>(grown))) {
            const uint64_t small = need64 + 2;
            if (small > 0xFFFFFFFFull || !t->ensureCapacity(static_cast<uint32_t>(small))) {
                log.logError("Failed to allocate memory for output data buffer.");
                log.logDataUint32("ensureSz0", need);
                log.logDataInt64("ensureSz", static_cast<int64_t>(need64 + need64 / 2));
                log.logDataUint32("m_idx", m_writeIdx);
                log.logDataUint32("size", n);
                m_failed = true;
                return false;
            }
        }
    }

    const uint32_t size = t->getSize();
    // With 10 bytes held and the index at 8, writing 5 bytes replaces two and places three past
    // the end; the setSize call below then raises the size to 13.
    if (m_writeIdx < size) {
        // Overwrite in place; the reservation above covers any part that runs
        // past the current end.
        std::memcpy(t->getData() + m_writeIdx, data, n);
    } else {
        // With 10 bytes held and the index at 15, five zero bytes go in first, so that the append
        // lands exactly at the index.
        if (m_writeIdx > size && !t->appendByteN(0, m_writeIdx - size)) {
            m_failed = true;
            return false;
        }
        if (!t->append(data, n)) {
            m_failed = true;
            return false;
        }
    }
    // Cannot wrap, because the check on need64 has already kept index plus n below the 32-bit
    // limit.
    m_writeIdx += n;
    if (m_writeIdx > t->getSize()) {
        t->setSize(m_writeIdx);
    }
    // Stops at the largest 32-bit value instead of wrapping, which would make a long run look
    // short.
    m_run = n > 0xFFFFFFFFu - m_run ? 0xFFFFFFFFu : m_run + n;
    return true;
}

uint8_t* OutputDataBuffer::outputRoom(uint32_t want, uint32_t& room, uint32_t& history) {
    if (m_failed || m_target == nullptr) {
        return nullptr;
    }
    DataBuffer* t = liveTarget();
    // The room lies after the contents, so an index inside them or beyond a gap gets none.
    if (t == nullptr || m_writeIdx != t->getSize()) {
        return nullptr;
    }
    // The same reservation as a write of `want` bytes; a refusal keeps the
    // contents where they are.
    const uint64_t need64 = static_cast<uint64_t>(m_writeIdx) + want + 8;
    if (need64 > 0xFFFFFFFFull) {
        return nullptr;
    }
    // The pointer is tested as well as the capacity, since it is the base of the address returned.
    if (t->getCapacity() < need64 || t->getData() == nullptr) {
        uint64_t grown = need64 + need64 / 2;
        if (grown > 0xFFFFFFFFull) {
            grown = 0xFFFFFFFFull;
        }
        if (!t->ensureCapacity(static_cast<uint32_t>(grown)) &&
            !t->ensureCapacity(static_cast<uint32_t>(need64))) {
            return nullptr;
        }
    }
    // The reservation covers index, `want` and the eight spare bytes, so this cannot go below
    // zero. A capacity of 1000 with the index at 100 gives 892.
    room = t->getCapacity() - m_writeIdx - 8;
    // For a sink made over 40 existing bytes that then wrote 60, the index is 100 but the history
    // is 60: the first 40 bytes did not come from this sink.
    history = m_run < m_writeIdx ? m_run : m_writeIdx;
    return t->getData() + m_writeIdx;
}

bool OutputDataBuffer::commitOutputRoom(uint32_t n, LogBase& /*log*/) {
    DataBuffer* t = liveTarget();
    // The conditions are checked again because the target belongs to the caller and may have
    // changed since outputRoom. An `n` up to the room handed out passes while the target is
    // unchanged.
    if (m_failed || t == nullptr || m_writeIdx != t->getSize() ||
        static_cast<uint64_t>(m_writeIdx) + n + 8 > t->getCapacity()) {
        return false;
    }
    m_writeIdx += n;
    t->setSize(m_writeIdx);
    m_run = n > 0xFFFFFFFFu - m_run ? 0xFFFFFFFFu : m_run + n;
    return true;
}

bool OutputDataBuffer::seekOutputToEnd(LogBase& /*log*/) {
    DataBuffer* t = liveTarget();
    if (t == nullptr) {
        return false;
    }
    m_writeIdx = t->getSize();
    // The bytes before the new index need not be this sink's latest output, so the history starts
    // over.
    m_run = 0;
    return true;
}

bool OutputDataBuffer::seekOutputAbsolute(int64_t position, LogBase& /*log*/) {
    if (m_failed || position < 0 || position > 0xFFFFFFFFll) {
        return false;
    }
    DataBuffer* t = liveTarget();
    if (t == nullptr) {
        return false;
    }
    m_writeIdx = static_cast<uint32_t>(position);
    m_run = 0;
    // The second test keeps `m_writeIdx + 1` from wrapping to 0 at the highest position allowed.
    if (m_writeIdx >= t->getSize() && m_writeIdx < 0xFFFFFFFFu) {
        // Best effort: the next write reserves what it needs anyway.
        (void)t->ensureCapacity(m_writeIdx + 1);
    }
    return true;
}

int64_t OutputDataBuffer::getOutputPosition() {
    if (liveTarget() == nullptr) {
        return 0;
    }
    return m_writeIdx;
}

bool OutputDataBuffer::resetOutput(LogBase& /*log*/) {
    // The index and the run go to zero even when the target is gone, and the result is still true.
    // The failure flag is left as it was.
    m_writeIdx = 0;
    m_run = 0;
    DataBuffer* t = liveTarget();
    if (t != nullptr) {
        t->clear();
    }
    return true;
}

}  // namespace zavora
