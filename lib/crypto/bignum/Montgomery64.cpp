#include "crypto/bignum/Montgomery64.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/mp_int.h"

// Montgomery multiplication (a row of products per word of one operand, each followed by the
// reduction of the word it completes), squaring (the cross products once, doubled, plus the
// diagonal, then the reduction) and the two exponentiation loops over them. Both kernels are
// built on one primitive, a row t += a b, in portable C or with MULX/ADCX/ADOX.

namespace zavora {

namespace {

__extension__ typedef unsigned __int128 Uint128;

#define ZV_MONT_INLINE __attribute__((always_inline)) inline

// Hides a mask's value from the optimiser so that selections on it stay arithmetic instead of
// turning into branches.
ZV_MONT_INLINE uint64_t opaque(uint64_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// r = t + top * R reduced once: t - m when t + top R >= m, else t. The caller guarantees
// t + top R < 2m. Branch-free in the values.
ZV_MONT_INLINE void subtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* m,
                                 int n) {
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
        Uint128 d = static_cast<Uint128>(t[j]) - m[j] - borrow;
        r[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // Keep t when the subtraction borrowed and no top word covers the borrow.
    uint64_t keep = opaque(0 - ((~top & borrow) & 1));
    for (int j = 0; j < n; ++j) {
        r[j] ^= (r[j] ^ t[j]) & keep;
    }
}

// t[0..n-1] += a[0..n-1] b + c; returns the carry word. Portable form.
ZV_MONT_INLINE uint64_t addMulRowPortable(uint64_t* t, const uint64_t* a, uint64_t b, int n,
                                          uint64_t c) {
    for (int j = 0; j < n; ++j) {
        Uint128 u = static_cast<Uint128>(a[j]) * b + t[j] + c;
        t[j] = static_cast<uint64_t>(u);
        c = static_cast<uint64_t>(u >> 64);
    }
    return c;
}

#if defined(__x86_64__)
// The same row with MULX and two carry chains (ADCX for the words of t, ADOX for the high
// halves of the products), four words per step; the words below a multiple of four first.
// Called only from the kernels chosen when the processor has BMI2 and ADX.
ZV_MONT_INLINE uint64_t addMulRowAdx(uint64_t* t, const uint64_t* a, uint64_t b, int n,
                                     uint64_t c) {
    int head = n & 3;
    c = addMulRowPortable(t, a, b, head, c);
    uint64_t blocks = static_cast<uint64_t>(n >> 2);
    if (blocks == 0) {
        return c;
    }
    t += head;
    a += head;
    uint64_t zero;
    uint64_t lo;
    uint64_t hiA;
    uint64_t hiB;
    // Each step starts with both flags clear (xor) and ends by folding them into the top word;
    // the row's value fits in n + 1 words, so that fold cannot overflow.
    __asm__ volatile(
        "1:\n\t"
        "xorl %k[zero], %k[zero]\n\t"
        "mulxq (%[a]), %[lo], %[hiA]\n\t"
        "adcxq (%[t]), %[lo]\n\t"
        "adoxq %[c], %[lo]\n\t"
        "movq %[lo], (%[t])\n\t"
        "mulxq 8(%[a]), %[lo], %[hiB]\n\t"
        "adcxq 8(%[t]), %[lo]\n\t"
        "adoxq %[hiA], %[lo]\n\t"
        "movq %[lo], 8(%[t])\n\t"
        "mulxq 16(%[a]), %[lo], %[hiA]\n\t"
        "adcxq 16(%[t]), %[lo]\n\t"
        "adoxq %[hiB], %[lo]\n\t"
        "movq %[lo], 16(%[t])\n\t"
        "mulxq 24(%[a]), %[lo], %[hiB]\n\t"
        "adcxq 24(%[t]), %[lo]\n\t"
        "adoxq %[hiA], %[lo]\n\t"
        "movq %[lo], 24(%[t])\n\t"
        "adcxq %[zero], %[hiB]\n\t"
        "adoxq %[zero], %[hiB]\n\t"
        "movq %[hiB], %[c]\n\t"
        "leaq 32(%[a]), %[a]\n\t"
        "leaq 32(%[t]), %[t]\n\t"
        "decq %[blocks]\n\t"
        "jnz 1b\n\t"
        : [t] "+r"(t), [a] "+r"(a), [c] "+r"(c), [blocks] "+r"(blocks), [zero] "=&r"(zero),
          [lo] "=&r"(lo), [hiA] "=&r"(hiA), [hiB] "=&r"(hiB)
        : "d"(b)
        : "cc", "memory");
    return c;
}
#endif

using RowFn = uint64_t (*)(uint64_t*, const uint64_t*, uint64_t, int, uint64_t);

// One reduction step at word i of t: adds q m with q = -t[i] / m mod 2^64, which clears t[i];
// the carry goes into t[i + n] and the word above it into top.
template <RowFn Row>
ZV_MONT_INLINE void reduceStep(uint64_t* t, int i, const uint64_t* m, uint64_t k, int n,
                               uint64_t& top) {
    uint64_t q = t[i] * k;
    uint64_t c = Row(t + i, m, q, n, 0);
    Uint128 s = static_cast<Uint128>(t[i + n]) + c + top;
    t[i + n] = static_cast<uint64_t>(s);
    top = static_cast<uint64_t>(s >> 64);
}

// r = a b / R mod m for a, b below m; t holds 2 n + 1 words of scratch. r may be a or b.
// Each word of b adds a row a b[i] at t + i and reduces the lowest word it completes.
template <RowFn Row>
ZV_MONT_INLINE void mulBody(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                            uint64_t k, int n, uint64_t* t) {
    for (int j = 0; j <= 2 * n; ++j) {
        t[j] = 0;
    }
    uint64_t top = 0;
    for (int i = 0; i < n; ++i) {
        t[i + n] = Row(t + i, a, b[i], n, 0);
        reduceStep<Row>(t, i, m, k, n, top);
    }
    subtractOnce(r, t + n, top, m, n);
}

// r = a^2 / R mod m for a below m; z holds 2 n + 1 words of scratch. r may be a.
template <RowFn Row>
ZV_MONT_INLINE void sqrBody(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k, int n,
                            uint64_t* z) {
    for (int j = 0; j <= 2 * n; ++j) {
        z[j] = 0;
    }
    // The cross products a[i] a[j], i < j, once each.
    for (int i = 0; i + 1 < n; ++i) {
        z[i + n] = Row(z + 2 * i + 1, a + i + 1, a[i], n - i - 1, 0);
    }
    // Twice the cross products plus the squares; the sum is below R^2, so no carry is left.
    uint64_t shifted = 0;
    uint64_t c = 0;
    for (int i = 0; i < n; ++i) {
        Uint128 sq = static_cast<Uint128>(a[i]) * a[i];
        uint64_t lo = z[2 * i];
        uint64_t hi = z[2 * i + 1];
        uint64_t dlo = (lo << 1) | shifted;
        uint64_t dhi = (hi << 1) | (lo >> 63);
        shifted = hi >> 63;
        Uint128 s = static_cast<Uint128>(dlo) + static_cast<uint64_t>(sq) + c;
        z[2 * i] = static_cast<uint64_t>(s);
        s = static_cast<Uint128>(dhi) + static_cast<uint64_t>(sq >> 64) +
            static_cast<uint64_t>(s >> 64);
        z[2 * i + 1] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(s >> 64);
    }
    uint64_t top = 0;
    for (int i = 0; i < n; ++i) {
        reduceStep<Row>(z, i, m, k, n, top);
    }
    subtractOnce(r, z + n, top, m, n);
}

using MulFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int,
                       uint64_t*);
using SqrFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int, uint64_t*);

void mulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k,
                 int n, uint64_t* t) {
    mulBody<addMulRowPortable>(r, a, b, m, k, n, t);
}

