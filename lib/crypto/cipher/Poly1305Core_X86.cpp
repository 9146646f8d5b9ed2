// The wide steps of Poly1305.
//
// AVX2: four accumulators, one per 64-bit lane, each
// absorbing every fourth block with the multiplier r^4 (Horner's rule with
// stride four). At the end lane j is multiplied by the power of r that its
// last block is owed and the four lanes are added:
//   h' = ((h + m1) r^4 + m5) r^4 ... r^4 + ... = sum of m_i r^(n - i + 1).
// The limbs are 26 bits wide, so every product fits the 32 x 32 -> 64-bit
// lane multiplication.
//
// One step's 25 multiplications all wait for the previous step's sum, so a
// single chain leaves the multipliers idle while it carries. From 16 blocks
// on, two vector accumulators take alternate groups of four blocks with the
// multiplier r^8: two independent chains, one's multiplications overlapping
// the other's carries. The first is then multiplied by r^4 and the second
// added, which leaves one accumulator whose lanes owe r^4 .. r as before.

#include <immintrin.h>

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

// l and 5 l in every lane.
__attribute__((target("avx2"), always_inline)) inline void broadcast(const Limbs& l, Vec5& r,
                                                                     Vec5& s) {
    for (int i = 0; i < 5; ++i) {
        r.v[i] = _mm256_set1_epi64x(l.v[i]);
        s.v[i] = _mm256_set1_epi64x(static_cast<uint64_t>(l.v[i]) * 5);
    }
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
    broadcast(p.r[3], r4, s4);
    // The incoming h joins the first block (lane 0).
    Vec5 acc = loadBlocks(data);
    for (int i = 0; i < 5; ++i) {
        acc.v[i] = _mm256_add_epi64(acc.v[i], _mm256_setr_epi64x(h.v[i], 0, 0, 0));
    }
    data += 64;
    size_t left = nblocks - 4;
    if (left >= 12) {
        Vec5 r8, s8;
        broadcast(p.r8, r8, s8);
        Vec5 second = loadBlocks(data);
        data += 64;
        for (left -= 4; left >= 8; left -= 8, data += 128) {
            acc = addVec(mulReduce(acc, r8, s8), loadBlocks(data));
            second = addVec(mulReduce(second, r8, s8), loadBlocks(data + 64));
        }
        acc = addVec(mulReduce(acc, r4, s4), second);
    }
    for (; left >= 4; left -= 4, data += 64) {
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

__attribute__((target("avx2"))) void blocksAvx2(Limbs& h, const Powers& p, const uint8_t* data,
                                                size_t nblocks) {
    blocksBody(h, p, data, nblocks);
}

__attribute__((target("avx2,avx512f,avx512vl"))) void blocksAvx512vl(Limbs& h, const Powers& p,
                                                                     const uint8_t* data,
                                                                     size_t nblocks) {
    blocksBody(h, p, data, nblocks);
}

// ---- AVX-512 IFMA ----
//
// Numbers as three limbs of 44, 44 and 42 bits (h = h0 + h1 2^44 + h2 2^88),
// one number per 64-bit lane, eight lanes per register. vpmadd52luq and
// vpmadd52huq add the low and the high 52 bits of a 52 x 52-bit product, so
// a product of limbs is kept as two sums, lo and hi, hi weighing 2^52 more.
// Four accumulators, eight blocks each, absorb 32 blocks per step with the
// multiplier r^32; the four chains are independent, which hides the latency
// of the multiply-adds. At the end they are folded into the first by r^8
// (Horner's rule again), and lane j of the last eight blocks is multiplied
// by r^(8 - j).

// g++ 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsic headers as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;
constexpr uint64_t kMask26 = 0x3ffffff;

struct Vec3 {
    __m512i v[3];
};

#define ZV_IFMA_TARGET __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

// h * r mod p per lane, with s1 = 20 r1 and s2 = 20 r2 (2^132 = 4 * 2^130,
// and 2^130 is 5 mod p). The result has h0 below 2^44, h1 below 2^44 + 2^8
// and h2 below 2^42. r is such a result (a power of a clamped key), and h at
// most two of them plus a block (h0, h1 below 2^46, h2 below 2^44): then
// every operand (s1 below 2^49) is below the 2^52 the multiply-adds read,
// the lo sums stay below 2^54 and the hi sums, shifted into place, below
// 2^50, and the carry into h0 (5 c below 2^51) leaves it below 2^52.
ZV_IFMA_TARGET Vec3 mulIfma(const Vec3& h, const Vec3& r, const __m512i s1, const __m512i s2) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i h0 = h.v[0], h1 = h.v[1], h2 = h.v[2];
    const __m512i r0 = r.v[0], r1 = r.v[1], r2 = r.v[2];
    __m512i d0lo = _mm512_madd52lo_epu64(zero, h0, r0);
    __m512i d0hi = _mm512_madd52hi_epu64(zero, h0, r0);
    __m512i d1lo = _mm512_madd52lo_epu64(zero, h0, r1);
    __m512i d1hi = _mm512_madd52hi_epu64(zero, h0, r1);
    __m512i d2lo = _mm512_madd52lo_epu64(zero, h0, r2);
    __m512i d2hi = _mm512_madd52hi_epu64(zero, h0, r2);
    d0lo = _mm512_madd52lo_epu64(d0lo, h1, s2);
    d0hi = _mm512_madd52hi_epu64(d0hi, h1, s2);
    d1lo = _mm512_madd52lo_epu64(d1lo, h1, r0);
    d1hi = _mm512_madd52hi_epu64(d1hi, h1, r0);
    d2lo = _mm512_madd52lo_epu64(d2lo, h1, r1);
    d2hi = _mm512_madd52hi_epu64(d2hi, h1, r1);
    d0lo = _mm512_madd52lo_epu64(d0lo, h2, s1);
    d0hi = _mm512_madd52hi_epu64(d0hi, h2, s1);
    d1lo = _mm512_madd52lo_epu64(d1lo, h2, s2);
    d1hi = _mm512_madd52hi_epu64(d1hi, h2, s2);
    d2lo = _mm512_madd52lo_epu64(d2lo, h2, r0);
    d2hi = _mm512_madd52hi_epu64(d2hi, h2, r0);

    // h = d0lo + 2^44 (d1lo + 2^8 d0hi) + 2^88 (d2lo + 2^8 d1hi) + 2^140 d2hi,
    // and 2^140 = 2^10 * 2^130, which is 5 * 2^10 mod p.
    const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
    const __m512i mask42 = _mm512_set1_epi64(static_cast<long long>(kMask42));
    d1lo = _mm512_add_epi64(d1lo, _mm512_slli_epi64(d0hi, 8));
    d2lo = _mm512_add_epi64(d2lo, _mm512_slli_epi64(d1hi, 8));
    d1lo = _mm512_add_epi64(d1lo, _mm512_srli_epi64(d0lo, 44));
    d0lo = _mm512_and_si512(d0lo, mask44);
    d2lo = _mm512_add_epi64(d2lo, _mm512_srli_epi64(d1lo, 44));
    d1lo = _mm512_and_si512(d1lo, mask44);
    __m512i c = _mm512_add_epi64(_mm512_srli_epi64(d2lo, 42), _mm512_slli_epi64(d2hi, 10));
    d2lo = _mm512_and_si512(d2lo, mask42);
    d0lo = _mm512_add_epi64(d0lo, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
    d1lo = _mm512_add_epi64(d1lo, _mm512_srli_epi64(d0lo, 44));
    d0lo = _mm512_and_si512(d0lo, mask44);
    return Vec3{{d0lo, d1lo, d2lo}};
}

// 20 x, as shifts: x is below 2^45, so the result stays below 2^52.
ZV_IFMA_TARGET __m512i times20(__m512i x) {
    return _mm512_add_epi64(_mm512_slli_epi64(x, 4), _mm512_slli_epi64(x, 2));
}

ZV_IFMA_TARGET Vec3 mulIfma(const Vec3& h, const Vec3& r) {
    return mulIfma(h, r, times20(r.v[1]), times20(r.v[2]));
}

ZV_IFMA_TARGET Vec3 addIfma(const Vec3& a, const Vec3& b) {
    return Vec3{{_mm512_add_epi64(a.v[0], b.v[0]), _mm512_add_epi64(a.v[1], b.v[1]),
                 _mm512_add_epi64(a.v[2], b.v[2])}};
}

// Eight blocks, block j in lane j, with the 2^128 term.
ZV_IFMA_TARGET Vec3 loadIfma(const uint8_t* p) {
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i mask44 = _mm512_set1_epi64(static_cast<long long>(kMask44));
    Vec3 m;
    m.v[0] = _mm512_and_si512(lo, mask44);
    m.v[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)),
                              mask44);
    m.v[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(1ll << 40));
    return m;
}

