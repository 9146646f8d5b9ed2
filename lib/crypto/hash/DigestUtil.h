#pragma once
// Rotations, word output and block buffering shared by the digest implementations.
// Internal to lib/crypto/hash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/base/ByteOrder.h"
#include "core/buffer/zvBufferSet.h"

namespace zavora {
namespace digestutil {

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Output words of a digest state, little- or big-endian.
inline void storeWordsLe32(uint8_t* out, const uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        storeLe32(out + 4 * i, words[i]);
    }
}
inline void storeWordsBe32(uint8_t* out, const uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        storeBe32(out + 4 * i, words[i]);
    }
}

// Runs a compression over n blocks: `compress` is either a bulk compression
// (state, data, number of blocks) or one of a single block (state, block).
template <uint32_t BlockSize, typename Word, typename Compress>
inline void compressBlocks(Compress compress, Word* state, const uint8_t* data, size_t n) {
    if constexpr (std::is_invocable_v<Compress, Word*, const uint8_t*, size_t>) {
        compress(state, data, n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            compress(state, data + i * BlockSize);
        }
    }
}

// Block buffering shared by every Merkle-Damgard digest here. `fill` bytes of a partial block
// wait in `block`; the data first tops them up, then whole blocks are compressed straight from
// the caller's data and the tail is kept in `block`. Returns the number of blocks compressed;
// the caller keeps its own length count.
template <uint32_t BlockSize, typename Word, typename Compress>
inline uint32_t absorbBlocks(Compress compress, Word* state, uint8_t* block, uint32_t& fill,
                             const uint8_t* data, uint32_t len) {
    uint32_t blocks = 0;
    if (fill != 0) {
        uint32_t take = BlockSize - fill;
        if (take > len) {
            take = len;
        }
        std::memcpy(block + fill, data, take);
        fill += take;
        data += take;
        len -= take;
        if (fill < BlockSize) {
            return 0;
        }
        compressBlocks<BlockSize>(compress, state, block, 1);
        ++blocks;
        fill = 0;
    }
    const uint32_t whole = len / BlockSize;
    if (whole != 0) {
        compressBlocks<BlockSize>(compress, state, data, whole);
        blocks += whole;
        data += whole * BlockSize;
        len -= whole * BlockSize;
    }
    std::memcpy(block, data, len);
    fill = len;
    return blocks;
}

// Buffered update of the digests built on 64-byte blocks and a 64-bit bit count (MD4, MD5,
// SHA-1, RIPEMD). `bitCount` counts the compressed blocks only. A null pointer changes
// nothing.
template <typename Compress>
inline void blockUpdate(Compress compress, uint32_t* state, uint8_t* block, uint32_t& fill,
                        uint64_t& bitCount, const uint8_t* data, uint32_t len) {
    if (data == nullptr) {
        return;
    }
    bitCount += 512ull * absorbBlocks<64>(compress, state, block, fill, data, len);
}

// The closing blocks of those digests: 0x80, zeros, then the message length in bits as a
// 64-bit number (little-endian for MD4, MD5 and RIPEMD, big-endian for SHA-1). The buffer
// is left empty; the caller writes the state words out.
template <typename Compress>
inline void blockFinal(Compress compress, uint32_t* state, uint8_t* block, uint32_t& fill,
                       uint64_t& bitCount, bool bigEndianLength) {
    bitCount += 8ull * fill;
    block[fill++] = 0x80;
    if (fill > 56) {
        std::memset(block + fill, 0, 64 - fill);
        compressBlocks<64>(compress, state, block, 1);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    if (bigEndianLength) {
        storeBe64(block + 56, bitCount);
    } else {
        storeLe64(block + 56, bitCount);
    }
    compressBlocks<64>(compress, state, block, 1);
    fill = 0;
}

// The pieces of a gather list to read: never more than its capacity.
inline uint32_t bufferSetCount(const _zvBufferSet& set) {
    return set.count < _zvBufferSet::kMaxRanges ? set.count : _zvBufferSet::kMaxRanges;
}

}  // namespace digestutil
}  // namespace zavora
