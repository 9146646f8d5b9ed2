#pragma once
// Montgomery multiplication and squaring of fixed sizes (16, 32 and 64 limbs: RSA-1024, -2048
// and -4096 moduli and the halves of the larger keys' private operations) with MULX, ADCX and
// ADOX, for processors that have BMI2 and ADX. Included by Montgomery64.cpp only, which picks
// them at start-up; other sizes keep the general kernels there.
//
// Every row t += s v (s of L limbs, v in rdx) is one unrolled run of MULX: the high half of
// each product is added to the next product's low half on the OF chain (ADOX) while that sum
// is added to t on the CF chain (ADCX), so both chains advance one word per product without
// folding their carries into a register on the way. The code is written out by the assembler
// (.rept over symbols that hold the offsets), so there is no loop inside a row, no branch at
// all and no memory address that depends on the values: the time depends on N only.

#include <cstdint>
#include <cstring>

namespace zavora {
namespace montgomery_adx {

#if defined(__x86_64__)

#define ZV_ADX_TARGET __attribute__((target("bmi2,adx")))

// dst[0 .. zv_l - 1] += src[0 .. zv_l - 1] * rdx, src at byte offset zv_s of SRC and dst at
// zv_d of DST (assembler symbols set before it); the carry word, the row's top, is left in
// %[h1] when zv_l is even and in %[h0] when it is odd. Clears both flags first; needs %[z],
// %[lo], %[h0], %[h1].
// clang-format off
#define ZV_ADX_ROW(SRC, DST)                            \
    "xorl %k[z], %k[z]\n\t"                             \
    "mulxq zv_s(" SRC "), %[lo], %[h0]\n\t"             \
    "adcxq zv_d(" DST "), %[lo]\n\t"                    \
    "movq %[lo], zv_d(" DST ")\n\t"                     \
    ".set zv_j, 8\n\t"                                  \
    ".rept (zv_l - 1) / 2\n\t"                          \
    "mulxq zv_s+zv_j(" SRC "), %[lo], %[h1]\n\t"        \
    "adoxq %[h0], %[lo]\n\t"                            \
    "adcxq zv_d+zv_j(" DST "), %[lo]\n\t"               \
    "movq %[lo], zv_d+zv_j(" DST ")\n\t"                \
    "mulxq zv_s+zv_j+8(" SRC "), %[lo], %[h0]\n\t"      \
    "adoxq %[h1], %[lo]\n\t"                            \
    "adcxq zv_d+zv_j+8(" DST "), %[lo]\n\t"             \
    "movq %[lo], zv_d+zv_j+8(" DST ")\n\t"              \
    ".set zv_j, zv_j + 16\n\t"                          \
    ".endr\n\t"                                         \
    ".if (zv_l & 1) == 0\n\t"                           \
    "mulxq zv_s+zv_j(" SRC "), %[lo], %[h1]\n\t"        \
    "adoxq %[h0], %[lo]\n\t"                            \
    "adcxq zv_d+zv_j(" DST "), %[lo]\n\t"               \
    "movq %[lo], zv_d+zv_j(" DST ")\n\t"                \
    "adoxq %[z], %[h1]\n\t"                             \
    "adcxq %[z], %[h1]\n\t"                             \
    ".else\n\t"                                         \
    "adoxq %[z], %[h0]\n\t"                             \
    "adcxq %[z], %[h0]\n\t"                             \
    ".endif\n\t"
// clang-format on

// One reduction step of N words at T: rdx = T[0] k, T[0 .. N - 1] += m rdx (which clears T[0]),
// then T[N] += the row's top + top, top = the carry out of that sum. N even.
// clang-format off
#define ZV_ADX_REDUCE_STEP                              \
    "movq %[k], %%rdx\n\t"                              \
    "imulq (%[t]), %%rdx\n\t"                           \
    ".set zv_s, 0\n\t"                                  \
    ".set zv_d, 0\n\t"                                  \
    ".set zv_l, %c[n]\n\t"                              \
    ZV_ADX_ROW("%[m]", "%[t]")                          \
    "addq %[top], %[h1]\n\t"                            \
    "movl $0, %k[top]\n\t"                              \
    "adcq $0, %[top]\n\t"                               \
    "addq %[h1], 8*%c[n](%[t])\n\t"                     \
    "adcq $0, %[top]\n\t"
// clang-format on

// The row a b[i] at T = t + i (rdx = b[i], N words, N even), its top stored at T[N]; then the
// step to the next word of b, the loop's end.
// clang-format off
#define ZV_ADX_ROW_OF_B                                 \
    "movq (%[b]), %%rdx\n\t"                            \
    ".set zv_s, 0\n\t"                                  \
    ".set zv_d, 0\n\t"                                  \
    ".set zv_l, %c[n]\n\t"                              \
    ZV_ADX_ROW("%[a]", "%[t]")                          \
    "movq %[h1], 8*%c[n](%[t])\n\t"

#define ZV_ADX_NEXT_WORD_OF_B                           \
    "leaq 8(%[t]), %[t]\n\t"                            \
    "leaq 8(%[b]), %[b]\n\t"                            \
    "decq %[count]\n\t"                                 \
    "jnz 1b\n\t"
// clang-format on

// r = t + top R reduced once (t - m when that is at least 0, else t), for t + top R < 2 m:
// the subtraction always runs and a mask keeps one of the two.
template <int N>
ZV_ADX_TARGET inline void subtractOnceFixed(uint64_t* r, const uint64_t* t, uint64_t top,
                                            const uint64_t* m) {
    uint64_t* d = r;
    uint64_t x;
    uint64_t keep;
    __asm__ volatile(
        "movq (%[t]), %[x]\n\t"
        "subq (%[m]), %[x]\n\t"
        "movq %[x], (%[d])\n\t"
        ".set zv_j, 8\n\t"
        ".rept %c[n] - 1\n\t"
        "movq zv_j(%[t]), %[x]\n\t"
        "sbbq zv_j(%[m]), %[x]\n\t"
        "movq %[x], zv_j(%[d])\n\t"
        ".set zv_j, zv_j + 8\n\t"
        ".endr\n\t"
        // keep = all ones when the subtraction borrowed beyond the top word.
        "sbbq $0, %[top]\n\t"
        "sbbq %[keep], %[keep]\n\t"
        : [x] "=&r"(x), [keep] "=&r"(keep), [top] "+r"(top)
        : [t] "r"(t), [m] "r"(m), [d] "r"(d), [n] "i"(N)
        : "cc", "memory");
    for (int j = 0; j < N; ++j) {
        r[j] ^= (r[j] ^ t[j]) & keep;
    }
}

// r = a b / R mod m for a, b below m (R = 2^(64 N)), k = -1 / m mod 2^64; t holds 2 N + 1
// words of scratch. r may be a or b. For each word of b: the row a b[i] at t + i, its top
// stored at t[i + N], then the reduction step that clears t[i].
template <int N>
ZV_ADX_TARGET void multiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                            uint64_t k, uint64_t* t) {
    static_assert(N % 2 == 0 && N >= 4, "even sizes only");
    std::memset(t, 0, N * sizeof(uint64_t));
    uint64_t* tp = t;
    const uint64_t* bp = b;
    uint64_t top = 0;
    uint64_t count = N;
    uint64_t z, lo, h0, h1;
    // clang-format off
    __asm__ volatile(
        "1:\n\t"
        ZV_ADX_ROW_OF_B
        ZV_ADX_REDUCE_STEP
        ZV_ADX_NEXT_WORD_OF_B
        : [t] "+r"(tp), [b] "+r"(bp), [top] "+r"(top), [count] "+r"(count), [z] "=&r"(z),
          [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1)
        : [a] "r"(a), [m] "r"(m), [k] "m"(k), [n] "i"(N)
        : "rdx", "cc", "memory");
    // clang-format on
    subtractOnceFixed<N>(r, t + N, top, m);
}

// The cross products of a square, z[1 .. 2 N - 2] = the sum of a[i] a[j] 2^(64 (i + j)) over
// i < j, for z[1 .. N - 1] zero on entry: row i adds a[i + 1 ..] a[i] at z + 2 i + 1 and stores
// its top at z[i + N]. Written out whole (N (N - 1) / 2 products).
// clang-format off
#define ZV_ADX_CROSS_PRODUCTS                           \
    ".set zv_i, 0\n\t"                                  \
    ".rept %c[n] - 1\n\t"                               \
    "movq 8*zv_i(%[a]), %%rdx\n\t"                      \
    ".set zv_s, 8*zv_i+8\n\t"                           \
    ".set zv_d, 16*zv_i+8\n\t"                          \
    ".set zv_l, %c[n]-1-zv_i\n\t"                       \
    ZV_ADX_ROW("%[a]", "%[z2]")                         \
    ".if (zv_l & 1) == 0\n\t"                           \
    "movq %[h1], 8*(zv_i+%c[n])(%[z2])\n\t"             \
    ".else\n\t"                                         \
    "movq %[h0], 8*(zv_i+%c[n])(%[z2])\n\t"             \
    ".endif\n\t"                                        \
    ".set zv_i, zv_i + 1\n\t"                           \
    ".endr\n\t"
// clang-format on

// z = 2 z + the squares a[i]^2 at z + 2 i, over all 2 N words: CF doubles (each word added to
// itself with the carry of the word below), OF adds the squares. The sum is a^2 < R^2, so no
// carry is left.
// clang-format off
#define ZV_ADX_DOUBLE_ADD_SQUARES                       \
    "xorl %k[z], %k[z]\n\t"                             \
    ".set zv_i, 0\n\t"                                  \
    ".rept %c[n]\n\t"                                   \
    "movq 8*zv_i(%[a]), %%rdx\n\t"                      \
    "mulxq %%rdx, %[lo], %[h0]\n\t"                     \
    "movq 16*zv_i(%[z2]), %[h1]\n\t"                    \
    "adcxq %[h1], %[h1]\n\t"                            \
    "adoxq %[lo], %[h1]\n\t"                            \
    "movq %[h1], 16*zv_i(%[z2])\n\t"                    \
    "movq 16*zv_i+8(%[z2]), %[h1]\n\t"                  \
    "adcxq %[h1], %[h1]\n\t"                            \
    "adoxq %[h0], %[h1]\n\t"                            \
    "movq %[h1], 16*zv_i+8(%[z2])\n\t"                  \
    ".set zv_i, zv_i + 1\n\t"                           \
    ".endr\n\t"
// clang-format on

// z[1 .. 2 N - 2] = the cross products of a (N limbs), for z[1 .. N - 1] zero on entry; z[0]
// and z[2 N - 1] are left alone. Written out whole up to 32 limbs (N (N - 1) / 2 products);
// larger sizes split a = a0 + a1 X (X = 2^(32 N)) into halves whose cross products fill
// disjoint words, plus the product a0 a1 added at X.
template <int N>
ZV_ADX_TARGET void crossProducts(uint64_t* z, const uint64_t* a);

// p[0 .. 2 N - 1] = a b for a, b of N limbs: a row per word of b, each top stored fresh.
template <int N>
ZV_ADX_TARGET void product(uint64_t* p, const uint64_t* a, const uint64_t* b) {
    std::memset(p, 0, N * sizeof(uint64_t));
    uint64_t* pp = p;
    const uint64_t* bp = b;
    uint64_t count = N;
    uint64_t z, lo, h0, h1;
    // clang-format off
    __asm__ volatile(
        "1:\n\t"
        ZV_ADX_ROW_OF_B
        ZV_ADX_NEXT_WORD_OF_B
        : [t] "+r"(pp), [b] "+r"(bp), [count] "+r"(count), [z] "=&r"(z), [lo] "=&r"(lo),
          [h0] "=&r"(h0), [h1] "=&r"(h1)
        : [a] "r"(a), [n] "i"(N)
        : "rdx", "cc", "memory");
    // clang-format on
}

template <int N>
ZV_ADX_TARGET void crossProducts(uint64_t* z, const uint64_t* a) {
    if constexpr (N <= 32) {
        uint64_t zr, lo, h0, h1;
        __asm__ volatile(ZV_ADX_CROSS_PRODUCTS
                         : [z] "=&r"(zr), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1)
                         : [a] "r"(a), [z2] "r"(z), [n] "i"(N)
                         : "rdx", "cc", "memory");
    } else {
        constexpr int H = N / 2;
        // a0's cross products in z[1 .. N - 2], a1's in z[N + 1 .. 2 N - 2]; z[N - 1] and
        // z[N] stay zero.
        std::memset(z + H, 0, H * sizeof(uint64_t));
        z[N] = 0;
        std::memset(z + N + 1, 0, H * sizeof(uint64_t));
        crossProducts<H>(z, a);
        crossProducts<H>(z + N, a + H);
        // z += a0 a1 X; the total is below 2^(64 (2 N - 1)), so the carry dies out in z.
        uint64_t p[N];
        product<H>(p, a, a + H);
        uint64_t* zp = z + H;
        uint64_t x;
        __asm__ volatile(
            "clc\n\t"
            ".set zv_j, 0\n\t"
            ".rept %c[n]\n\t"
            "movq zv_j(%[p]), %[x]\n\t"
            "adcq %[x], zv_j(%[z])\n\t"
            ".set zv_j, zv_j + 8\n\t"
            ".endr\n\t"
            ".rept %c[h] - 1\n\t"
            "adcq $0, zv_j(%[z])\n\t"
            ".set zv_j, zv_j + 8\n\t"
            ".endr\n\t"
            : [x] "=&r"(x)
            : [p] "r"(p), [z] "r"(zp), [n] "i"(N), [h] "i"(H)
            : "cc", "memory");
        std::memset(p, 0, sizeof p);
        __asm__ volatile("" : : "r"(p) : "memory");
    }
}

