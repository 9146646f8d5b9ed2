#pragma once
// Comparisons and selections whose time depends on the lengths alone, never on
// the bytes: the one place for comparing MACs, tags, Finished data and other
// secrets, and for choosing between secret-dependent values without a branch.

#include <cstddef>
#include <cstdint>

namespace zavora {

// All ones when x is zero, else zero.
inline uint32_t ctMaskZero(uint32_t x) {
    return static_cast<uint32_t>(0 - ((static_cast<uint64_t>(x) - 1) >> 63));
}

// All ones when a < b, else zero.
inline uint32_t ctMaskLess(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(0 - ((static_cast<uint64_t>(a) - b) >> 63));
}

// All ones when a == b, else zero.
inline uint32_t ctMaskEqual(uint32_t a, uint32_t b) { return ctMaskZero(a ^ b); }

// a where mask is all ones, b where it is zero (mask is all ones or zero).
inline uint32_t ctSelect(uint32_t mask, uint32_t a, uint32_t b) {
    return (a & mask) | (b & ~mask);
}

// All ones when the n bytes at a and b are equal, else zero. Every byte is
// read whatever the first difference. n may be 0 (equal).
inline uint32_t ctEqualMask(const void* a, const void* b, size_t n) {
    const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
    const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
    uint32_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff |= static_cast<uint32_t>(x[i] ^ y[i]);
    }
    return ctMaskZero(diff);
}

// True when the n bytes at a and b are equal; the time depends on n alone.
inline bool ctEqual(const void* a, const void* b, size_t n) { return ctEqualMask(a, b, n) != 0; }

}  // namespace zavora
