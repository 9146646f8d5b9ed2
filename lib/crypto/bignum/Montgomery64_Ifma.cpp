// Two constant-time exponentiations at once, modulo two odd moduli of at most 1024 bits (the
// halves of an RSA-2048 private key), on AVX-512 registers with the 52-bit multiply-add
// instructions (IFMA). Chosen at run time only on processors that have them.
//
// Numbers are 20 limbs of 52 bits, kept in three 512-bit registers (24 lanes, the top four
// zero); R = 2^1040. The multiplication is Montgomery's without the final subtraction: for a, b
// below 2m and 4m <= R, a b / R + (a multiple of m) / R stays below 2m, so every intermediate
// value is only partly reduced and one subtraction at the end gives the result. Each step adds
// the low halves of a b[i] and of m y (y = -t0 / m mod 2^52 makes the lowest lane a multiple
// of 2^52), moves every lane one place down (the division by 2^52) and adds the high halves;
// the lanes grow to about 59 bits and a carry pass brings them back to 52 bits. The two
// moduli's steps are independent, so each hides the other's latency.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/os/SecureZero.h"
#include "crypto/bignum/Montgomery64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zavora {

#if defined(__x86_64__)

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused merge source, which its
// uninitialised-use check reports.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

constexpr uint64_t Mask52 = (uint64_t{1} << 52) - 1;
constexpr int Limbs = Montgomery64::IfmaLimbs;

#define ZV_IFMA __attribute__((target("avx512f,avx512ifma")))
#define ZV_IFMA_INLINE ZV_IFMA __attribute__((always_inline)) inline

// A number of the 52-bit form, 64-byte aligned for whole-register loads and stores.
struct alignas(64) Num52 {
    uint64_t w[Montgomery64::IfmaWords];
};

// One modulus: its limbs and -1 / m mod 2^52.
struct Modulus52 {
    const uint64_t* m;
    uint64_t k;
};

// The eight lanes from lane `shift` up of the pair hi:lo (valignq).
template <int shift>
ZV_IFMA_INLINE __m512i alignLanes(__m512i hi, __m512i lo) {
    return _mm512_alignr_epi64(hi, lo, shift);
}

// A number of the 52-bit form in K registers (8 K lanes).
template <int K>
struct Lanes {
    __m512i v[K];
};

template <int K>
ZV_IFMA_INLINE Lanes<K> loadLanes(const uint64_t* p) {
    Lanes<K> x;
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x.v[j] = _mm512_loadu_si512(reinterpret_cast<const void*>(p + 8 * j));
    }
    return x;
}

template <int K>
ZV_IFMA_INLINE void storeLanes(uint64_t* p, const Lanes<K>& x) {
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        _mm512_storeu_si512(reinterpret_cast<void*>(p + 8 * j), x.v[j]);
    }
}

// Brings lanes of up to 63 bits back to 52 bits, keeping the value (which must fit in the
// lanes). One pass moves each lane's high bits one lane up; the lanes are then below 2^53, so
// at most a single carry comes out of each: lanes above 2^52 - 1 produce one, lanes equal to
// it pass one on. Adding the two masks as integers settles every carry at once, so no branch
// or loop depends on the values.
template <int K>
ZV_IFMA_INLINE void normalize(Lanes<K>& x) {
    static_assert(K <= 16, "the carry masks are 128-bit integers at most");
    // One bit per lane: 64-bit masks up to 8 registers, 128-bit ones above.
    using Mask = std::conditional_t<(K <= 8), uint64_t, unsigned __int128>;
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(Mask52));
    const __m512i one = _mm512_set1_epi64(1);
    __m512i below = _mm512_setzero_si512();
    Mask g = 0;
    Mask p = 0;
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) {
        __m512i h = _mm512_srli_epi64(x.v[j], 52);
        x.v[j] = _mm512_add_epi64(_mm512_and_si512(x.v[j], mask), alignLanes<7>(h, below));
        below = h;
        g |= static_cast<Mask>(_mm512_cmpgt_epu64_mask(x.v[j], mask)) << (8 * j);
        p |= static_cast<Mask>(_mm512_cmpeq_epu64_mask(x.v[j], mask)) << (8 * j);
    }
    // The lanes that receive a carry: a generating lane's neighbour, and the neighbour of a
    // run of passing lanes above a generating one.
    const Mask c = ((g << 1) + p) ^ p;
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) {
        x.v[j] = _mm512_and_si512(
            _mm512_mask_add_epi64(x.v[j], static_cast<__mmask8>(c >> (8 * j)), x.v[j], one), mask);
    }
}

__extension__ typedef unsigned __int128 Uint128;

// The two lowest limbs of a and m, for the scalar copy of the lowest lane.
struct LowLimbs {
    uint64_t a0, a1, m0, m1;
};

