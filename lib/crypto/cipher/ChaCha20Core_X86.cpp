// The ChaCha20 kernels for x86-64: SSE2 (4 blocks), AVX2 (8 blocks) and
// AVX-512 (16 blocks) at a time. Each vector register holds one state word
// of every block in flight (one block per lane), so the rounds run as on a
// single block; a transposition at the end turns the lanes back into blocks.
// A batch never lets the 32-bit block counter wrap inside it: near the wrap
// the blocks go one at a time through the portable kernel.
//
// The AVX2 kernel is the one most processors run, and its rounds are bound by
// the vector units' throughput: with 16 state words in 16 registers it saves
// work where it can. The first column round of words 1-3, 5-7, 9-11 and
// 13-15 does not involve the block counter, so it is the same for every
// block of a call and is computed once, on scalars; the broadcast state is
// kept in memory for the whole call rather than rebuilt per batch; the
// quarter rounds go two by two, which the compiler allocates with fewer
// spills than four abreast.

#include <immintrin.h>

#include <cstring>

#include "core/os/SecureZero.h"
#include "crypto/cipher/ChaCha20Core.h"

#if defined(__x86_64__)

namespace zavora::chacha20 {

namespace {

// Adds n to the 64-bit counter held in words 12 (low) and 13 (high).
inline void advanceCounter(uint32_t st[16], uint32_t n) {
    uint32_t before = st[12];
    st[12] += n;
    if (st[12] < before) {
        ++st[13];
    }
}

// True when blocks counter .. counter + width - 1 do not wrap word 12.
inline bool batchFits(const uint32_t st[16], uint32_t width) {
    return st[12] <= 0xFFFFFFFFu - (width - 1);
}

// ---- SSE2 ----

inline __m128i rotlSse2(__m128i x, int n) {
    return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}

inline __m128i rotl16Sse2(__m128i x) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

#define ZV_QR_SSE2(a, b, c, d)             \
    a = _mm_add_epi32(a, b);               \
    d = rotl16Sse2(_mm_xor_si128(d, a));   \
    c = _mm_add_epi32(c, d);               \
    b = rotlSse2(_mm_xor_si128(b, c), 12); \
    a = _mm_add_epi32(a, b);               \
    d = rotlSse2(_mm_xor_si128(d, a), 8);  \
    c = _mm_add_epi32(c, d);               \
    b = rotlSse2(_mm_xor_si128(b, c), 7)

// ---- AVX2 ----

__attribute__((target("avx2"))) inline __m256i rotlAvx2(__m256i x, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

#define ZV_QR_AVX2(a, b, c, d)                            \
    a = _mm256_add_epi32(a, b);                           \
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), r16); \
    c = _mm256_add_epi32(c, d);                           \
    b = rotlAvx2(_mm256_xor_si256(b, c), 12);             \
    a = _mm256_add_epi32(a, b);                           \
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), r8);  \
    c = _mm256_add_epi32(c, d);                           \
    b = rotlAvx2(_mm256_xor_si256(b, c), 7)

// Two quarter rounds on words of x, step by step side by side.
#define ZV_QR2_AVX2(x, a0, b0, c0, d0, a1, b1, c1, d1)                \
    x[a0] = _mm256_add_epi32(x[a0], x[b0]);                           \
    x[a1] = _mm256_add_epi32(x[a1], x[b1]);                           \
    x[d0] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d0], x[a0]), r16); \
    x[d1] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d1], x[a1]), r16); \
    x[c0] = _mm256_add_epi32(x[c0], x[d0]);                           \
    x[c1] = _mm256_add_epi32(x[c1], x[d1]);                           \
    x[b0] = rotlAvx2(_mm256_xor_si256(x[b0], x[c0]), 12);             \
    x[b1] = rotlAvx2(_mm256_xor_si256(x[b1], x[c1]), 12);             \
    x[a0] = _mm256_add_epi32(x[a0], x[b0]);                           \
    x[a1] = _mm256_add_epi32(x[a1], x[b1]);                           \
    x[d0] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d0], x[a0]), r8);  \
    x[d1] = _mm256_shuffle_epi8(_mm256_xor_si256(x[d1], x[a1]), r8);  \
    x[c0] = _mm256_add_epi32(x[c0], x[d0]);                           \
    x[c1] = _mm256_add_epi32(x[c1], x[d1]);                           \
    x[b0] = rotlAvx2(_mm256_xor_si256(x[b0], x[c0]), 7);              \
    x[b1] = rotlAvx2(_mm256_xor_si256(x[b1], x[c1]), 7)

// ---- AVX-512 ----

#define ZV_QR_AVX512(a, b, c, d)                      \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16); \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12); \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);  \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7)

#define ZV_DOUBLE_ROUND(QR, x)    \
    QR(x[0], x[4], x[8], x[12]);  \
    QR(x[1], x[5], x[9], x[13]);  \
    QR(x[2], x[6], x[10], x[14]); \
    QR(x[3], x[7], x[11], x[15]); \
    QR(x[0], x[5], x[10], x[15]); \
    QR(x[1], x[6], x[11], x[12]); \
    QR(x[2], x[7], x[8], x[13]);  \
    QR(x[3], x[4], x[9], x[14])

}  // namespace

