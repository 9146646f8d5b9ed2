#pragma once
// Data source over a block of memory.

#include <cstdint>

#include "core/io/zvDataSource.h"

namespace zavora {

// Reads a borrowed block of memory. Seeks clamp to the block; discarding is
// a relative seek. No lock: one reader at a time.
class _zvMemoryDataSource : public _zvDataSource {
public:
    _zvMemoryDataSource();
    ~_zvMemoryDataSource() override;

    // Points the source at p (size bytes, borrowed: never freed here), at
    // position 0.
    void initializeMemSource(const void* p, uint32_t size);

    void releaseSourceData() override;
    bool _readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos, _zvIoParams& params,
                     uint32_t waitMs, LogBase& log) override;
    // Lends the block's own bytes: data points into the block.
    bool _readSourceView(uint8_t* buf, uint32_t max, const uint8_t*& data, uint32_t& count,
                         bool& eos, _zvIoParams& params, uint32_t waitMs, LogBase& log) override;
    // max 0 reads 1024 bytes at a time.
    bool _readSourceDb(DataBuffer& out, bool& eos, _zvIoParams& params, uint32_t max,
                       uint32_t waitMs, LogBase& log) override;
    bool isEndOfStream() override;
    bool seekSourceAbsolute(int64_t position, LogBase& log) override;
    bool seekSourceRelative(int64_t offset, LogBase& log) override;
    int64_t getSourcePosition() override;
    void rewindSource() override;
    // Not found: the position goes to the end, false.
    bool seekPastMarker(uint32_t marker, LogBase& log) override;
    bool discardBytes(int64_t n, _zvIoParams& params, LogBase& log) override;

private:
    // Up to max bytes at the position, which moves past them; eos set when
    // the end is reached.
    const uint8_t* takeBytes(uint32_t max, uint32_t& count, bool& eos);

    bool m_ownsBlock = false;
    const uint8_t* m_block = nullptr;
    int64_t m_size = 0;
    int64_t m_pos = 0;
};

}  // namespace zavora