// r = z / R mod m for z of 2 N words below R m: N reduction steps, then one subtraction.
template <int N>
ZV_ADX_TARGET void reduceAll(uint64_t* r, uint64_t* z, const uint64_t* m, uint64_t k) {
    uint64_t* tp = z;
    uint64_t top = 0;
    uint64_t count = N;
    uint64_t zr, lo, h0, h1;
    // clang-format off
    __asm__ volatile(
        "1:\n\t"
        ZV_ADX_REDUCE_STEP
        "leaq 8(%[t]), %[t]\n\t"
        "decq %[count]\n\t"
        "jnz 1b\n\t"
        : [t] "+r"(tp), [top] "+r"(top), [count] "+r"(count), [z] "=&r"(zr), [lo] "=&r"(lo),
          [h0] "=&r"(h0), [h1] "=&r"(h1)
        : [m] "r"(m), [k] "m"(k), [n] "i"(N)
        : "rdx", "cc", "memory");
    // clang-format on
    subtractOnceFixed<N>(r, z + N, top, m);
}

// r = a / R mod m for a below m (out of Montgomery form); z holds 2 N + 1 words of scratch. r
// may be a.
template <int N>
ZV_ADX_TARGET void reduce(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k,
                          uint64_t* z) {
    std::memcpy(z, a, N * sizeof(uint64_t));
    std::memset(z + N, 0, N * sizeof(uint64_t));
    reduceAll<N>(r, z, m, k);
}

// r = a^2 / R mod m for a below m; z holds 2 N + 1 words of scratch. r may be a. The cross
// products once, doubled, plus the squares, then N reduction steps.
template <int N>
ZV_ADX_TARGET void square(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k,
                          uint64_t* z) {
    static_assert(N % 2 == 0 && N >= 4, "even sizes only");
    std::memset(z, 0, N * sizeof(uint64_t));
    z[2 * N - 1] = 0;
    crossProducts<N>(z, a);
    uint64_t zr, lo, h0, h1;
    __asm__ volatile(ZV_ADX_DOUBLE_ADD_SQUARES
                     : [z] "=&r"(zr), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1)
                     : [a] "r"(a), [z2] "r"(z), [n] "i"(N)
                     : "rdx", "cc", "memory");
    reduceAll<N>(r, z, m, k);
}

#endif  // __x86_64__

}  // namespace montgomery_adx
}  // namespace zavora