void xorBlocksSse2(uint32_t st[16], const uint8_t* in, uint8_t* out, size_t nblocks) {
    while (nblocks >= 4) {
        if (!batchFits(st, 4)) {
            xorBlocksPortable(st, in, out, 1);
            in += 64;
            out += 64;
            --nblocks;
            continue;
        }
        __m128i x[16];
        __m128i s[16];
        for (int i = 0; i < 16; ++i) {
            s[i] = _mm_set1_epi32(static_cast<int>(st[i]));
        }
        s[12] = _mm_add_epi32(s[12], _mm_setr_epi32(0, 1, 2, 3));
        for (int i = 0; i < 16; ++i) {
            x[i] = s[i];
        }
        for (int r = 0; r < 10; ++r) {
            ZV_DOUBLE_ROUND(ZV_QR_SSE2, x);
        }
        for (int i = 0; i < 16; ++i) {
            x[i] = _mm_add_epi32(x[i], s[i]);
        }
        // Word group g (words 4g .. 4g+3) of the four blocks: a 4x4
        // transposition gives each block's 16 bytes at offset 16g.
        for (int g = 0; g < 4; ++g) {
            __m128i t0 = _mm_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            __m128i t1 = _mm_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m128i t2 = _mm_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            __m128i t3 = _mm_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                            _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
            for (int b = 0; b < 4; ++b) {
                const size_t off = 64 * b + 16 * g;
                __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(m, r[b]));
            }
        }
        advanceCounter(st, 4);
        in += 256;
        out += 256;
        nblocks -= 4;
    }
    xorBlocksPortable(st, in, out, nblocks);
}

__attribute__((target("avx2"))) void xorBlocksAvx2(uint32_t st[16], const uint8_t* in, uint8_t* out,
                                                   size_t nblocks) {
    const __m256i r16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i r8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                        1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    while (nblocks >= 8) {
        if (!batchFits(st, 8)) {
            xorBlocksPortable(st, in, out, 1);
            in += 64;
            out += 64;
            --nblocks;
            continue;
        }
        // The batches before word 12 would wrap; words 13-15 stay fixed
        // during them.
        const uint64_t room = (uint64_t{0xFFFFFFFFu} - st[12] + 1) / 8;
        size_t batches = nblocks / 8 < room ? nblocks / 8 : static_cast<size_t>(room);
        // s: the input words of the batch (one block per lane); p: the same
        // after the first column round, column 0 (the counter's) excepted.
        uint32_t first[16];
        for (int i = 0; i < 16; ++i) {
            first[i] = st[i];
        }
        quarterRound(first[1], first[5], first[9], first[13]);
        quarterRound(first[2], first[6], first[10], first[14]);
        quarterRound(first[3], first[7], first[11], first[15]);
        alignas(32) __m256i s[16];
        alignas(32) __m256i p[16];
        for (int i = 0; i < 16; ++i) {
            s[i] = _mm256_set1_epi32(static_cast<int>(st[i]));
            p[i] = _mm256_set1_epi32(static_cast<int>(first[i]));
        }
        s[12] = _mm256_add_epi32(s[12], lanes);
        p[12] = s[12];
        for (; batches > 0; --batches) {
            __m256i x[16];
            for (int i = 0; i < 16; ++i) {
                x[i] = p[i];
            }
            ZV_QR_AVX2(x[0], x[4], x[8], x[12]);
            ZV_QR2_AVX2(x, 0, 5, 10, 15, 1, 6, 11, 12);
            ZV_QR2_AVX2(x, 2, 7, 8, 13, 3, 4, 9, 14);
            // Diagonal k takes word b from column k + 1, and column k from
            // diagonal k - 1: columns 1 and 2 then 3 and 0, diagonals 0 and 1
            // then 2 and 3, so that each pair's inputs come from the pair
            // before it (a few percent faster than columns 0 and 1 first).
            for (int r = 1; r < 10; ++r) {
                ZV_QR2_AVX2(x, 1, 5, 9, 13, 2, 6, 10, 14);
                ZV_QR2_AVX2(x, 3, 7, 11, 15, 0, 4, 8, 12);
                ZV_QR2_AVX2(x, 0, 5, 10, 15, 1, 6, 11, 12);
                ZV_QR2_AVX2(x, 2, 7, 8, 13, 3, 4, 9, 14);
            }
            for (int i = 0; i < 16; ++i) {
                x[i] = _mm256_add_epi32(x[i], s[i]);
            }
            s[12] = _mm256_add_epi32(s[12], eight);
            p[12] = s[12];
            // In each 128-bit half a 4x4 transposition per word group; r[g][b]
            // then holds 16 bytes of block b (low half) and of block b + 4
            // (high half) at offset 16g.
            __m256i r[4][4];
            for (int g = 0; g < 4; ++g) {
                __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
                __m256i t1 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
                __m256i t2 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
                __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
                r[g][0] = _mm256_unpacklo_epi64(t0, t1);
                r[g][1] = _mm256_unpackhi_epi64(t0, t1);
                r[g][2] = _mm256_unpacklo_epi64(t2, t3);
                r[g][3] = _mm256_unpackhi_epi64(t2, t3);
            }
            for (int b = 0; b < 4; ++b) {
                for (int h = 0; h < 2; ++h) {
                    // Bytes 32h .. 32h+31 of blocks b and b + 4.
                    __m256i lo = _mm256_permute2x128_si256(r[2 * h][b], r[2 * h + 1][b], 0x20);
                    __m256i hi = _mm256_permute2x128_si256(r[2 * h][b], r[2 * h + 1][b], 0x31);
                    const size_t offLo = 64 * b + 32 * h;
                    const size_t offHi = 64 * (b + 4) + 32 * h;
                    __m256i mLo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offLo));
                    __m256i mHi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offHi));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offLo),
                                        _mm256_xor_si256(mLo, lo));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offHi),
                                        _mm256_xor_si256(mHi, hi));
                }
            }
            advanceCounter(st, 8);
            in += 512;
            out += 512;
            nblocks -= 8;
        }
        // The key, broadcast, is in both: not left on the stack.
        os::secureZero(first, sizeof(first));
        os::secureZero(s, sizeof(s));
        os::secureZero(p, sizeof(p));
    }
    if (nblocks > 0) {
        xorBlocksSse2(st, in, out, nblocks);
    }
}

