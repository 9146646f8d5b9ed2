#pragma once
// RIPEMD-256 digest.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvDataSource;

// RIPEMD-256 as a plain value. digestBytes sets the initial state itself;
// when driving update()/final() directly, call initialize() first.
class Ripemd256 {
public:
    static constexpr uint32_t kDigestLen = 32;

    Ripemd256();
    virtual ~Ripemd256();

    void initialize();
    // Adds bytes; a null pointer changes nothing.
    void update(const void* data, uint32_t len);
    // Pads and writes the 32-byte digest; nothing when out is null.
    void final(uint8_t* out);
    // Initial values, update, final.
    void digestBytes(const void* data, uint32_t len, uint8_t* out);
    // Initial values, then the digest of the source read to its end (the copy, when
    // given, receives every byte read). False, with out untouched, for a null out, a
    // failed read or an abort ("RIPEMD256 aborted by application").
    bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                          DataBuffer* copy);

private:
    uint64_t m_bitCount;
    uint8_t m_block[64];
    uint32_t m_fill;
    uint32_t m_state[8];
};

}  // namespace zavora