// One step of the product: x += a b_i + m y with y = -x0 / m mod 2^52, divided by 2^52. The
// lowest lane, which y depends on, is also followed in a general register (x0): the next
// step's value comes from lane 1 at this step's start and scalar products, so the chain from
// one y to the next does not wait for the vector multiply-adds.
template <int K>
ZV_IFMA_INLINE void productStep(Lanes<K>& x, const Lanes<K>& a, const Lanes<K>& m, uint64_t k,
                                uint64_t b, const LowLimbs& low, uint64_t& x0) {
    const uint64_t x1 = static_cast<uint64_t>(x.v[0][1]);
    const Uint128 pa0 = static_cast<Uint128>(low.a0) * b;
    const uint64_t t = x0 + (static_cast<uint64_t>(pa0) & Mask52);
    const uint64_t yw = (t * k) & Mask52;
    const Uint128 pm0 = static_cast<Uint128>(low.m0) * yw;
    const uint64_t u = t + (static_cast<uint64_t>(pm0) & Mask52);  // a multiple of 2^52
    x0 = x1 + (static_cast<uint64_t>(static_cast<Uint128>(low.a1) * b) & Mask52) +
         (static_cast<uint64_t>(static_cast<Uint128>(low.m1) * yw) & Mask52) + (u >> 52) +
         static_cast<uint64_t>(pa0 >> 52) + static_cast<uint64_t>(pm0 >> 52);

    const __m512i zero = _mm512_setzero_si512();
    const __m512i bi = _mm512_set1_epi64(static_cast<long long>(b));
    const __m512i y = _mm512_set1_epi64(static_cast<long long>(yw));
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x.v[j] = _mm512_madd52lo_epu64(x.v[j], a.v[j], bi);
        x.v[j] = _mm512_madd52lo_epu64(x.v[j], m.v[j], y);
    }
    const __m512i carry = _mm512_maskz_srli_epi64(1, x.v[0], 52);
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x.v[j] = alignLanes<1>(j + 1 < K ? x.v[j + 1] : zero, x.v[j]);
    }
    x.v[0] = _mm512_add_epi64(x.v[0], carry);
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x.v[j] = _mm512_madd52hi_epu64(x.v[j], a.v[j], bi);
        x.v[j] = _mm512_madd52hi_epu64(x.v[j], m.v[j], y);
    }
}

// r = a b / 2^(52 L), partly reduced (below 2m for a, b below 2m and 4m <= 2^(52 L)), for L
// limbs in K registers; r may be a or b.
template <int K, int L>
ZV_IFMA_INLINE void multiplyOne(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                const Modulus52& m) {
    const Lanes<K> av = loadLanes<K>(a);
    const Lanes<K> mv = loadLanes<K>(m.m);
    const LowLimbs low{a[0], a[1], m.m[0], m.m[1]};
    Lanes<K> x;
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x.v[j] = _mm512_setzero_si512();
    }
    uint64_t x0 = 0;
    for (int i = 0; i < L; ++i) {
        productStep<K>(x, av, mv, m.k, b[i], low, x0);
    }
    normalize<K>(x);
    storeLanes<K>(r, x);
}

// The same for two moduli at once (1024 bits and less): each hides the other's latency.
ZV_IFMA_INLINE void multiplyPair(uint64_t* r1, const uint64_t* a1, const uint64_t* b1,
                                 const Modulus52& m1, uint64_t* r2, const uint64_t* a2,
                                 const uint64_t* b2, const Modulus52& m2) {
    constexpr int K = 3;
    const Lanes<K> av1 = loadLanes<K>(a1);
    const Lanes<K> av2 = loadLanes<K>(a2);
    const Lanes<K> mv1 = loadLanes<K>(m1.m);
    const Lanes<K> mv2 = loadLanes<K>(m2.m);
    Lanes<K> x1;
    Lanes<K> x2;
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        x1.v[j] = _mm512_setzero_si512();
        x2.v[j] = _mm512_setzero_si512();
    }
    const LowLimbs low1{a1[0], a1[1], m1.m[0], m1.m[1]};
    const LowLimbs low2{a2[0], a2[1], m2.m[0], m2.m[1]};
    uint64_t x10 = 0;
    uint64_t x20 = 0;
    for (int i = 0; i < Limbs; ++i) {
        productStep<K>(x1, av1, mv1, m1.k, b1[i], low1, x10);
        productStep<K>(x2, av2, mv2, m2.k, b2[i], low2, x20);
    }
    normalize<K>(x1);
    normalize<K>(x2);
    storeLanes<K>(r1, x1);
    storeLanes<K>(r2, x2);
}

// dst = table[index] of `entries`, every entry read and blended under a lane mask.
ZV_IFMA_INLINE void select(uint64_t* dst, const Num52* table, size_t entries, uint64_t index) {
    constexpr int K = 3;
    const __m512i want = _mm512_set1_epi64(static_cast<long long>(index));
    Lanes<K> d;
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
        d.v[j] = _mm512_setzero_si512();
    }
    for (size_t k = 0; k < entries; ++k) {
        __mmask8 hit = _mm512_cmpeq_epi64_mask(want, _mm512_set1_epi64(static_cast<long long>(k)));
        const Lanes<K> e = loadLanes<K>(table[k].w);
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) {
            d.v[j] = _mm512_mask_blend_epi64(hit, d.v[j], e.v[j]);
        }
    }
    storeLanes<K>(dst, d);
}

}  // namespace

