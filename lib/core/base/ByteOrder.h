#pragma once
// Loads and stores of 16-, 32- and 64-bit integers in big- and little-endian
// byte order at any alignment. Every binary format of the library (digests,
// ciphers, compressed streams, ASN.1, TLS and SSH records) goes through these.
// memcpy keeps the accesses legal on unaligned pointers; the compiler turns each
// into one load or store plus a byte swap where needed.

#include <cstdint>
#include <cstring>

namespace zavora {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library assumes a little-endian CPU");

inline uint16_t loadLe16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t loadLe32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t loadLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint16_t loadBe16(const uint8_t* p) { return __builtin_bswap16(loadLe16(p)); }
inline uint32_t loadBe32(const uint8_t* p) { return __builtin_bswap32(loadLe32(p)); }
inline uint64_t loadBe64(const uint8_t* p) { return __builtin_bswap64(loadLe64(p)); }

inline void storeLe16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void storeLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void storeLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void storeBe16(uint8_t* p, uint16_t v) { storeLe16(p, __builtin_bswap16(v)); }
inline void storeBe32(uint8_t* p, uint32_t v) { storeLe32(p, __builtin_bswap32(v)); }
inline void storeBe64(uint8_t* p, uint64_t v) { storeLe64(p, __builtin_bswap64(v)); }

}  // namespace zavora
