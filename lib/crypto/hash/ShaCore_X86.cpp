// SHA-1 and SHA-256 block compressions with the SHA instructions. The message
// schedule runs four words at a time in four rotating registers (msg1 and
// msg2 compute the next words), overlapping the rounds. SHA-512 with its
// message schedule in AVX2 registers beside scalar rounds.

#include <immintrin.h>

#include "crypto/hash/ShaCore.h"

#if defined(__x86_64__)

#define ZV_SHANI __attribute__((target("sha,sse4.1")))

namespace zavora::sha {

namespace {

template <int F>
ZV_SHANI inline __m128i sha1Rounds4(__m128i abcd, __m128i e) {
    return _mm_sha1rnds4_epu32(abcd, e, F);
}

}  // namespace

// The state as the instructions hold it: ABCD in one register (A in the top
// lane) and E in the top lane of another.
ZV_SHANI void sha1Ni(uint32_t* state, const uint8_t* data, size_t n) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; n > 0; --n, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i e1 = _mm_setzero_si128();
        __m128i w[4];
#pragma GCC unroll 20
        for (int i = 0; i < 20; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
            }
            // Groups of four rounds alternate between the two E registers.
            __m128i& eCur = (i % 2 == 0) ? e0 : e1;
            __m128i& eNext = (i % 2 == 0) ? e1 : e0;
            eCur = i == 0 ? _mm_add_epi32(eCur, w[0]) : _mm_sha1nexte_epu32(eCur, w[i % 4]);
            eNext = abcd;
            if (i >= 3 && i <= 18) {
                w[(i + 1) % 4] = _mm_sha1msg2_epu32(w[(i + 1) % 4], w[i % 4]);
            }
            switch (i / 5) {
                case 0:
                    abcd = sha1Rounds4<0>(abcd, eCur);
                    break;
                case 1:
                    abcd = sha1Rounds4<1>(abcd, eCur);
                    break;
                case 2:
                    abcd = sha1Rounds4<2>(abcd, eCur);
                    break;
                default:
                    abcd = sha1Rounds4<3>(abcd, eCur);
                    break;
            }
            if (i >= 1 && i <= 16) {
                w[(i - 1) % 4] = _mm_sha1msg1_epu32(w[(i - 1) % 4], w[i % 4]);
            }
            if (i >= 2 && i <= 17) {
                w[(i - 2) % 4] = _mm_xor_si128(w[(i - 2) % 4], w[i % 4]);
            }
        }
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// The state as the instructions hold it: ABEF and CDGH.
ZV_SHANI void sha256Ni(uint32_t* state, const uint8_t* data, size_t n) {
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                                    0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)),
                                   0x1B);  // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);  // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);       // CDGH
    for (; n > 0; --n, data += 64) {
        const __m128i s0Save = s0;
        const __m128i s1Save = s1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
            }
            __m128i msg = _mm_add_epi32(
                w[i % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * i)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            if (i >= 3 && i <= 14) {
                const __m128i t = _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4);
                w[(i + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(i + 1) % 4], t), w[i % 4]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
            if (i >= 1 && i <= 12) {
                w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
            }
        }
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    tmp = _mm_shuffle_epi32(s0, 0x1B);      // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);       // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);    // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);       // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

// ---- SHA-512 with an AVX2 message schedule ----
//
// There are no SHA-512 instructions to use; the rounds stay scalar, and the
// schedule (FIPS 180-4 section 6.4.2, step 1) runs four words at a time in
// four rotating 256-bit registers, each new group of four computed with
// the round constants added while the rounds of the groups before run.

#define ZV_AVX2 __attribute__((target("avx2")))
// The rounds: rotations without a copy (RORX) and and-not (ANDN).
#define ZV_AVX2_BMI __attribute__((target("avx2,bmi,bmi2")))

namespace {

template <int N>
ZV_AVX2 inline __m256i rotr64x4(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

ZV_AVX2 inline __m256i smallSigma0(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(rotr64x4<1>(x), rotr64x4<8>(x)),
                            _mm256_srli_epi64(x, 7));
}

ZV_AVX2 inline __m256i smallSigma1(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(rotr64x4<19>(x), rotr64x4<61>(x)),
                            _mm256_srli_epi64(x, 6));
}

