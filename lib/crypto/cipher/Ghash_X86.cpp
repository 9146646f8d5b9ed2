// GHASH with the carry-less multiply instruction. Blocks are byte-reversed
// on loading, so each 128-bit register holds the field element with its
// coefficients in reflected order; the 256-bit product is shifted left by one
// bit and reduced modulo x^128 + x^7 + x^2 + x + 1 in that order. Eight
// blocks share one reduction: with the powers H .. H^8 kept in the key,
// acc' = (acc ^ X1) H^8 ^ X2 H^7 ^ ... ^ X8 H, and the products are summed
// before reducing (the shift and the reduction are linear).

#include "crypto/cipher/Ghash.h"

#include <immintrin.h>

#include <cstring>

#if defined(__x86_64__)

#define ZV_CLMUL __attribute__((target("pclmul,sse4.1")))

namespace zavora::ghash {

namespace {

ZV_CLMUL inline __m128i byteSwapMask() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The unreduced product of a and b added into lo, mid, hi.
ZV_CLMUL inline void mulAdd(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(a, b, 0x10));
    mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(a, b, 0x01));
}

// The 256-bit sum <hi:mid:lo> reduced to one reflected field element.
ZV_CLMUL inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    // Shift <hi:lo> left by one bit (the reflected product is one bit short).
    __m128i carryLo = _mm_srli_epi32(lo, 31);
    __m128i carryHi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i across = _mm_srli_si128(carryLo, 12);
    carryHi = _mm_slli_si128(carryHi, 4);
    carryLo = _mm_slli_si128(carryLo, 4);
    lo = _mm_or_si128(lo, carryLo);
    hi = _mm_or_si128(hi, carryHi);
    hi = _mm_or_si128(hi, across);
    // Reduction: first phase.
    __m128i a = _mm_slli_epi32(lo, 31);
    __m128i b = _mm_slli_epi32(lo, 30);
    __m128i c = _mm_slli_epi32(lo, 25);
    a = _mm_xor_si128(a, b);
    a = _mm_xor_si128(a, c);
    __m128i spill = _mm_srli_si128(a, 4);
    a = _mm_slli_si128(a, 12);
    lo = _mm_xor_si128(lo, a);
    // Second phase.
    __m128i d = _mm_srli_epi32(lo, 1);
    __m128i e = _mm_srli_epi32(lo, 2);
    __m128i f = _mm_srli_epi32(lo, 7);
    d = _mm_xor_si128(d, e);
    d = _mm_xor_si128(d, f);
    d = _mm_xor_si128(d, spill);
    lo = _mm_xor_si128(lo, d);
    return _mm_xor_si128(hi, lo);
}

ZV_CLMUL inline __m128i gfmul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128();
    __m128i mid = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    mulAdd(a, b, lo, mid, hi);
    return reduce(lo, mid, hi);
}

// The last n blocks one at a time from the reflected accumulator y, which is
// then written back to acc in GCM byte order.
ZV_CLMUL inline void finishSingly(const uint8_t* store, __m128i y, uint8_t acc[16],
                                  const uint8_t* blocks, size_t n) {
    const __m128i swap = byteSwapMask();
    const __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(store));
    for (; n > 0; --n, blocks += 16) {
        __m128i x =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks)), swap);
        y = gfmul(_mm_xor_si128(x, y), h1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), _mm_shuffle_epi8(y, swap));
}

// The store holds H^1 .. H^8, reflected, 16 bytes each.
ZV_CLMUL void initPclmul(uint8_t* store, const uint8_t h[16]) {
    const __m128i swap = byteSwapMask();
    const __m128i h1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), swap);
    __m128i p = h1;
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(store + 16 * i), p);
        p = gfmul(p, h1);
    }
}

ZV_CLMUL void absorbPclmul(const uint8_t* store, uint8_t acc[16], const uint8_t* blocks,
                           size_t n) {
    const __m128i swap = byteSwapMask();
    __m128i pw[8];
    for (int i = 0; i < 8; ++i) {
        pw[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(store + 16 * i));
    }
    __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)), swap);
    for (; n >= 8; n -= 8, blocks += 128) {
        __m128i lo = _mm_setzero_si128();
        __m128i mid = _mm_setzero_si128();
        __m128i hi = _mm_setzero_si128();
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            __m128i x = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j)), swap);
            if (j == 0) {
                x = _mm_xor_si128(x, y);
            }
            mulAdd(x, pw[7 - j], lo, mid, hi);
        }
        y = reduce(lo, mid, hi);
    }
    finishSingly(store, y, acc, blocks, n);
}

// ---- VPCLMULQDQ: two blocks per 256-bit register ----

#define ZV_VCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

static_assert(128 + 4 * 32 <= Key::kStoreBytes);

// After the powers, the pairs (H^8, H^7), (H^6, H^5), (H^4, H^3), (H^2, H^1)
// as 256-bit values: register j of a step holds blocks 2j and 2j + 1.
ZV_VCLMUL void initVpclmul(uint8_t* store, const uint8_t h[16]) {
    initPclmul(store, h);
    for (int j = 0; j < 4; ++j) {
        const __m128i low =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(store + 16 * (7 - 2 * j)));
        const __m128i high =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(store + 16 * (6 - 2 * j)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(store + 128 + 32 * j),
                            _mm256_set_m128i(high, low));
    }
}

ZV_VCLMUL void absorbVpclmul(const uint8_t* store, uint8_t acc[16], const uint8_t* blocks,
                             size_t n) {
    const __m128i swap = byteSwapMask();
    const __m256i swap2 = _mm256_broadcastsi128_si256(swap);
    __m256i pairs[4];
    for (int j = 0; j < 4; ++j) {
        pairs[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(store + 128 + 32 * j));
    }
    __m128i y = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(acc)), swap);
    for (; n >= 8; n -= 8, blocks += 128) {
        __m256i lo = _mm256_setzero_si256();
        __m256i mid = _mm256_setzero_si256();
        __m256i hi = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            __m256i x = _mm256_shuffle_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 32 * j)), swap2);
            if (j == 0) {
                x = _mm256_xor_si256(x, _mm256_set_m128i(_mm_setzero_si128(), y));
            }
            lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(x, pairs[j], 0x00));
            hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(x, pairs[j], 0x11));
            mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(x, pairs[j], 0x10));
            mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(x, pairs[j], 0x01));
        }
        y = reduce(
            _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
            _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1)),
            _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
    }
    finishSingly(store, y, acc, blocks, n);
}

}  // namespace

const Kernel kPclmul = {"pclmul", initPclmul, absorbPclmul};
const Kernel kVpclmul = {"vpclmul", initVpclmul, absorbVpclmul};

}  // namespace zavora::ghash

#endif