void sqrPortable(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k, int n,
                 uint64_t* z) {
    sqrBody<addMulRowPortable>(r, a, m, k, n, z);
}

#if defined(__x86_64__)
__attribute__((target("bmi2,adx"))) void mulAdx(uint64_t* r, const uint64_t* a,
                                                const uint64_t* b, const uint64_t* m, uint64_t k,
                                                int n, uint64_t* t) {
    mulBody<addMulRowAdx>(r, a, b, m, k, n, t);
}

__attribute__((target("bmi2,adx"))) void sqrAdx(uint64_t* r, const uint64_t* a,
                                                const uint64_t* m, uint64_t k, int n,
                                                uint64_t* z) {
    sqrBody<addMulRowAdx>(r, a, m, k, n, z);
}
#endif

struct Kernels {
    MulFn mul;
    SqrFn sqr;
};

Kernels selectKernels() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    if (cpu.bmi2 && cpu.adx) {
        return {mulAdx, sqrAdx};
    }
#endif
    return {mulPortable, sqrPortable};
}

const Kernels& kernels() {
    static const Kernels k = selectKernels();
    return k;
}

// Scratch words of one exponentiation, wiped before release.
class Scratch {
public:
    explicit Scratch(size_t words) : words_(words), p_(new (std::nothrow) uint64_t[words]) {
        if (p_ != nullptr) {
            std::memset(p_, 0, words * sizeof(uint64_t));
        }
    }
    ~Scratch() {
        if (p_ != nullptr) {
            os::secureZero(p_, words_ * sizeof(uint64_t));
            delete[] p_;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint64_t* get() const { return p_; }

private:
    size_t words_;
    uint64_t* p_;
};

// The multiplication context of one modulus.
struct Context {
    const Kernels& k;
    const uint64_t* m;
    uint64_t inv;
    int n;
    uint64_t* t;  // 2 n + 1 words of kernel scratch

    void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
        k.mul(r, a, b, m, inv, n, t);
    }
    void sqr(uint64_t* r, const uint64_t* a) const { k.sqr(r, a, m, inv, n, t); }
};

int exponentBits(const uint64_t* exp, int expLimbs) {
    for (int i = expLimbs - 1; i >= 0; --i) {
        if (exp[i] != 0) {
            return 64 * i + 64 - __builtin_clzll(exp[i]);
        }
    }
    return 0;
}

inline int bitAt(const uint64_t* exp, int i) { return static_cast<int>((exp[i / 64] >> (i % 64)) & 1); }

// Sliding-window size by exponent length: precomputing 2^(w-1) odd powers against about
// bits / (w + 1) products.
int slidingWindow(int bits) {
    if (bits > 2400) {
        return 7;
    }
    if (bits > 768) {
        return 6;
    }
    if (bits > 240) {
        return 5;
    }
    if (bits > 80) {
        return 4;
    }
    if (bits > 24) {
        return 3;
    }
    return bits > 6 ? 2 : 1;
}

constexpr int DigitBits = mp_int::DigitBits;

// The magnitude of a in n limbs (a below 2^(64 n)).
void toLimbs(const mp_int& a, uint64_t* out, int n) {
    std::memset(out, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    for (int i = 0; i < a.used; ++i) {
        int bit = DigitBits * i;
        int limb = bit / 64;
        int shift = bit % 64;
        uint64_t d = a.digits[i];
        out[limb] |= d << shift;
        if (shift > 64 - DigitBits && limb + 1 < n) {
            out[limb + 1] |= d >> (64 - shift);
        }
    }
}

// a = the n limbs, sign 0.
int fromLimbs(const uint64_t* in, int n, mp_int& a) {
    int count = (64 * n + DigitBits - 1) / DigitBits;
    if (!a.growTo(count)) {
        return mp_int::MemoryError;
    }
    for (int i = 0; i < count; ++i) {
        int bit = DigitBits * i;
        int limb = bit / 64;
        int shift = bit % 64;
        uint64_t v = in[limb] >> shift;
        if (shift > 64 - DigitBits && limb + 1 < n) {
            v |= in[limb + 1] << (64 - shift);
        }
        a.digits[i] = static_cast<uint32_t>(v) & mp_int::DigitMask;
    }
    for (int i = count; i < a.used; ++i) {
        a.digits[i] = 0;
    }
    a.used = count;
    a.sign = 0;
    a.clamp();
    return mp_int::Ok;
}

// r = a + b mod m for a, b below m, under masks; sum is n words of scratch (r may be a or b).
ZV_MONT_INLINE void addModulo(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                              int n, uint64_t* sum) {
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
        Uint128 s = static_cast<Uint128>(a[j]) + b[j] + carry;
        sum[j] = static_cast<uint64_t>(s);
        carry = static_cast<uint64_t>(s >> 64);
    }
    subtractOnce(r, sum, carry, m, n);
}

}  // namespace