ZV_IFMA bool Montgomery64::powerPairIfma(const uint64_t* const g[2], const uint64_t* const one[2],
                                         const uint64_t* const m[2], const uint64_t k[2],
                                         const uint64_t* const exp[2], int expLimbs,
                                         uint64_t* const out[2]) {
    constexpr int w = FixedWindow;
    constexpr size_t entries = static_cast<size_t>(1) << w;
    // Per modulus: the table, the modulus, the running value, the picked entry; then the
    // constant 1 and the exponents with a zero word above each.
    constexpr size_t perModulus = entries + 3;
    const size_t el = static_cast<size_t>(expLimbs) + 1;
    const size_t expNums = (2 * el + IfmaWords - 1) / IfmaWords;
    const size_t count = 2 * perModulus + 1 + expNums;
    Num52* s = new (std::nothrow) Num52[count];
    if (s == nullptr) {
        return false;
    }
    std::memset(static_cast<void*>(s), 0, count * sizeof(Num52));
    Num52* tables[2] = {s, s + perModulus};
    Modulus52 mods[2];
    uint64_t* acc[2];
    uint64_t* picked[2];
    uint64_t* e[2];
    uint64_t* unit = s[2 * perModulus].w;
    unit[0] = 1;
    for (int h = 0; h < 2; ++h) {
        Num52* base = tables[h];
        std::memcpy(base[entries].w, m[h], sizeof(Num52));
        mods[h] = {base[entries].w, k[h]};
        acc[h] = base[entries + 1].w;
        picked[h] = base[entries + 2].w;
        e[h] = s[2 * perModulus + 1].w + static_cast<size_t>(h) * el;
        std::memcpy(e[h], exp[h], static_cast<size_t>(expLimbs) * sizeof(uint64_t));
        std::memcpy(base[0].w, one[h], sizeof(Num52));
        std::memcpy(base[1].w, g[h], sizeof(Num52));
    }
    for (size_t t = 2; t < entries; ++t) {
        if ((t & 1) == 0) {
            multiplyPair(tables[0][t].w, tables[0][t / 2].w, tables[0][t / 2].w, mods[0],
                         tables[1][t].w, tables[1][t / 2].w, tables[1][t / 2].w, mods[1]);
        } else {
            multiplyPair(tables[0][t].w, tables[0][t - 1].w, tables[0][1].w, mods[0],
                         tables[1][t].w, tables[1][t - 1].w, tables[1][1].w, mods[1]);
        }
    }

    int windows = (64 * expLimbs + w - 1) / w;
    for (int h = 0; h < 2; ++h) {
        select(acc[h], tables[h], entries, fixedWindowAt(e[h], (windows - 1) * w));
    }
    for (int wi = windows - 2; wi >= 0; --wi) {
        for (int b = 0; b < w; ++b) {
            multiplyPair(acc[0], acc[0], acc[0], mods[0], acc[1], acc[1], acc[1], mods[1]);
        }
        for (int h = 0; h < 2; ++h) {
            select(picked[h], tables[h], entries, fixedWindowAt(e[h], wi * w));
        }
        multiplyPair(acc[0], acc[0], picked[0], mods[0], acc[1], acc[1], picked[1], mods[1]);
    }
    // Out of Montgomery form: acc / R is at most m.
    multiplyPair(acc[0], acc[0], unit, mods[0], acc[1], acc[1], unit, mods[1]);
    for (int h = 0; h < 2; ++h) {
        std::memcpy(out[h], acc[h], sizeof(Num52));
    }
    os::secureZero(s, count * sizeof(Num52));
    delete[] s;
    return true;
}

ZV_IFMA void Montgomery64::ifmaMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                        const uint64_t* m, uint64_t k, int limbs) {
    const Modulus52 mod{m, k};
    if (limbs == Limbs) {
        multiplyOne<3, Limbs>(r, a, b, mod);
    } else if (limbs == 2 * Limbs) {
        multiplyOne<5, 2 * Limbs>(r, a, b, mod);
    } else {
        multiplyOne<10, 4 * Limbs>(r, a, b, mod);
    }
}

#undef ZV_IFMA_INLINE
#undef ZV_IFMA

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

void Montgomery64::ifmaMultiply(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*,
                                uint64_t, int) {}

bool Montgomery64::powerPairIfma(const uint64_t* const[2], const uint64_t* const[2],
                                 const uint64_t* const[2], const uint64_t[2],
                                 const uint64_t* const[2], int, uint64_t* const[2]) {
    return false;
}

#endif

}  // namespace zavora