ZV_IFMA_TARGET Vec3 broadcastIfma(const uint64_t l[3]) {
    return Vec3{{_mm512_set1_epi64(static_cast<long long>(l[0])),
                 _mm512_set1_epi64(static_cast<long long>(l[1])),
                 _mm512_set1_epi64(static_cast<long long>(l[2]))}};
}

#undef ZV_IFMA_TARGET

// Three limbs brought below 2^44, 2^44 and 2^42 (the value mod p, not yet
// fully reduced). Two passes: the second can only carry a single bit, and
// after it no limb can overflow again.
void normalize44(uint64_t l[3]) {
    for (int pass = 0; pass < 2; ++pass) {
        l[1] += l[0] >> 44;
        l[0] &= kMask44;
        l[2] += l[1] >> 44;
        l[1] &= kMask44;
        const uint64_t c = l[2] >> 42;
        l[2] &= kMask42;
        l[0] += c * 5;
    }
    l[1] += l[0] >> 44;
    l[0] &= kMask44;
}

// 26-bit limbs (possibly a little above 2^26) to 44-bit ones.
void to44(const Limbs& in, uint64_t out[3]) {
    // Carried to exact 26-bit limbs first, so that they pack without overlap.
    uint64_t v[5];
    for (int i = 0; i < 5; ++i) {
        v[i] = in.v[i];
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            v[i + 1] += v[i] >> 26;
            v[i] &= kMask26;
        }
        v[0] += (v[4] >> 26) * 5;
        v[4] &= kMask26;
    }
    v[1] += v[0] >> 26;
    v[0] &= kMask26;
    v[2] += v[1] >> 26;
    v[1] &= kMask26;
    out[0] = v[0] | ((v[1] << 26) & kMask44);
    out[1] = (v[1] >> 18) + (v[2] << 8) + ((v[3] << 34) & kMask44);
    out[2] = (v[3] >> 10) + (v[4] << 16);
    normalize44(out);
}