bool Montgomery64::setUpConstantTime(const uint64_t* g, int gLimbs, const uint64_t* m, int bits,
                                     int n, uint64_t* base, uint64_t* rr) {
    size_t un = static_cast<size_t>(n);
    Scratch scratch(5 * un + 1);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* piece = s;
    uint64_t* term = s + un;
    uint64_t* sum = term + un;
    Context c{kernels(), m, negativeInverse(m[0]), n, sum + un};

    // x = 2^(bits - 1) is below m; each doubling keeps x below m, so after
    // 64 n + n - (bits - 1) of them x = 2^n R mod m.
    std::memset(rr, 0, un * sizeof(uint64_t));
    rr[(bits - 1) / 64] = uint64_t{1} << ((bits - 1) % 64);
    for (int i = 64 * n + n - (bits - 1); i > 0; --i) {
        addModulo(rr, rr, rr, m, n, sum);
    }
    // A Montgomery square takes 2^a R to 2^(2 a) R: six of them give 2^(64 n) R = R^2.
    for (int i = 0; i < 6; ++i) {
        c.sqr(rr, rr);
    }

    // acc R over the pieces from the top: acc R R^2 / R + piece R^2 / R, each product of a
    // number below R and one below m, so below 2 m before its final subtraction.
    int pieces = (gLimbs + n - 1) / n;
    std::memset(base, 0, un * sizeof(uint64_t));
    for (int p = pieces - 1; p >= 0; --p) {
        std::memset(piece, 0, un * sizeof(uint64_t));
        for (int j = 0; j < n && p * n + j < gLimbs; ++j) {
            piece[j] = g[static_cast<size_t>(p * n + j)];
        }
        c.mul(base, base, rr);
        c.mul(term, piece, rr);
        addModulo(base, base, term, m, n, sum);
    }
    std::memset(piece, 0, un * sizeof(uint64_t));
    piece[0] = 1;
    c.mul(base, base, piece);  // out of Montgomery form
    return true;
}

