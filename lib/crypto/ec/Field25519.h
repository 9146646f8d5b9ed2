#pragma once
// Arithmetic modulo p = 2^255 - 19, shared by X25519 and the Ed25519 verifier.
//
// An element is five 64-bit limbs in radix 2^51, least significant first:
// v[0] + v[1] 2^51 + v[2] 2^102 + v[3] 2^153 + v[4] 2^204. The value is kept modulo p
// but not canonically: a limb may exceed 2^51 and the value may exceed p. The canonical
// value appears only when an element is encoded (feToBytes).
//
// Limb bounds. The outputs of feMul, feSq, feMulSmall, feSub and feNeg are "reduced":
// every limb below 2^51 + 2^16. feAdd and feSubLazy do not carry: the sum of two reduced
// elements, and the lazy difference of two reduced elements, have limbs below 2^53. feMul,
// feSq and feMulSmall accept limbs below 2^53; feSub accepts a minuend below 2^54 and a
// subtrahend below 2^53 - 76. feToBytes accepts limbs below 2^54.
//
// Every function here runs in time independent of the values: no branch and no memory
// index depends on a limb. 64 x 64 -> 128-bit products are constant time on x86-64.

#include <cstdint>
#include <cstring>

#include "core/base/ByteOrder.h"

namespace zavora::f25519 {

using u128 = unsigned __int128;

inline constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

struct Fe {
    uint64_t v[5];
};

inline constexpr Fe kZero = {{0, 0, 0, 0, 0}};
inline constexpr Fe kOne = {{1, 0, 0, 0, 0}};

// h = f + g without carries.
inline void feAdd(Fe& h, const Fe& f, const Fe& g) {
    for (int i = 0; i < 5; ++i) {
        h.v[i] = f.v[i] + g.v[i];
    }
}

// One carry pass over limbs below 2^63, folding the carry out of the top limb back into the
// lowest limb times 19 (2^255 = 19 mod p).
inline void feCarry(Fe& h) {
    uint64_t c;
    c = h.v[0] >> 51;
    h.v[0] &= kMask51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= kMask51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= kMask51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= kMask51;
    h.v[4] += c;
    c = h.v[4] >> 51;
    h.v[4] &= kMask51;
    h.v[0] += c * 19;
}

// h = f - g: f + 4p - g keeps every limb positive, then one carry pass.
inline void feSub(Fe& h, const Fe& f, const Fe& g) {
    constexpr uint64_t kFourP0 = 4 * ((uint64_t(1) << 51) - 19);
    constexpr uint64_t kFourP = 4 * kMask51;
    h.v[0] = f.v[0] + kFourP0 - g.v[0];
    h.v[1] = f.v[1] + kFourP - g.v[1];
    h.v[2] = f.v[2] + kFourP - g.v[2];
    h.v[3] = f.v[3] + kFourP - g.v[3];
    h.v[4] = f.v[4] + kFourP - g.v[4];
    feCarry(h);
}

// h = f - g without a carry pass: f + 2p - g for reduced f and g.
inline void feSubLazy(Fe& h, const Fe& f, const Fe& g) {
    constexpr uint64_t kTwoP0 = 2 * ((uint64_t(1) << 51) - 19);
    constexpr uint64_t kTwoP = 2 * kMask51;
    h.v[0] = f.v[0] + kTwoP0 - g.v[0];
    h.v[1] = f.v[1] + kTwoP - g.v[1];
    h.v[2] = f.v[2] + kTwoP - g.v[2];
    h.v[3] = f.v[3] + kTwoP - g.v[3];
    h.v[4] = f.v[4] + kTwoP - g.v[4];
}

inline void feNeg(Fe& h, const Fe& f) { feSub(h, kZero, f); }

// Carries five 128-bit column sums into a reduced element.
inline void feCarryWide(Fe& h, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
    uint64_t r0 = static_cast<uint64_t>(t0) & kMask51;
    t1 += static_cast<uint64_t>(t0 >> 51);
    uint64_t r1 = static_cast<uint64_t>(t1) & kMask51;
    t2 += static_cast<uint64_t>(t1 >> 51);
    uint64_t r2 = static_cast<uint64_t>(t2) & kMask51;
    t3 += static_cast<uint64_t>(t2 >> 51);
    uint64_t r3 = static_cast<uint64_t>(t3) & kMask51;
    t4 += static_cast<uint64_t>(t3 >> 51);
    uint64_t r4 = static_cast<uint64_t>(t4) & kMask51;
    // With inputs below 2^53 the carry out of the top limb is below 2^58, so 19 times it
    // plus r0 stays below 2^63.
    r0 += static_cast<uint64_t>(t4 >> 51) * 19;
    h.v[0] = r0 & kMask51;
    h.v[1] = r1 + (r0 >> 51);
    h.v[2] = r2;
    h.v[3] = r3;
    h.v[4] = r4;
}

// h = f g. Limbs i + j >= 5 wrap around with the factor 19.
inline void feMul(Fe& h, const Fe& f, const Fe& g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
    u128 t0 = static_cast<u128>(f0) * g0 + static_cast<u128>(f1) * g4_19 +
              static_cast<u128>(f2) * g3_19 + static_cast<u128>(f3) * g2_19 +
              static_cast<u128>(f4) * g1_19;
    u128 t1 = static_cast<u128>(f0) * g1 + static_cast<u128>(f1) * g0 +
              static_cast<u128>(f2) * g4_19 + static_cast<u128>(f3) * g3_19 +
              static_cast<u128>(f4) * g2_19;
    u128 t2 = static_cast<u128>(f0) * g2 + static_cast<u128>(f1) * g1 + static_cast<u128>(f2) * g0 +
              static_cast<u128>(f3) * g4_19 + static_cast<u128>(f4) * g3_19;
    u128 t3 = static_cast<u128>(f0) * g3 + static_cast<u128>(f1) * g2 + static_cast<u128>(f2) * g1 +
              static_cast<u128>(f3) * g0 + static_cast<u128>(f4) * g4_19;
    u128 t4 = static_cast<u128>(f0) * g4 + static_cast<u128>(f1) * g3 + static_cast<u128>(f2) * g2 +
              static_cast<u128>(f3) * g1 + static_cast<u128>(f4) * g0;
    feCarryWide(h, t0, t1, t2, t3, t4);
}

// h = f^2: the cross products counted once and doubled.
inline void feSq(Fe& h, const Fe& f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
    const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
    u128 t0 = static_cast<u128>(f0) * f0 + static_cast<u128>(f1_2) * f4_19 +
              static_cast<u128>(f2 * 2) * f3_19;
    u128 t1 = static_cast<u128>(f0_2) * f1 + static_cast<u128>(f2 * 2) * f4_19 +
              static_cast<u128>(f3) * f3_19;
    u128 t2 = static_cast<u128>(f0_2) * f2 + static_cast<u128>(f1) * f1 +
              static_cast<u128>(f3 * 2) * f4_19;
    u128 t3 =
        static_cast<u128>(f0_2) * f3 + static_cast<u128>(f1_2) * f2 + static_cast<u128>(f4) * f4_19;
    u128 t4 =
        static_cast<u128>(f0_2) * f4 + static_cast<u128>(f1_2) * f3 + static_cast<u128>(f2) * f2;
    feCarryWide(h, t0, t1, t2, t3, t4);
}

// h = f^(2^n) for n >= 1.
inline void feSqN(Fe& h, const Fe& f, int n) {
    feSq(h, f);
    for (int i = 1; i < n; ++i) {
        feSq(h, h);
    }
}

// h = f c for a constant c below 2^17.
inline void feMulSmall(Fe& h, const Fe& f, uint32_t c) {
    feCarryWide(h, static_cast<u128>(f.v[0]) * c, static_cast<u128>(f.v[1]) * c,
                static_cast<u128>(f.v[2]) * c, static_cast<u128>(f.v[3]) * c,
                static_cast<u128>(f.v[4]) * c);
}

// Exchanges f and g when bit is 1, leaves them when it is 0, by masks.
inline void feCswap(Fe& f, Fe& g, uint64_t bit) {
    const uint64_t mask = 0 - bit;
    for (int i = 0; i < 5; ++i) {
        uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// The low 255 bits of a 32-byte little-endian string; bit 255 is ignored (RFC 7748 section 5).
// The value may be at or above p; it is then the same element as its remainder.
inline void feFromBytes(Fe& h, const uint8_t* s) {
    const uint64_t w0 = loadLe64(s), w1 = loadLe64(s + 8);
    const uint64_t w2 = loadLe64(s + 16), w3 = loadLe64(s + 24);
    h.v[0] = w0 & kMask51;
    h.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
    h.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
    h.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
    h.v[4] = (w3 >> 12) & kMask51;
}

// The canonical value (below p) of an element with limbs below 2^54, as 32 little-endian
// bytes.
inline void feToBytes(uint8_t* s, const Fe& f) {
    Fe t = f;
    // Two passes bring every limb below 2^51 (the second can only carry out of the top limb
    // when the first left the lowest limb small): the value is then below 2^255.
    feCarry(t);
    feCarry(t);
    // q = 1 exactly when value + 19 reaches 2^255, i.e. when the value is at least p.
    uint64_t q = (t.v[0] + 19) >> 51;
    q = (t.v[1] + q) >> 51;
    q = (t.v[2] + q) >> 51;
    q = (t.v[3] + q) >> 51;
    q = (t.v[4] + q) >> 51;
    // value - q p = value + 19 q - q 2^255: add 19 q and drop bit 255.
    t.v[0] += 19 * q;
    t.v[1] += t.v[0] >> 51;
    t.v[0] &= kMask51;
    t.v[2] += t.v[1] >> 51;
    t.v[1] &= kMask51;
    t.v[3] += t.v[2] >> 51;
    t.v[2] &= kMask51;
    t.v[4] += t.v[3] >> 51;
    t.v[3] &= kMask51;
    t.v[4] &= kMask51;
    storeLe64(s, t.v[0] | (t.v[1] << 51));
    storeLe64(s + 8, (t.v[1] >> 13) | (t.v[2] << 38));
    storeLe64(s + 16, (t.v[2] >> 26) | (t.v[3] << 25));
    storeLe64(s + 24, (t.v[3] >> 39) | (t.v[4] << 12));
}

// out = z^(p - 2) = 1 / z (0 for z = 0), by a fixed chain of squarings and multiplications.
void feInvert(Fe& out, const Fe& z);
// out = z^((p - 5) / 8), the power behind the square roots of the point decoder.
void fePow22523(Fe& out, const Fe& z);

}  // namespace zavora::f25519