// W[t..t+3] from w0 = W[t-16..t-13], w1, w2 and w3 = W[t-4..t-1]:
// W[j] = s1(W[j-2]) + W[j-7] + s0(W[j-15]) + W[j-16]. The last two of the
// four need the first two, hence the two halves for s1.
ZV_AVX2 inline __m256i nextFourWords(__m256i w0, __m256i w1, __m256i w2, __m256i w3) {
    // W[t-15..t-12] and W[t-7..t-4]: each register shifted by one word.
    const __m256i w15 = _mm256_alignr_epi8(_mm256_permute2x128_si256(w0, w1, 0x21), w0, 8);
    const __m256i w7 = _mm256_alignr_epi8(_mm256_permute2x128_si256(w2, w3, 0x21), w2, 8);
    __m256i t = _mm256_add_epi64(_mm256_add_epi64(w0, smallSigma0(w15)), w7);
    // W[t-2], W[t-1] into the low half (the high half zero, whose s1 is zero).
    t = _mm256_add_epi64(t, smallSigma1(_mm256_permute2x128_si256(w3, w3, 0x81)));
    // The new W[t], W[t+1] into the high half for W[t+2], W[t+3].
    return _mm256_add_epi64(t, smallSigma1(_mm256_permute2x128_si256(t, t, 0x08)));
}

// The round constants of rounds t .. t + 3.
ZV_AVX2 inline __m256i k4(int t) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kK512 + t));
}

ZV_AVX2_BMI inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

// One round; `bc` carries b ^ c from the round before (its a ^ b), so that
// Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)) costs three operations.
#define ZV_SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                                          \
    {                                                                                        \
        const uint64_t t1 = (h + (wk) + ((e & f) ^ (~e & g))) +                              \
                            (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41));                 \
        const uint64_t ab = a ^ b;                                                           \
        const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + (b ^ (ab & bc)); \
        bc = ab;                                                                             \
        d += t1;                                                                             \
        h = t1 + t2;                                                                         \
    }
#define ZV_SHA512_EIGHT(i)                                  \
    ZV_SHA512_ROUND(a, b, c, d, e, f, g, h, wk[(i) + 0])    \
    ZV_SHA512_ROUND(h, a, b, c, d, e, f, g, wk[(i) + 1])    \
    ZV_SHA512_ROUND(g, h, a, b, c, d, e, f, wk[(i) + 2])    \
    ZV_SHA512_ROUND(f, g, h, a, b, c, d, e, wk[(i) + 3])    \
    ZV_SHA512_ROUND(e, f, g, h, a, b, c, d, wk[(i) + 4])    \
    ZV_SHA512_ROUND(d, e, f, g, h, a, b, c, wk[(i) + 5])    \
    ZV_SHA512_ROUND(c, d, e, f, g, h, a, b, wk[(i) + 6])    \
    ZV_SHA512_ROUND(b, c, d, e, f, g, h, a, wk[(i) + 7])

ZV_AVX2_BMI void sha512Avx2(uint64_t* state, const uint8_t* data, size_t n) {
    // Big-endian words: the bytes of each 64-bit lane reversed.
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                                          6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // The schedule words with their round constants, as the rounds take them.
    alignas(32) uint64_t wk[80];
    for (; n > 0; --n, data += 128) {
        __m256i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm256_shuffle_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i)), swap);
            _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * i),
                               _mm256_add_epi64(w[i], k4(4 * i)));
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t bc = b ^ c;
        for (int t = 0; t < 64; t += 8) {
            // The schedule of rounds t + 16 .. t + 23 beside rounds t .. t + 7.
            for (int half = 0; half < 2; ++half) {
                const __m256i next = nextFourWords(w[0], w[1], w[2], w[3]);
                _mm256_store_si256(reinterpret_cast<__m256i*>(wk + t + 16 + 4 * half),
                                   _mm256_add_epi64(next, k4(t + 16 + 4 * half)));
                w[0] = w[1];
                w[1] = w[2];
                w[2] = w[3];
                w[3] = next;
            }
            ZV_SHA512_EIGHT(t)
        }
        ZV_SHA512_EIGHT(64)
        ZV_SHA512_EIGHT(72)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef ZV_SHA512_EIGHT
#undef ZV_SHA512_ROUND

}  // namespace zavora::sha

#endif