int Montgomery64::powerModulo(const mp_int& g, const mp_int& x, const mp_int& p, mp_int& y,
                              bool constantTime) {
    int n = (p.bitCount() + 63) / 64;
    // Digit count only, never the top digit's value: the constant-time exponent shows no more.
    int expLimbs = (DigitBits * x.used + 63) / 64;
    if (constantTime && expLimbs < n) {
        expLimbs = n;
    }
    if (expLimbs < 1) {
        expLimbs = 1;
    }
    mp_int base;
    mp_int rr;
    int res;
    if (base.digits == nullptr || rr.digits == nullptr) {
        return mp_int::MemoryError;
    }
    // A constant-time exponentiation may run modulo a secret (an RSA prime): its set-up
    // then avoids the division, whose time depends on the modulus.
    const bool setUpByDivision = !constantTime || g.sign == 1;
    if (setUpByDivision && ((res = g.modulo(p, base)) != mp_int::Ok ||
                            (res = rr.setPowerOfTwo(128 * n)) != mp_int::Ok ||
                            (res = rr.modulo(p, rr)) != mp_int::Ok)) {
        return res;
    }
    size_t un = static_cast<size_t>(n);
    const int gLimbs = setUpByDivision ? 0 : (DigitBits * g.used + 63) / 64;
    Scratch scratch(4 * un + static_cast<size_t>(expLimbs) + static_cast<size_t>(gLimbs));
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return mp_int::MemoryError;
    }
    uint64_t* lb = s;
    uint64_t* lm = s + un;
    uint64_t* lrr = lm + un;
    uint64_t* lout = lrr + un;
    uint64_t* le = lout + un;
    toLimbs(p, lm, n);
    if (setUpByDivision) {
        toLimbs(base, lb, n);
        toLimbs(rr, lrr, n);
    } else {
        uint64_t* lg = le + expLimbs;
        toLimbs(g, lg, gLimbs);
        if (!setUpConstantTime(lg, gLimbs, lm, p.bitCount(), n, lb, lrr)) {
            return mp_int::MemoryError;
        }
    }
    toLimbs(x, le, expLimbs);
    bool ok = constantTime ? powerConstantTime(lb, le, expLimbs, lm, lrr, n, lout)
                           : powerVariableTime(lb, le, expLimbs, lm, lrr, n, lout);
    if (!ok) {
        return mp_int::MemoryError;
    }
    return fromLimbs(lout, n, y);
}

