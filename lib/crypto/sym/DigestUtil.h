/*
 * Gives digest code rotations and fixed byte-order loads and stores, using memcpy so that pointers
 * into a message need no alignment.
 */
#pragma once
// Byte-order helpers shared by the digest implementations. Internal to lib/crypto/sym.

#include <cstdint>
#include <cstring>

#include "core/buffer/zvBufferSet.h"

namespace zavora {
namespace digestutil {

// For the 32-bit rotations n must be 1 to 31, as n = 0 would shift by 32, which is undefined.
// rotl32(0x80000001, 4) gives 0x00000018.
inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Bytes 01 02 03 04 load as 0x04030201 and are swapped to 0x01020304.
inline uint32_t loadBe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline uint64_t loadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline void storeBe64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline void storeLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// The pieces of a gather list to read: never more than its capacity.
inline uint32_t bufferSetCount(const _zvBufferSet& set) {
    return set.count < _zvBufferSet::kMaxRanges ? set.count : _zvBufferSet::kMaxRanges;
}

// The Le helpers copy unchanged and the Be helpers swap unconditionally, which is right only on
// such a host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digests assume a little-endian host");

}  // namespace digestutil
}  // namespace zavora
