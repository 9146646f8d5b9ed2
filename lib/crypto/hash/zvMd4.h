#pragma once
// MD4 (RFC 1320) as a streaming object.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class XString;
class _zvDataSource;

// MD4 digest with the buffering and padding of MD5. Ready at construction;
// after final() call initialize() before the next message.
class _zvMd4 {
public:
    static constexpr uint32_t kDigestLen = 16;

    _zvMd4();
    virtual ~_zvMd4();

    void initialize();
    // Adds bytes; a null pointer or a length of 0 changes nothing.
    void update(const void* data, uint32_t len);
    // Pads and writes the 16-byte digest; nothing when out is null.
    void final(uint8_t* out);

    // MD4 of the bytes into 16 bytes at out (null data hashes as empty input).
    void digestBytes(const void* data, uint32_t len, uint8_t* out);
    // Reset, then MD4 of the source read to its end (the copy, when given, receives
    // every byte read). False, with out untouched, for a null out, a failed read or an
    // abort ("MD4 aborted by application").
    bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                          DataBuffer* copy);
    // Appends the 16-byte NT hash of the password: MD4 of its UTF-16LE code units
    // (no terminator, no byte-order mark). Nothing is appended when memory runs out.
    void ntHashOfString(XString& password, DataBuffer& out);

private:
    static void transform(uint32_t* state, const uint8_t* block);

    uint64_t m_bitCount;  // bits in the blocks compressed so far
    uint32_t m_state[4];
    uint32_t m_fill;  // bytes waiting in m_block
    uint8_t m_block[64];
};

}  // namespace zavora
