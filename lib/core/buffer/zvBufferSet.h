#pragma once
// A fixed gather list of borrowed byte ranges.

#include <cstdint>

namespace zavora {

// Up to 256 byte ranges that a digest routine reads in order as one message,
// so a message made of pieces need not be copied together. The ranges are
// borrowed: the set never frees them. Users fill entries 0..count-1 directly.
class _zvBufferSet {
public:
    static constexpr uint32_t kMaxRanges = 256;

    _zvBufferSet() = default;
    virtual ~_zvBufferSet() { count = 0; }
    _zvBufferSet(const _zvBufferSet&) = delete;
    _zvBufferSet& operator=(const _zvBufferSet&) = delete;

    const uint8_t* data[kMaxRanges];
    uint32_t lengths[kMaxRanges];
    uint32_t count = 0;
};

}  // namespace zavora
