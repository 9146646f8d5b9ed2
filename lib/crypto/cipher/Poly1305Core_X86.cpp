// The AVX2 step of Poly1305: four accumulators, one per 64-bit lane, each
// absorbing every fourth block with the multiplier r^4 (Horner's rule with
// stride four). At the end lane j is multiplied by the power of r that its
// last block is owed and the four lanes are added:
//   h' = ((h + m1) r^4 + m5) r^4 ... r^4 + ... = sum of m_i r^(n - i + 1).
// The limbs are 26 bits wide, so every product fits the 32 x 32 -> 64-bit
// lane multiplication.

#include <immintrin.h>

#include "core/os/CpuFeatures.h"
#include "crypto/cipher/Poly1305Core.h"

#if defined(__x86_64__)

namespace zavora::poly1305 {

namespace {

struct Vec5 {
    __m256i v[5];
};

// Four blocks as limbs. The 64-bit unpacks leave the blocks in lane order
// 0, 2, 1, 3; every group is loaded the same way and the final powers
// follow that order.
__attribute__((target("avx2"), always_inline)) inline Vec5 loadBlocks(const uint8_t* p) {
    const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lo = _mm256_unpacklo_epi64(a, b);
    const __m256i hi = _mm256_unpackhi_epi64(a, b);
    Vec5 m;
    m.v[0] = _mm256_and_si256(lo, mask);
    m.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    m.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                              mask);
    m.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    m.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return m;
}

__attribute__((target("avx2"), always_inline)) inline __m256i mul(__m256i a, __m256i b) {
    return _mm256_mul_epu32(a, b);
}

__attribute__((target("avx2"), always_inline)) inline __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi64(a, b);
}

// h * r mod p per lane (r and s = 5 r per lane), with one lazy carry pass
// run as two interleaved chains; the result limbs stay below 2^27.
__attribute__((target("avx2"), always_inline)) inline Vec5 mulReduce(const Vec5& h, const Vec5& r,
                                                                     const Vec5& s) {
    const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
    const __m256i h0 = h.v[0], h1 = h.v[1], h2 = h.v[2], h3 = h.v[3], h4 = h.v[4];
    __m256i d0 =
        add(add(add(mul(h0, r.v[0]), mul(h1, s.v[4])), add(mul(h2, s.v[3]), mul(h3, s.v[2]))),
            mul(h4, s.v[1]));
    __m256i d1 =
        add(add(add(mul(h0, r.v[1]), mul(h1, r.v[0])), add(mul(h2, s.v[4]), mul(h3, s.v[3]))),
            mul(h4, s.v[2]));
    __m256i d2 =
        add(add(add(mul(h0, r.v[2]), mul(h1, r.v[1])), add(mul(h2, r.v[0]), mul(h3, s.v[4]))),
            mul(h4, s.v[3]));
    __m256i d3 =
        add(add(add(mul(h0, r.v[3]), mul(h1, r.v[2])), add(mul(h2, r.v[1]), mul(h3, r.v[0]))),
            mul(h4, s.v[4]));
    __m256i d4 =
        add(add(add(mul(h0, r.v[4]), mul(h1, r.v[3])), add(mul(h2, r.v[2]), mul(h3, r.v[1]))),
            mul(h4, r.v[0]));

    __m256i c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = add(d4, c);

    c = _mm256_srli_epi64(d1, 26);
    d1 = _mm256_and_si256(d1, mask);
    d2 = add(d2, c);
    c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, mask);
    d0 = add(d0, add(c, _mm256_slli_epi64(c, 2)));

    c = _mm256_srli_epi64(d2, 26);
    d2 = _mm256_and_si256(d2, mask);
    d3 = add(d3, c);
    c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = add(d1, c);

    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = add(d4, c);
    return Vec5{{d0, d1, d2, d3, d4}};
}

__attribute__((target("avx2"), always_inline)) inline Vec5 addVec(const Vec5& a, const Vec5& b) {
    Vec5 r;
    for (int i = 0; i < 5; ++i) {
        r.v[i] = add(a.v[i], b.v[i]);
    }
    return r;
}

// The four-block step, compiled into each entry point below with that entry
// point's instruction set (AVX-512VL gives the same code 32 registers).
__attribute__((target("avx2"), always_inline)) inline void blocksBody(Limbs& h, const Powers& p,
                                                                      const uint8_t* data,
                                                                      size_t nblocks) {
    if (nblocks < 4) {
        return;
    }
    Vec5 r4, s4;
    for (int i = 0; i < 5; ++i) {
        r4.v[i] = _mm256_set1_epi64x(p.r[3].v[i]);
        s4.v[i] = _mm256_set1_epi64x(static_cast<uint64_t>(p.r[3].v[i]) * 5);
    }
    // The incoming h joins the first block (lane 0).
    Vec5 acc = loadBlocks(data);
    for (int i = 0; i < 5; ++i) {
        acc.v[i] = _mm256_add_epi64(acc.v[i], _mm256_setr_epi64x(h.v[i], 0, 0, 0));
    }
    data += 64;
    for (size_t left = nblocks - 4; left >= 4; left -= 4, data += 64) {
        acc = addVec(mulReduce(acc, r4, s4), loadBlocks(data));
    }
    // Lanes hold blocks 0, 2, 1, 3 of the last group: multipliers r^4, r^2,
    // r^3 and r.
    Vec5 rf, sf;
    for (int i = 0; i < 5; ++i) {
        const uint64_t a = p.r[3].v[i], b = p.r[1].v[i], c = p.r[2].v[i], d = p.r[0].v[i];
        rf.v[i] = _mm256_setr_epi64x(a, b, c, d);
        sf.v[i] = _mm256_setr_epi64x(a * 5, b * 5, c * 5, d * 5);
    }
    acc = mulReduce(acc, rf, sf);
    uint64_t sum[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc.v[i]);
        sum[i] = lane[0] + lane[1] + lane[2] + lane[3];
    }
    // Each sum is below 2^29: one carry pass back to 26-bit limbs.
    for (int i = 0; i < 4; ++i) {
        sum[i + 1] += sum[i] >> 26;
        sum[i] &= 0x3ffffff;
    }
    sum[0] += (sum[4] >> 26) * 5;
    sum[4] &= 0x3ffffff;
    sum[1] += sum[0] >> 26;
    sum[0] &= 0x3ffffff;
    for (int i = 0; i < 5; ++i) {
        h.v[i] = static_cast<uint32_t>(sum[i]);
    }
}

}  // namespace

bool avx2Available() { return os::readCpuFeatures(nullptr).avx2; }

bool avx512vlAvailable() { return os::readCpuFeatures(nullptr).avx512; }

__attribute__((target("avx2"))) void blocksAvx2(Limbs& h, const Powers& p, const uint8_t* data,
                                                size_t nblocks) {
    blocksBody(h, p, data, nblocks);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void blocksAvx512vl(Limbs& h, const Powers& p,
                                                                     const uint8_t* data,
                                                                     size_t nblocks) {
    blocksBody(h, p, data, nblocks);
}

}  // namespace zavora::poly1305

#endif
