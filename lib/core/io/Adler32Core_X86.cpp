// Adler-32 with AVX2 (or AVX-512BW), 64 bytes per step. Over a run of k steps starting from
// the sums s1 and s2, with B_j the byte sum of step j and W_j its bytes
// weighted 64, 63, ..., 1:
//   s1' = s1 + sum B_j
//   s2' = s2 + 64 k s1 + 64 sum_j (B_0 + ... + B_(j-1)) + sum W_j
// The byte sums come from SAD against zero, the weighted sums from a
// multiply-add of the bytes with the weights; the running prefix of B is
// added to its own accumulator once per step. Lanes stay far below 2^32 over a
// run of 5504 bytes; the closing combination is made in 64 bits.

#include <immintrin.h>

#include "core/io/Adler32Core.h"

#if defined(__x86_64__)

#define ZV_AVX2 __attribute__((target("avx2")))

namespace zavora::adler {

namespace {

ZV_AVX2 inline uint64_t sumLanes32(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

ZV_AVX2 uint32_t updateAvx2(uint32_t value, const uint8_t* p, size_t n) {
    uint32_t s1 = (value & 0xFFFFu) % kBase;
    uint32_t s2 = (value >> 16) % kBase;
    const __m256i weightsHigh = _mm256_setr_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53,
                                                 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
                                                 40, 39, 38, 37, 36, 35, 34, 33);
    const __m256i weightsLow = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                                20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8,
                                                7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    constexpr size_t kStepsPerRun = kMaxRun / 64;
    while (n >= 64) {
        size_t steps = n / 64;
        if (steps > kStepsPerRun) {
            steps = kStepsPerRun;
        }
        __m256i sum = zero;     // byte sums (in the low half of each 64-bit lane)
        __m256i prefix = zero;  // the byte sums before each step, added up
        __m256i weightedA = zero;
        __m256i weightedB = zero;
        for (size_t j = 0; j < steps; ++j, p += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            prefix = _mm256_add_epi32(prefix, sum);
            sum = _mm256_add_epi32(sum, _mm256_add_epi64(_mm256_sad_epu8(a, zero),
                                                         _mm256_sad_epu8(b, zero)));
            weightedA = _mm256_add_epi32(
                weightedA, _mm256_madd_epi16(_mm256_maddubs_epi16(a, weightsHigh), ones));
            weightedB = _mm256_add_epi32(
                weightedB, _mm256_madd_epi16(_mm256_maddubs_epi16(b, weightsLow), ones));
        }
        const uint64_t t2 = s2 + 64ull * steps * s1 + 64ull * sumLanes32(prefix) +
                            sumLanes32(weightedA) + sumLanes32(weightedB);
        s1 = static_cast<uint32_t>((s1 + sumLanes32(sum)) % kBase);
        s2 = static_cast<uint32_t>(t2 % kBase);
        n -= steps * 64;
    }
    return n == 0 ? (s2 << 16) | s1 : updatePortable((s2 << 16) | s1, p, n);
}

// The same sums with AVX-512BW: one 512-bit register per 64-byte step, two
// steps per iteration, the weights 64, 63, ..., 1 for every step.
#define ZV_AVX512 __attribute__((target("avx512f,avx512bw")))

// g++ 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsic headers as possibly uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

alignas(64) constexpr uint8_t kWeights64[64] = {
    64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43,
    42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

// The sum of the 32-bit lanes (the 64-bit byte sums have zero high halves).
ZV_AVX512 inline uint64_t sumLanes32x16(__m512i v) {
    return static_cast<uint32_t>(_mm512_reduce_add_epi32(v));
}

}  // namespace

ZV_AVX512 uint32_t updateAvx512(uint32_t value, const uint8_t* p, size_t n) {
    // The bytes up to a 64-byte boundary first: a 512-bit load across two cache
    // lines costs both, which shows once the data comes from memory.
    const size_t head = (64 - (reinterpret_cast<uintptr_t>(p) & 63)) & 63;
    if (head != 0 && n >= 64 + head) {
        value = updatePortable(value, p, head);
        p += head;
        n -= head;
    }
    uint32_t s1 = (value & 0xFFFFu) % kBase;
    uint32_t s2 = (value >> 16) % kBase;
    const __m512i weights = _mm512_load_si512(kWeights64);
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i zero = _mm512_setzero_si512();
    constexpr size_t kStepsPerRun = kMaxRun / 64;
    while (n >= 64) {
        size_t steps = n / 64;
        if (steps > kStepsPerRun) {
            steps = kStepsPerRun;
        }
        __m512i sum = zero;  // byte sums (in the low half of each 64-bit lane)
        __m512i prefix = zero;
        __m512i weightedA = zero;
        __m512i weightedB = zero;
        size_t j = 0;
        for (; j + 2 <= steps; j += 2, p += 128) {
            const __m512i a = _mm512_loadu_si512(p);
            const __m512i b = _mm512_loadu_si512(p + 64);
            prefix = _mm512_add_epi32(prefix, sum);
            sum = _mm512_add_epi32(sum, _mm512_sad_epu8(a, zero));
            prefix = _mm512_add_epi32(prefix, sum);
            sum = _mm512_add_epi32(sum, _mm512_sad_epu8(b, zero));
            weightedA = _mm512_add_epi32(weightedA,
                                         _mm512_madd_epi16(_mm512_maddubs_epi16(a, weights), ones));
            weightedB = _mm512_add_epi32(weightedB,
                                         _mm512_madd_epi16(_mm512_maddubs_epi16(b, weights), ones));
        }
        if (j < steps) {
            const __m512i a = _mm512_loadu_si512(p);
            prefix = _mm512_add_epi32(prefix, sum);
            sum = _mm512_add_epi32(sum, _mm512_sad_epu8(a, zero));
            weightedA = _mm512_add_epi32(weightedA,
                                         _mm512_madd_epi16(_mm512_maddubs_epi16(a, weights), ones));
            p += 64;
        }
        const uint64_t t2 = s2 + 64ull * steps * s1 + 64ull * sumLanes32x16(prefix) +
                            sumLanes32x16(weightedA) + sumLanes32x16(weightedB);
        s1 = static_cast<uint32_t>((s1 + sumLanes32x16(sum)) % kBase);
        s2 = static_cast<uint32_t>(t2 % kBase);
        n -= steps * 64;
    }
    return n == 0 ? (s2 << 16) | s1 : updatePortable((s2 << 16) | s1, p, n);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zavora::adler

#endif