// 44-bit limbs, as normalize44 leaves them, to 26-bit ones.
void to26(const uint64_t l[3], Limbs& out) {
    out.v[0] = static_cast<uint32_t>(l[0] & kMask26);
    out.v[1] = static_cast<uint32_t>(((l[0] >> 26) | (l[1] << 18)) & kMask26);
    out.v[2] = static_cast<uint32_t>((l[1] >> 8) & kMask26);
    out.v[3] = static_cast<uint32_t>(((l[1] >> 34) | (l[2] << 10)) & kMask26);
    out.v[4] = static_cast<uint32_t>(l[2] >> 16);
}

}  // namespace

__attribute__((target("avx512f,avx512ifma"))) void prepareIfma(const Limbs& r, Powers& p) {
    uint64_t r44[3];
    to44(r, r44);
    // Lane j gets r * r^(7 - j): bit k of 7 - j says whether lane j takes
    // r^(2^k), the other lanes multiply by one.
    const uint64_t one[3] = {1, 0, 0};
    const Vec3 ones = broadcastIfma(one);
    Vec3 sq = broadcastIfma(r44);  // r^(2^k)
    Vec3 v = sq;
    const __mmask8 takes[3] = {0x55, 0x33, 0x0F};
    for (int k = 0; k < 3; ++k) {
        Vec3 m;
        for (int i = 0; i < 3; ++i) {
            m.v[i] = _mm512_mask_blend_epi64(takes[k], ones.v[i], sq.v[i]);
        }
        v = mulIfma(v, m);
        sq = mulIfma(sq, sq);
    }
    sq = mulIfma(sq, sq);
    sq = mulIfma(sq, sq);  // r^32
    for (int i = 0; i < 3; ++i) {
        _mm512_storeu_si512(p.lanes[i], v.v[i]);
        p.r32[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(sq.v[i])));
    }
}

