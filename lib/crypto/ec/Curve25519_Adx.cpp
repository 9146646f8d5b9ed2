// The X25519 ladder over four 64-bit limbs with MULX/ADCX/ADOX, chosen at run time only on
// processors that have BMI2 and ADX (see Curve25519.cpp).
//
// Field: p = 2^255 - 19. An element is four little-endian 64-bit limbs holding any value
// below 2^256 congruent to it; since 2^256 = 38 mod p, a carry out of the top limb folds back
// as 38 into the lowest. The canonical value appears only when the result is encoded.
//
// Constant time: the products, sums and differences are straight-line assembly whose only
// choices are masks made from carries (SBB/AND); the ladder exchanges its points by masks;
// the final reduction is masked too. No branch and no memory index depends on a value.

#include <cstdint>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/Curve25519P256Asm.h"

#if defined(__x86_64__)

namespace zavora::x25519 {

namespace {

struct Fe {
    uint64_t v[4];
};

#define ZV_X25519_INLINE __attribute__((always_inline)) inline

// Folds the 512-bit value in r8..r15 to four limbs: low + 38 high, then the carry out (at
// most 39) times 38, then once more 38 when that carried (the value is then tiny, so no
// further carry). Stores into 0(%0) .. 24(%0). Clobbers rax, rbx, rdx.
#define ZV_X25519_FOLD_512                           \
    "    xorl %%eax, %%eax\n"                        \
    "    movl $38, %%edx\n"                          \
    "    mulxq %%r12, %%rax, %%rbx\n"                \
    "    adcxq %%rax, %%r8\n"                        \
    "    adoxq %%rbx, %%r9\n"                        \
    "    mulxq %%r13, %%rax, %%rbx\n"                \
    "    adcxq %%rax, %%r9\n"                        \
    "    adoxq %%rbx, %%r10\n"                       \
    "    mulxq %%r14, %%rax, %%rbx\n"                \
    "    adcxq %%rax, %%r10\n"                       \
    "    adoxq %%rbx, %%r11\n"                       \
    "    mulxq %%r15, %%rax, %%r12\n"                \
    "    adcxq %%rax, %%r11\n"                       \
    "    movl $0, %%eax\n"                           \
    "    adoxq %%rax, %%r12\n"                       \
    "    adcxq %%rax, %%r12\n"                       \
    "    imulq $38, %%r12, %%r12\n"                  \
    "    addq %%r12, %%r8\n"                         \
    "    adcq $0, %%r9\n"                            \
    "    adcq $0, %%r10\n"                           \
    "    adcq $0, %%r11\n"                           \
    "    sbbq %%rax, %%rax\n"                        \
    "    andq $38, %%rax\n"                          \
    "    addq %%rax, %%r8\n"                         \
    "    movq %%r8, 0(%0)\n"                         \
    "    movq %%r9, 8(%0)\n"                         \
    "    movq %%r10, 16(%0)\n"                       \
    "    movq %%r11, 24(%0)\n"

// r = a b mod p (not canonical). r may be a or b.
ZV_X25519_INLINE void feMul(Fe& r, const Fe& a, const Fe& b) {
    __asm__ volatile(
        ZV_ASM_MUL_4X64("%1", "%2") ZV_X25519_FOLD_512
        :
        : "r"(r.v), "r"(a.v), "r"(b.v)
        : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc", "memory");
}

// r = a^2 mod p: the six cross products once, doubled, plus the four squares.
ZV_X25519_INLINE void feSqr(Fe& r, const Fe& a) {
    __asm__ volatile(
        ZV_ASM_SQR_4X64("%1") ZV_X25519_FOLD_512
        :
        : "r"(r.v), "r"(a.v)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc", "memory");
}

// r = a c + b mod p for a constant c below 2^32: the five-limb sum, its top limb folded back
// as 38 times it, then once more 38 when that carried (the value is then tiny).
ZV_X25519_INLINE void feMulSmallAdd(Fe& r, const Fe& a, uint64_t c, const Fe& b) {
    __asm__ volatile(
        "    movq %2, %%rdx\n"
        "    mulxq 0(%1), %%r8, %%r9\n"
        "    mulxq 8(%1), %%rax, %%r10\n"
        "    addq %%rax, %%r9\n"
        "    mulxq 16(%1), %%rax, %%r11\n"
        "    adcq %%rax, %%r10\n"
        "    mulxq 24(%1), %%rax, %%rcx\n"
        "    adcq %%rax, %%r11\n"
        "    adcq $0, %%rcx\n"
        "    addq 0(%3), %%r8\n"
        "    adcq 8(%3), %%r9\n"
        "    adcq 16(%3), %%r10\n"
        "    adcq 24(%3), %%r11\n"
        "    adcq $0, %%rcx\n"
        "    imulq $38, %%rcx, %%rcx\n"
        "    addq %%rcx, %%r8\n"
        "    adcq $0, %%r9\n"
        "    adcq $0, %%r10\n"
        "    adcq $0, %%r11\n"
        "    sbbq %%rax, %%rax\n"
        "    andq $38, %%rax\n"
        "    addq %%rax, %%r8\n"
        "    movq %%r8, 0(%0)\n"
        "    movq %%r9, 8(%0)\n"
        "    movq %%r10, 16(%0)\n"
        "    movq %%r11, 24(%0)\n"
        :
        : "r"(r.v), "r"(a.v), "r"(c), "r"(b.v)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
}

// r = a - b mod p: a borrow out of the top limb takes 38 away, twice at most.
ZV_X25519_INLINE void feSub(Fe& r, const Fe& a, const Fe& b) {
    uint64_t r0, r1, r2, r3, t;
    __asm__(
        "    movq 0(%5), %0\n"
        "    movq 8(%5), %1\n"
        "    movq 16(%5), %2\n"
        "    movq 24(%5), %3\n"
        "    subq 0(%6), %0\n"
        "    sbbq 8(%6), %1\n"
        "    sbbq 16(%6), %2\n"
        "    sbbq 24(%6), %3\n"
        "    sbbq %4, %4\n"
        "    andq $38, %4\n"
        "    subq %4, %0\n"
        "    sbbq $0, %1\n"
        "    sbbq $0, %2\n"
        "    sbbq $0, %3\n"
        "    sbbq %4, %4\n"
        "    andq $38, %4\n"
        "    subq %4, %0\n"
        : "=&r"(r0), "=&r"(r1), "=&r"(r2), "=&r"(r3), "=&r"(t)
        : "r"(a.v), "r"(b.v), "m"(a), "m"(b)
        : "cc");
    r.v[0] = r0;
    r.v[1] = r1;
    r.v[2] = r2;
    r.v[3] = r3;
}

// s = a + b and d = a - b mod p from one reading of a and b: a carry out of the top limb
// comes back as 38 and a borrow takes 38 away, twice at most.
ZV_X25519_INLINE void feAddSub(Fe& s, Fe& d, const Fe& a, const Fe& b) {
    uint64_t s0, s1, s2, s3, d0, d1, d2, d3, t;
    __asm__(
        "    movq 0(%9), %0\n"
        "    movq 8(%9), %1\n"
        "    movq 16(%9), %2\n"
        "    movq 24(%9), %3\n"
        "    movq %0, %4\n"
        "    movq %1, %5\n"
        "    movq %2, %6\n"
        "    movq %3, %7\n"
        "    addq 0(%10), %0\n"
        "    adcq 8(%10), %1\n"
        "    adcq 16(%10), %2\n"
        "    adcq 24(%10), %3\n"
        "    sbbq %8, %8\n"
        "    andq $38, %8\n"
        "    addq %8, %0\n"
        "    adcq $0, %1\n"
        "    adcq $0, %2\n"
        "    adcq $0, %3\n"
        "    sbbq %8, %8\n"
        "    andq $38, %8\n"
        "    addq %8, %0\n"
        "    subq 0(%10), %4\n"
        "    sbbq 8(%10), %5\n"
        "    sbbq 16(%10), %6\n"
        "    sbbq 24(%10), %7\n"
        "    sbbq %8, %8\n"
        "    andq $38, %8\n"
        "    subq %8, %4\n"
        "    sbbq $0, %5\n"
        "    sbbq $0, %6\n"
        "    sbbq $0, %7\n"
        "    sbbq %8, %8\n"
        "    andq $38, %8\n"
        "    subq %8, %4\n"
        : "=&r"(s0), "=&r"(s1), "=&r"(s2), "=&r"(s3), "=&r"(d0), "=&r"(d1), "=&r"(d2),
          "=&r"(d3), "=&r"(t)
        : "r"(a.v), "r"(b.v), "m"(a), "m"(b)
        : "cc");
    s.v[0] = s0;
    s.v[1] = s1;
    s.v[2] = s2;
    s.v[3] = s3;
    d.v[0] = d0;
    d.v[1] = d1;
    d.v[2] = d2;
    d.v[3] = d3;
}

ZV_X25519_INLINE void feSqrN(Fe& r, const Fe& a, int n) {
    feSqr(r, a);
    for (int i = 1; i < n; ++i) {
        feSqr(r, r);
    }
}

// r = z^(p - 2) = 1 / z (0 for 0): 254 squarings and 11 products.
void feInvert(Fe& r, const Fe& z) {
    Fe t0, t1, z9, z11, z5, z10, z20, z50, z100;
    feSqr(t0, z);         // z^2
    feSqrN(t1, t0, 2);    // z^8
    feMul(z9, t1, z);     // z^9
    feMul(z11, z9, t0);   // z^11
    feSqr(t1, z11);       // z^22
    feMul(z5, t1, z9);    // 2^5 - 1
    feSqrN(t1, z5, 5);
    feMul(z10, t1, z5);   // 2^10 - 1
    feSqrN(t1, z10, 10);
    feMul(z20, t1, z10);  // 2^20 - 1
    feSqrN(t1, z20, 20);
    feMul(t1, t1, z20);   // 2^40 - 1
    feSqrN(t1, t1, 10);
    feMul(z50, t1, z10);  // 2^50 - 1
    feSqrN(t1, z50, 50);
    feMul(z100, t1, z50);  // 2^100 - 1
    feSqrN(t1, z100, 100);
    feMul(t1, t1, z100);  // 2^200 - 1
    feSqrN(t1, t1, 50);
    feMul(t1, t1, z50);   // 2^250 - 1
    feSqrN(t1, t1, 5);    // 2^255 - 2^5
    feMul(r, t1, z11);    // 2^255 - 21 = p - 2
}

// Exchanges f and g when mask is all ones, leaves them when it is zero.
ZV_X25519_INLINE void feCswap(Fe& f, Fe& g, uint64_t mask) {
    for (int i = 0; i < 4; ++i) {
        const uint64_t x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// The canonical value (below p) as 32 little-endian bytes.
void feToBytes(uint8_t* out, const Fe& a) {
    __extension__ typedef unsigned __int128 U128;
    // Fold bit 255 back as 19: the value is then below 2^255 + 19.
    uint64_t t[4];
    uint64_t c = (a.v[3] >> 63) * 19;
    t[3] = a.v[3] & 0x7FFFFFFFFFFFFFFFull;
    for (int i = 0; i < 3; ++i) {
        const U128 s = static_cast<U128>(a.v[i]) + c;
        t[i] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(s >> 64);
    }
    t[3] += c;
    // Below 2p now: take (value + 19) mod 2^255 = value - p when value + 19 reaches 2^255.
    uint64_t u[4];
    c = 19;
    for (int i = 0; i < 4; ++i) {
        const U128 s = static_cast<U128>(t[i]) + c;
        u[i] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(s >> 64);
    }
    const uint64_t take = 0 - (u[3] >> 63);
    u[3] &= 0x7FFFFFFFFFFFFFFFull;
    for (int i = 0; i < 4; ++i) {
        t[i] = (u[i] & take) | (t[i] & ~take);
    }
    for (int i = 0; i < 4; ++i) {
        storeLe64(out + 8 * i, t[i]);
    }
}

// (A - 2) / 4 for the curve constant A = 486662 (RFC 7748 section 5).
constexpr uint64_t kA24 = 121665;

void ladder(uint8_t* out, const uint8_t* scalar, const uint8_t* u) {
    uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 0xF8;
    k[31] &= 0x7F;
    k[31] |= 0x40;

    Fe x1;
    for (int i = 0; i < 4; ++i) {
        x1.v[i] = loadLe64(u + 8 * i);
    }
    x1.v[3] &= 0x7FFFFFFFFFFFFFFFull;  // bit 255 ignored
    Fe x2 = {{1, 0, 0, 0}};
    Fe z2 = {{0, 0, 0, 0}};
    Fe x3 = x1;
    Fe z3 = {{1, 0, 0, 0}};
    uint64_t swap = 0;
    Fe a, aa, b, bb, e, c, d, da, cb;
    for (int t = 254; t >= 0; --t) {
        // t is public: the byte read is the same for every key.
        const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        const uint64_t mask = 0 - swap;
        feCswap(x2, x3, mask);
        feCswap(z2, z3, mask);
        swap = bit;

        feAddSub(a, b, x2, z2);
        feAddSub(c, d, x3, z3);
        feSqr(aa, a);
        feSqr(bb, b);
        feMul(da, d, a);
        feMul(cb, c, b);
        feSub(e, aa, bb);
        feAddSub(x3, z3, da, cb);
        feSqr(x3, x3);
        feSqr(z3, z3);
        feMul(z3, z3, x1);
        feMul(x2, aa, bb);
        feMulSmallAdd(z2, e, kA24, aa);
        feMul(z2, z2, e);
    }
    const uint64_t mask = 0 - swap;
    feCswap(x2, x3, mask);
    feCswap(z2, z3, mask);

    feInvert(z2, z2);
    feMul(x2, x2, z2);
    feToBytes(out, x2);

    os::secureZero(k, sizeof k);
    os::secureZero(&x2, sizeof x2);
    os::secureZero(&z2, sizeof z2);
    os::secureZero(&x3, sizeof x3);
    os::secureZero(&z3, sizeof z3);
    os::secureZero(&aa, sizeof aa);
    os::secureZero(&bb, sizeof bb);
    os::secureZero(&e, sizeof e);
}

#undef ZV_X25519_INLINE
#undef ZV_X25519_FOLD_512

}  // namespace

Ladder adxBuild() { return ladder; }

}  // namespace zavora::x25519

#else

namespace zavora::x25519 {
Ladder adxBuild() { return nullptr; }
}  // namespace zavora::x25519

#endif
