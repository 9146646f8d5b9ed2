#pragma once
// SHA-256, SHA-384 and SHA-512 (FIPS 180-4) in one class sized by its bit length,
// which also computes SHA-1 at 160 bits; one-shot functions and the SHA-256 tree hash.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvBufferSet;
class _zvDataSource;

// Streaming SHA-2 digest. Heap objects come from createNewObject and the
// factories below and are released with ZavoraObject::deleteObject. final()
// writes the digest and resets the object, so it takes the next message at once.
class _zvSha2 : public ZavoraObject {
public:
    // Leaf size of the tree hash.
    static constexpr uint32_t kTreeLeafSize = 1048576;

    // An object in its initial state for 160, 256, 384 or 512 bits (any other length
    // is taken as 256); the caller owns it. Null when memory runs out.
    static _zvSha2* createNewObject(int bitLength);
    static _zvSha2* createSha256();
    static _zvSha2* createSha384();
    static _zvSha2* createSha512();

    explicit _zvSha2(int bitLength);
    ~_zvSha2() override;

    int bitLength() const { return m_bitLength; }
    // Digest length in bytes: 20, 32, 48 or 64.
    uint32_t digestLength() const;

    // Back to the initial values of the object's length, counts zero.
    void initialize();
    // Adds bytes; a null pointer or a length of 0 changes nothing.
    void update(const void* data, uint32_t len);
    // Pads, writes the digest, then resets the object. Nothing when out is null.
    void final(uint8_t* out);

    // One-shot digests: false only when out is null. Null data hashes as empty input.
    static bool sha256Bytes(const void* data, uint32_t len, uint8_t* out);
    static bool sha384Bytes(const void* data, uint32_t len, uint8_t* out);
    static bool sha512Bytes(const void* data, uint32_t len, uint8_t* out);
    // The same over `count` pieces taken in order as one message.
    static bool sha256Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                             uint8_t* out);
    static bool sha384Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                             uint8_t* out);
    static bool sha512Pieces(const uint8_t* const* data, const uint32_t* lengths, uint32_t count,
                             uint8_t* out);
    // The same over the set's pieces 0..count-1.
    static bool sha256BufferSet(const _zvBufferSet& set, uint8_t* out);
    static bool sha384BufferSet(const _zvBufferSet& set, uint8_t* out);
    static bool sha512BufferSet(const _zvBufferSet& set, uint8_t* out);
    // The digest of the source read to its end in 20,000-byte reads (the copy, when
    // given, receives every byte read). False, with out untouched, for a null out, a
    // failed read, an abort ("SHA-256 aborted by application", "SHA-384 ...",
    // "SHA-512 ...") or memory exhausted.
    static bool sha256DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                                 LogBase& log, DataBuffer* copy);
    static bool sha384DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                                 LogBase& log, DataBuffer* copy);
    static bool sha512DataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                                 LogBase& log, DataBuffer* copy);

    // Tree hash: at most one leaf gives its plain SHA-256; longer data is cut into
    // 1 MiB leaves whose SHA-256 digests are combined pairwise (treeHashCombine).
    // False when out is null or memory runs out.
    static bool treeHashBytes(const void* data, uint32_t len, uint8_t* out);
    // Combines a list of 32-byte digests pairwise, level by level, carrying an odd last
    // digest up unchanged. False when out or list is null, or len is 0 or not a multiple
    // of 32, or memory runs out; out is then untouched.
    static bool treeHashCombine(const uint8_t* list, uint32_t len, uint8_t* out);
    // Tree hash of the source read to its end. The bytes are gathered into full 1 MiB
    // leaves whatever sizes the reads come in, so the result equals treeHashBytes over
    // the same bytes. An empty source has no leaf and fails; so do a null out, a failed
    // read, an abort ("SHA256 tree hash aborted by application") and memory exhausted.
    // out is untouched on failure.
    static bool treeHashDataSource(_zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                                   LogBase& log, DataBuffer* copy);

    // One portable compression of a 64-byte block into the eight SHA-256 state
    // words (the digests call the chosen kernel of crypto/hash/ShaCore.h).
    static void transform256(uint32_t* state, const uint8_t* block);
    // The same for a 128-byte block into the eight SHA-512 state words.
    static void transform512(uint64_t* state, const uint8_t* block);

private:
    static bool oneShot(int bits, const uint8_t* const* data, const uint32_t* lengths,
                        uint32_t count, uint8_t* out);
    static bool sourceDigest(int bits, _zvDataSource& src, uint8_t* out, ProgressMonitor* pm,
                             LogBase& log, DataBuffer* copy, const char* abortMsg);

    int m_bitLength;
    uint32_t m_state32[8];
    uint32_t m_count32[2];  // bit count of the small lengths, low then high
    uint64_t m_state64[8];
    uint64_t m_count64;      // bit count of the large lengths
    uint64_t m_countHigh64;  // high half of the 128-bit length field, always 0
    uint8_t m_block[128];
};

}  // namespace zavora
