#pragma once
// SHA-1 (FIPS 180-4) as a streaming object and one-shot functions.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvBufferSet;
class _zvDataSource;

// SHA-1 digest. A plain value: construct, initialize(), update() any number of
// times, final(). After final() the state is finished; call initialize() before
// reusing the object. The one-shot functions use an object of their own.
class _zvSha1 {
public:
    static constexpr uint32_t kDigestLen = 20;

    _zvSha1();
    virtual ~_zvSha1();

    // The five initial values, fill 0, count 0.
    void initialize();
    // Adds bytes; a null pointer or a length of 0 changes nothing.
    void update(const void* data, uint32_t len);
    // Pads and writes the 20-byte digest; nothing when out is null.
    void final(uint8_t* out);

    // SHA-1 of the bytes (null data hashes as empty input); nothing when out is null.
    static void digestBytes(const void* data, uint32_t len, uint8_t* out);
    // SHA-1 of `count` pieces taken in order as one message; nothing when out is null.
    static void digestPieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                             uint8_t* out);
    // Appends SHA-1 of the input's bytes to the output; nothing appended when the output
    // cannot grow.
    static void digestDataBuffer(const DataBuffer& in, DataBuffer& out);
    // SHA-1 of the set's pieces 0..count-1 in order; nothing when out is null.
    static void digestBufferSet(const _zvBufferSet& set, uint8_t* out);
    // SHA-1 of the source read to its end (the copy, when given, receives every byte
    // read). False, with out untouched, for a null out, a failed read or an abort
    // ("Digest SHA1 aborted by application").
    static bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log,
                                 uint8_t* out, DataBuffer* copy);

    // One compression of a 64-byte block into the five state words.
    static void transform(uint32_t* state, const uint8_t* block);

private:
    uint64_t m_bitCount;
    uint32_t m_state[5];
    uint32_t m_fill;
    uint8_t m_block[64];
};

}  // namespace zavora