int Montgomery64::reduceConstantTime(const mp_int& g, const mp_int& m, mp_int& r) {
    if (g.digits == nullptr || m.digits == nullptr || r.digits == nullptr) {
        return mp_int::MemoryError;
    }
    if (g.sign == 1 || m.sign == 1 || !m.isOdd() || m.bitCount() < 2) {
        return mp_int::ValueError;
    }
    const int n = (m.bitCount() + 63) / 64;
    const int gLimbs = (DigitBits * g.used + 63) / 64;
    const size_t un = static_cast<size_t>(n);
    Scratch scratch(3 * un + static_cast<size_t>(gLimbs));
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return mp_int::MemoryError;
    }
    uint64_t* lm = s;
    uint64_t* lbase = lm + un;
    uint64_t* lrr = lbase + un;
    uint64_t* lg = lrr + un;
    toLimbs(m, lm, n);
    toLimbs(g, lg, gLimbs);
    if (!setUpConstantTime(lg, gLimbs, lm, m.bitCount(), n, lbase, lrr)) {
        return mp_int::MemoryError;
    }
    return fromLimbs(lbase, n, r);
}

int Montgomery64::multiplyModuloConstantTime(const mp_int& a, const mp_int& b, const mp_int& m,
                                             mp_int& r) {
    mp_int product;
    if (product.digits == nullptr) {
        return mp_int::MemoryError;
    }
    if (a.sign == 1 || b.sign == 1) {
        return mp_int::ValueError;
    }
    int res = a.multiply(b, product);
    if (res == mp_int::Ok) {
        res = reduceConstantTime(product, m, r);
    }
    return res;  // the product is wiped with its block
}

uint64_t Montgomery64::negativeInverse(uint64_t m0) {
    // Newton's iteration doubles the correct low bits: 3 (m0 m0 = 1 mod 8) to 96.
    uint64_t x = m0;
    for (int i = 0; i < 5; ++i) {
        x *= 2 - m0 * x;
    }
    return 0 - x;
}