__attribute__((target("avx512f,avx512ifma"))) void blocksIfma(Limbs& h, const Powers& p,
                                                              const uint8_t* data,
                                                              size_t nblocks) {
    if (nblocks < 8) {
        return;
    }
    uint64_t h44[3];
    to44(h, h44);
    uint64_t r8[3] = {p.lanes[0][0], p.lanes[1][0], p.lanes[2][0]};
    const Vec3 r8v = broadcastIfma(r8);
    const __m512i s8a = times20(r8v.v[1]), s8b = times20(r8v.v[2]);

    // The incoming h joins block 0 (lane 0 of the first accumulator, a).
    Vec3 a = loadIfma(data);
    for (int i = 0; i < 3; ++i) {
        a.v[i] = _mm512_add_epi64(a.v[i], _mm512_setr_epi64(static_cast<long long>(h44[i]), 0, 0,
                                                            0, 0, 0, 0, 0));
    }
    data += 128;
    nblocks -= 8;
    if (nblocks >= 24) {
        // Blocks 32g .. 32g+7 in a, the next three eights in acc[0..2].
        Vec3 acc[3] = {loadIfma(data), loadIfma(data + 128), loadIfma(data + 256)};
        data += 384;
        nblocks -= 24;
        const Vec3 r32v = broadcastIfma(p.r32);
        const __m512i s32a = times20(r32v.v[1]), s32b = times20(r32v.v[2]);
        for (; nblocks >= 32; nblocks -= 32, data += 512) {
            a = addIfma(mulIfma(a, r32v, s32a, s32b), loadIfma(data));
            acc[0] = addIfma(mulIfma(acc[0], r32v, s32a, s32b), loadIfma(data + 128));
            acc[1] = addIfma(mulIfma(acc[1], r32v, s32a, s32b), loadIfma(data + 256));
            acc[2] = addIfma(mulIfma(acc[2], r32v, s32a, s32b), loadIfma(data + 384));
        }
        for (int j = 0; j < 3; ++j) {
            a = addIfma(mulIfma(a, r8v, s8a, s8b), acc[j]);
        }
    }
    for (; nblocks >= 8; nblocks -= 8, data += 128) {
        a = addIfma(mulIfma(a, r8v, s8a, s8b), loadIfma(data));
    }
    // Lane j holds block j of the last eight, owed r^(8 - j).
    Vec3 rl;
    for (int i = 0; i < 3; ++i) {
        rl.v[i] = _mm512_loadu_si512(p.lanes[i]);
    }
    a = mulIfma(a, rl);
    uint64_t sum[3];
    for (int i = 0; i < 3; ++i) {
        sum[i] = static_cast<uint64_t>(_mm512_reduce_add_epi64(a.v[i]));
    }
    normalize44(sum);
    to26(sum, h);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zavora::poly1305

#endif
