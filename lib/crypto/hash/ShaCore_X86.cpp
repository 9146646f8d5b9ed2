// SHA-1 and SHA-256 block compressions with the SHA instructions. The message
// schedule runs four words at a time in four rotating registers (msg1 and
// msg2 compute the next words), overlapping the rounds. SHA-512 with its
// message schedule in AVX2 (or AVX-512VL) registers beside scalar rounds.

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

// ---- SHA-512 with its message schedule in vector registers ----
// The same code twice: AVX2 with BMI2's rotations for the rounds, and the
// same with AVX-512VL's lane rotations and three-way XOR in the schedule.

namespace avx2 {
#define ZV_SHA512_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define ZV_SHA512_NAME sha512Avx2
#define ZV_SHA512_VL 0
#include "crypto/hash/ShaCore_X86_Sha512.inc"
#undef ZV_SHA512_VL
#undef ZV_SHA512_NAME
#undef ZV_SHA512_TARGET
}  // namespace avx2

namespace avx512 {
#define ZV_SHA512_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512vl")))
#define ZV_SHA512_NAME sha512Avx512
#define ZV_SHA512_VL 1
#include "crypto/hash/ShaCore_X86_Sha512.inc"
#undef ZV_SHA512_VL
#undef ZV_SHA512_NAME
#undef ZV_SHA512_TARGET
}  // namespace avx512

void sha512Avx2(uint64_t* state, const uint8_t* data, size_t n) {
    avx2::sha512Avx2(state, data, n);
}

void sha512Avx512(uint64_t* state, const uint8_t* data, size_t n) {
    avx512::sha512Avx512(state, data, n);
}

}  // namespace zavora::sha

#endif
