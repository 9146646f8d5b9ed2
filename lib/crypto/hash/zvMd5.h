#pragma once
// MD5 (RFC 1321) as a streaming object and one-shot members.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvBufferSet;
class _zvDataSource;
class StringBuffer;

// MD5 digest. Ready for update() at construction. After final() the state is
// finished: call initialize() before the next message. The digest* members
// initialise by themselves, so one object serves any number of them.
class _zvMd5 {
public:
    static constexpr uint32_t kDigestLen = 16;

    _zvMd5();
    virtual ~_zvMd5();

    void initialize();
    // Adds bytes; a null pointer or a length of 0 changes nothing.
    void update(const void* data, uint32_t len);
    // Pads and writes the 16-byte digest; nothing when out is null.
    void final(uint8_t* out);

    // One-shot digests into 16 bytes at out (null data hashes as empty input).
    void digestBytes(const void* data, uint32_t len, uint8_t* out);
    void digestString(const StringBuffer& s, uint8_t* out);
    void digestDataBuffer(const DataBuffer& b, uint8_t* out);
    // MD5 of `count` pieces taken in order as one message.
    void digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                      uint8_t* out);
    // MD5 of the set's pieces 0..count-1 in order.
    void digestBufferSet(const _zvBufferSet& set, uint8_t* out);
    // MD5 of the source read to its end (the copy, when given, receives every byte
    // read). False, with out untouched, for a null out, a failed read or an abort
    // ("Digest MD5 aborted by application").
    bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                          DataBuffer* copy);

    // One compression of a 64-byte block into the four state words.
    static void transform(uint32_t* state, const uint8_t* block);

private:
    uint64_t m_bitCount;  // bits in the blocks compressed so far
    uint32_t m_state[4];
    uint32_t m_fill;  // bytes waiting in m_block
    uint8_t m_block[64];
};

}  // namespace zavora