bool Montgomery64::powerVariableTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                     const uint64_t* m, const uint64_t* rr, int n,
                                     uint64_t* out) {
    int bits = exponentBits(exp, expLimbs);
    if (bits == 0) {
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(uint64_t));
        out[0] = 1;
        return true;
    }
    int w = slidingWindow(bits);
    size_t un = static_cast<size_t>(n);
    size_t entries = static_cast<size_t>(1) << (w - 1);
    Scratch scratch(un * (entries + 4) + 1);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* table = s;               // g^1, g^3, ..., g^(2^w - 1), Montgomery form
    uint64_t* acc = s + entries * un;  // running result
    uint64_t* g2 = acc + un;           // g^2, then the constant 1 (kernel scratch above)
    Context c{kernels(), m, negativeInverse(m[0]), n, g2 + un};

    c.mul(table, base, rr);
    if (entries > 1) {
        c.sqr(g2, table);
        for (size_t e = 1; e < entries; ++e) {
            c.mul(table + e * un, table + (e - 1) * un, g2);
        }
    }
    // Left to right; each window is the longest run of at most w bits ending in a one.
    bool started = false;
    int i = bits - 1;
    while (i >= 0) {
        if (bitAt(exp, i) == 0) {
            c.sqr(acc, acc);
            --i;
            continue;
        }
        int j = i - w + 1 < 0 ? 0 : i - w + 1;
        while (bitAt(exp, j) == 0) {
            ++j;
        }
        unsigned value = 0;
        for (int b = i; b >= j; --b) {
            value = (value << 1) | static_cast<unsigned>(bitAt(exp, b));
        }
        const uint64_t* entry = table + (value >> 1) * un;
        if (started) {
            for (int b = i; b >= j; --b) {
                c.sqr(acc, acc);
            }
            c.mul(acc, acc, entry);
        } else {
            std::memcpy(acc, entry, un * sizeof(uint64_t));
            started = true;
        }
        i = j - 1;
    }
    std::memset(g2, 0, un * sizeof(uint64_t));
    g2[0] = 1;
    c.mul(out, acc, g2);
    return true;
}

bool Montgomery64::powerConstantTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                     const uint64_t* m, const uint64_t* rr, int n,
                                     uint64_t* out) {
    constexpr int w = FixedWindow;
    constexpr size_t entries = static_cast<size_t>(1) << w;
    size_t un = static_cast<size_t>(n);
    size_t el = static_cast<size_t>(expLimbs);
    Scratch scratch(un * (entries + 5) + el + 2);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* table = s;  // g^0 .. g^(2^w - 1), Montgomery form
    uint64_t* acc = s + entries * un;
    uint64_t* picked = acc + un;
    uint64_t* one = picked + un;
    uint64_t* e = one + 3 * un + 1;  // the exponent and a zero word above it
    Context c{kernels(), m, negativeInverse(m[0]), n, one + un};
    std::memcpy(e, exp, el * sizeof(uint64_t));
    e[el] = 0;

    one[0] = 1;
    c.mul(table, rr, one);       // R mod m
    c.mul(table + un, base, rr);  // g R mod m
    for (size_t k = 2; k < entries; ++k) {
        if ((k & 1) == 0) {
            c.sqr(table + k * un, table + (k / 2) * un);
        } else {
            c.mul(table + k * un, table + (k - 1) * un, table + un);
        }
    }

    // The window at bit `pos`; positions depend only on expLimbs.
    auto windowAt = [e](int pos) {
        int limb = pos / 64;
        int shift = pos % 64;
        uint64_t v = e[limb] >> shift;
        if (shift > 64 - w) {
            v |= e[limb + 1] << (64 - shift);
        }
        return v & (entries - 1);
    };
    // dst = table[index], every entry read.
    auto select = [&](uint64_t* dst, uint64_t index) {
        std::memset(dst, 0, un * sizeof(uint64_t));
        for (size_t k = 0; k < entries; ++k) {
            uint64_t mask = opaque(0 - (((k ^ index) - 1) >> 63));
            const uint64_t* entry = table + k * un;
            for (size_t j = 0; j < un; ++j) {
                dst[j] |= entry[j] & mask;
            }
        }
    };

    int windows = (64 * expLimbs + w - 1) / w;
    select(acc, windowAt((windows - 1) * w));
    for (int wi = windows - 2; wi >= 0; --wi) {
        for (int b = 0; b < w; ++b) {
            c.sqr(acc, acc);
        }
        select(picked, windowAt(wi * w));
        c.mul(acc, acc, picked);
    }
    c.mul(out, acc, one);
    return true;
}

}  // namespace zavora