// g++ 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsic headers as possibly uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512vl,avx512bw,avx2"))) void xorBlocksAvx512(uint32_t st[16],
                                                                               const uint8_t* in,
                                                                               uint8_t* out,
                                                                               size_t nblocks) {
    while (nblocks >= 16) {
        if (!batchFits(st, 16)) {
            xorBlocksPortable(st, in, out, 1);
            in += 64;
            out += 64;
            --nblocks;
            continue;
        }
        const __m512i lanes =
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m512i s[16];
        __m512i x[16];
        for (int i = 0; i < 16; ++i) {
            s[i] = _mm512_set1_epi32(static_cast<int>(st[i]));
        }
        s[12] = _mm512_add_epi32(s[12], lanes);
        for (int i = 0; i < 16; ++i) {
            x[i] = s[i];
        }
        for (int r = 0; r < 10; ++r) {
            ZV_DOUBLE_ROUND(ZV_QR_AVX512, x);
        }
        for (int i = 0; i < 16; ++i) {
            x[i] = _mm512_add_epi32(x[i], s[i]);
        }
        // After the 4x4 transposition inside each 128-bit quarter, r[g][b]
        // holds 16 bytes at offset 16g of blocks b, b + 4, b + 8 and b + 12
        // (one per quarter); two quarter shuffles gather each block whole.
        __m512i r[4][4];
        for (int g = 0; g < 4; ++g) {
            __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            __m512i t1 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            __m512i t2 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            r[g][0] = _mm512_unpacklo_epi64(t0, t1);
            r[g][1] = _mm512_unpackhi_epi64(t0, t1);
            r[g][2] = _mm512_unpacklo_epi64(t2, t3);
            r[g][3] = _mm512_unpackhi_epi64(t2, t3);
        }
        for (int b = 0; b < 4; ++b) {
            // [a0 a1 b0 b1], [a2 a3 b2 b3], [c0 c1 d0 d1], [c2 c3 d2 d3] where
            // a..d are word groups 0..3 and the digit is the quarter.
            __m512i u0 = _mm512_shuffle_i32x4(r[0][b], r[1][b], 0x44);
            __m512i u1 = _mm512_shuffle_i32x4(r[0][b], r[1][b], 0xEE);
            __m512i u2 = _mm512_shuffle_i32x4(r[2][b], r[3][b], 0x44);
            __m512i u3 = _mm512_shuffle_i32x4(r[2][b], r[3][b], 0xEE);
            // [a_k b_k c_k d_k]: block b + 4k whole.
            __m512i blk[4] = {
                _mm512_shuffle_i32x4(u0, u2, 0x88), _mm512_shuffle_i32x4(u0, u2, 0xDD),
                _mm512_shuffle_i32x4(u1, u3, 0x88), _mm512_shuffle_i32x4(u1, u3, 0xDD)};
            for (int k = 0; k < 4; ++k) {
                const size_t off = 64 * (b + 4 * k);
                __m512i m = _mm512_loadu_si512(in + off);
                _mm512_storeu_si512(out + off, _mm512_xor_si512(m, blk[k]));
            }
        }
        advanceCounter(st, 16);
        in += 1024;
        out += 1024;
        nblocks -= 16;
    }
    xorBlocksAvx2(st, in, out, nblocks);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zavora::chacha20

#endif
