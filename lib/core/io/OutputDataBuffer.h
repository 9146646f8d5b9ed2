#pragma once
// Output sink writing into a caller's byte buffer.

#include <cstdint>

#include "core/base/ValidityMark.h"
#include "core/io/zvOutput.h"

namespace zavora {

// Writes into a caller's DataBuffer (borrowed, never freed here) at a write
// index that starts at the buffer's current size, so writing appends. Seeking
// moves the index: writing inside the contents overwrites, writing past the
// end first fills the gap with zero bytes. The target grows to one and a half
// times what is needed, so long runs of small writes reallocate rarely.
//
// When the target's validity mark is found broken the target is forgotten and
// every write fails without touching memory; once memory ran out every later
// write fails at once.
class OutputDataBuffer : public _zvOutput {
public:
    ZV_MARK_GUARDED explicit OutputDataBuffer(DataBuffer* target);
    ~OutputDataBuffer() override;

    // The target while its mark holds; otherwise forgets it and returns null.
    DataBuffer* getDataBuffer();
    // True without a target; with a valid one, reserves n bytes (the result
    // of that); a broken target is forgotten and false returned.
    bool ensureCapacity(uint32_t n);

    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override;
    bool seekOutputToEnd(LogBase& log) override;
    // False when memory ran out before, the position is above 0xffffffff or
    // negative, or there is no valid target.
    bool seekOutputAbsolute(int64_t position, LogBase& log) override;
    int64_t getOutputPosition() override;
    // Index 0 and the target emptied (its memory kept).
    bool resetOutput(LogBase& log) override;

    uint32_t getWriteIndex() const { return m_writeIdx; }

protected:
    // Room after the contents when the write index is at their end, grown as
    // a write grows the target; the history is what this sink wrote since it
    // was made or last moved its index (seek, reset).
    uint8_t* outputRoom(uint32_t want, uint32_t& room, uint32_t& history) override;
    bool commitOutputRoom(uint32_t n, LogBase& log) override;

private:
    // The target when valid; a broken one is forgotten (null).
    ZV_MARK_GUARDED DataBuffer* liveTarget();

    DataBuffer* m_target = nullptr;
    uint32_t m_writeIdx = 0;
    // Bytes right before the write index written through this sink, in
    // order, since it was made or its index last moved.
    uint32_t m_run = 0;
    bool m_failed = false;
};

}  // namespace zavora
