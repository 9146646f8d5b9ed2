#include "crypto/bignum/Montgomery64.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/Montgomery64_Adx.h"
#include "crypto/bignum/mp_int.h"

// Montgomery multiplication (a row of products per word of one operand, each followed by the
// reduction of the word it completes), squaring (the cross products once, doubled, plus the
// diagonal, then the reduction) and the two exponentiation loops over them. Both kernels are
// built on one primitive, a row t += a b, in portable C or with MULX/ADCX/ADOX; with BMI2 and
// ADX the sizes of RSA (16, 32 and 64 limbs) take the written-out kernels of
// Montgomery64_Adx.h instead.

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

// r = z / R mod m for z of 2 n words below R m: n reduction steps, then one subtraction.
template <RowFn Row>
ZV_MONT_INLINE void reduceBody(uint64_t* r, uint64_t* z, const uint64_t* m, uint64_t k, int n) {
    uint64_t top = 0;
    for (int i = 0; i < n; ++i) {
        reduceStep<Row>(z, i, m, k, n, top);
    }
    subtractOnce(r, z + n, top, m, n);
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
    reduceBody<Row>(r, z, m, k, n);
}

// r = a / R mod m for a below m (the way out of Montgomery form, half a product); z holds
// 2 n + 1 words of scratch. r may be a.
template <RowFn Row>
ZV_MONT_INLINE void redBody(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k, int n,
                            uint64_t* z) {
    for (int j = 0; j < n; ++j) {
        z[j] = a[j];
    }
    for (int j = n; j <= 2 * n; ++j) {
        z[j] = 0;
    }
    reduceBody<Row>(r, z, m, k, n);
}

using MulFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int,
                       uint64_t*);
using SqrFn = void (*)(uint64_t*, const uint64_t*, const uint64_t*, uint64_t, int, uint64_t*);
using RedFn = SqrFn;

void mulPortable(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t k,
                 int n, uint64_t* t) {
    mulBody<addMulRowPortable>(r, a, b, m, k, n, t);
}

void sqrPortable(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k, int n,
                 uint64_t* z) {
    sqrBody<addMulRowPortable>(r, a, m, k, n, z);
}

void redPortable(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k, int n,
                 uint64_t* z) {
    redBody<addMulRowPortable>(r, a, m, k, n, z);
}

#if defined(__x86_64__)
namespace adx = montgomery_adx;

// f(std::integral_constant<int, n>) for the written-out sizes (16, 32 and 64 limbs); false,
// nothing called, for the others.
template <class F>
ZV_MONT_INLINE bool withWrittenOutSize(int n, F f) {
    switch (n) {
        case 16:
            f(std::integral_constant<int, 16>{});
            return true;
        case 32:
            f(std::integral_constant<int, 32>{});
            return true;
        case 64:
            f(std::integral_constant<int, 64>{});
            return true;
        default:
            return false;
    }
}

__attribute__((target("bmi2,adx"))) void mulAdx(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                                const uint64_t* m, uint64_t k, int n, uint64_t* t) {
    if (!withWrittenOutSize(n, [&](auto size) { adx::multiply<size()>(r, a, b, m, k, t); })) {
        mulBody<addMulRowAdx>(r, a, b, m, k, n, t);
    }
}

__attribute__((target("bmi2,adx"))) void sqrAdx(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                uint64_t k, int n, uint64_t* z) {
    if (!withWrittenOutSize(n, [&](auto size) { adx::square<size()>(r, a, m, k, z); })) {
        sqrBody<addMulRowAdx>(r, a, m, k, n, z);
    }
}

__attribute__((target("bmi2,adx"))) void redAdx(uint64_t* r, const uint64_t* a, const uint64_t* m,
                                                uint64_t k, int n, uint64_t* z) {
    if (!withWrittenOutSize(n, [&](auto size) { adx::reduce<size()>(r, a, m, k, z); })) {
        redBody<addMulRowAdx>(r, a, m, k, n, z);
    }
}
#endif

struct Kernels {
    MulFn mul;
    SqrFn sqr;
    RedFn red;
};

Kernels selectKernels() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    if (cpu.bmi2 && cpu.adx) {
        return {mulAdx, sqrAdx, redAdx};
    }
#endif
    return {mulPortable, sqrPortable, redPortable};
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
    // r = a / R mod m: out of Montgomery form.
    void red(uint64_t* r, const uint64_t* a) const { k.red(r, a, m, inv, n, t); }
};

int exponentBits(const uint64_t* exp, int expLimbs) {
    for (int i = expLimbs - 1; i >= 0; --i) {
        if (exp[i] != 0) {
            return 64 * i + 64 - __builtin_clzll(exp[i]);
        }
    }
    return 0;
}

inline int bitAt(const uint64_t* exp, int i) {
    return static_cast<int>((exp[i / 64] >> (i % 64)) & 1);
}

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
    // Short (public) exponents such as 65537: a square per bit and a product per one bit cost
    // less than a table.
    return 1;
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

// rr = R^2 mod m for m of n limbs and `bits` bits; s holds 3 n + 1 words of scratch. The
// branches and memory addresses depend on n and bits only.
void computeMontgomerySquare(const uint64_t* m, int bits, int n, uint64_t* rr, uint64_t* s) {
    Context c{kernels(), m, Montgomery64::negativeInverse(m[0]), n, s + n};
    // x = 2^(bits - 1) is below m; each doubling keeps x below m, so after
    // 64 n + n - (bits - 1) of them x = 2^n R mod m.
    std::memset(rr, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    rr[(bits - 1) / 64] = uint64_t{1} << ((bits - 1) % 64);
    for (int i = 64 * n + n - (bits - 1); i > 0; --i) {
        addModulo(rr, rr, rr, m, n, s);
    }
    // A Montgomery square takes 2^a R to 2^(2 a) R: six of them give 2^(64 n) R = R^2.
    for (int i = 0; i < 6; ++i) {
        c.sqr(rr, rr);
    }
}

// r = u mod v by long division (Knuth's algorithm D on 64-bit limbs): u of ul limbs with one
// more zero word above them (room for the normalising shift), v of n limbs with a non-zero top
// limb, r of n limbs; u is overwritten, t holds n words of scratch. The time depends on the
// values: public numbers only.
void remainderByDivision(uint64_t* u, int ul, const uint64_t* v, int n, uint64_t* r, uint64_t* t) {
    // Normalise: the divisor's top bit set, the dividend shifted alike.
    const int s = __builtin_clzll(v[n - 1]);
    for (int i = n - 1; i >= 0; --i) {
        t[i] = (v[i] << s) | (s != 0 && i > 0 ? v[i - 1] >> (64 - s) : 0);
    }
    for (int i = ul; i >= 0; --i) {
        u[i] = (u[i] << s) | (s != 0 && i > 0 ? u[i - 1] >> (64 - s) : 0);
    }
    const uint64_t top = t[n - 1];
    const uint64_t next = n > 1 ? t[n - 2] : 0;
    for (int j = ul - n; j >= 0; --j) {
        // The quotient word from the top two words of the remainder, at most one too large
        // after the correction by the divisor's second word.
        Uint128 num = (static_cast<Uint128>(u[j + n]) << 64) | u[j + n - 1];
        Uint128 q = num / top;
        Uint128 rem = num % top;
        while ((q >> 64) != 0 || (n > 1 && q * next > ((rem << 64) | u[j + n - 2]))) {
            --q;
            rem += top;
            if ((rem >> 64) != 0) {
                break;
            }
        }
        const uint64_t qw = static_cast<uint64_t>(q);
        uint64_t carry = 0;
        uint64_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            Uint128 p = static_cast<Uint128>(qw) * t[i] + carry;
            carry = static_cast<uint64_t>(p >> 64);
            Uint128 d = static_cast<Uint128>(u[i + j]) - static_cast<uint64_t>(p) - borrow;
            u[i + j] = static_cast<uint64_t>(d);
            borrow = static_cast<uint64_t>(d >> 64) & 1;
        }
        Uint128 d = static_cast<Uint128>(u[j + n]) - carry - borrow;
        u[j + n] = static_cast<uint64_t>(d);
        if ((static_cast<uint64_t>(d >> 64) & 1) != 0) {
            // The quotient word was one too large: add the divisor back.
            uint64_t c = 0;
            for (int i = 0; i < n; ++i) {
                Uint128 sum = static_cast<Uint128>(u[i + j]) + t[i] + c;
                u[i + j] = static_cast<uint64_t>(sum);
                c = static_cast<uint64_t>(sum >> 64);
            }
            u[j + n] += c;
        }
    }
    for (int i = 0; i < n; ++i) {
        r[i] = (u[i] >> s) | (s != 0 ? u[i + 1] << (64 - s) : 0);
    }
}

// rr = R^2 mod m for a public m of n limbs (top limb non-zero) by long division. False when
// memory runs out.
bool squareOfRByDivision(const uint64_t* m, int n, uint64_t* rr) {
    const size_t un = static_cast<size_t>(n);
    Scratch s(3 * un + 2);
    if (s.get() == nullptr) {
        return false;
    }
    uint64_t* u = s.get();
    u[2 * un] = 1;  // 2^(128 n), with a zero word above it
    remainderByDivision(u, 2 * n + 1, m, n, rr, u + 2 * un + 2);
    return true;
}

}  // namespace

namespace {

// base = g mod m for g of gLimbs limbs, given rr = R^2 mod m: acc R over the n-limb pieces of g
// from the top, acc R R^2 / R + piece R^2 / R, each product of a number below R and one below m,
// so below 2 m before its final subtraction; then one product by 1 takes R out. s holds 3 n
// words of scratch. The branches and memory addresses depend on n and gLimbs only.
void hornerReduce(const Context& c, const uint64_t* g, int gLimbs, const uint64_t* rr,
                  uint64_t* base, uint64_t* s) {
    const int n = c.n;
    const size_t un = static_cast<size_t>(n);
    uint64_t* piece = s;
    uint64_t* term = s + un;
    uint64_t* sum = term + un;
    int pieces = (gLimbs + n - 1) / n;
    std::memset(base, 0, un * sizeof(uint64_t));
    for (int p = pieces - 1; p >= 0; --p) {
        std::memset(piece, 0, un * sizeof(uint64_t));
        for (int j = 0; j < n && p * n + j < gLimbs; ++j) {
            piece[j] = g[static_cast<size_t>(p * n + j)];
        }
        c.mul(base, base, rr);
        c.mul(term, piece, rr);
        addModulo(base, base, term, c.m, n, sum);
    }
    c.red(base, base);  // out of Montgomery form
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
    Context c{kernels(), m, negativeInverse(m[0]), n, s + 3 * un};
    computeMontgomerySquare(m, bits, n, rr, s + 2 * un);
    hornerReduce(c, g, gLimbs, rr, base, s);
    return true;
}

void Montgomery64::loadLimbs(const mp_int& a, uint64_t* out, int n) { toLimbs(a, out, n); }

int Montgomery64::storeLimbs(const uint64_t* in, int n, mp_int& a) { return fromLimbs(in, n, a); }

// ---- MontgomeryModulus ----

MontgomeryModulus::~MontgomeryModulus() { reset(); }

void MontgomeryModulus::reset() {
    if (words_ != nullptr) {
        os::secureZero(words_, 2 * static_cast<size_t>(n_) * sizeof(uint64_t));
        delete[] words_;
        words_ = nullptr;
    }
    n_ = 0;
    inv_ = 0;
}

bool MontgomeryModulus::set(const mp_int& m) { return prepare(m, true); }

bool MontgomeryModulus::setPublic(const mp_int& m) { return prepare(m, false); }

bool MontgomeryModulus::prepare(const mp_int& m, bool secret) {
    reset();
    if (m.digits == nullptr || m.sign == 1 || !m.isOdd() || m.bitCount() < 2) {
        return false;
    }
    const int n = (m.bitCount() + 63) / 64;
    const size_t un = static_cast<size_t>(n);
    words_ = new (std::nothrow) uint64_t[2 * un];
    Scratch scratch(3 * un + 1);
    if (words_ == nullptr || scratch.get() == nullptr) {
        delete[] words_;
        words_ = nullptr;
        return false;
    }
    toLimbs(m, words_, n);
    if (secret) {
        computeMontgomerySquare(words_, m.bitCount(), n, words_ + un, scratch.get());
    } else if (!squareOfRByDivision(words_, n, words_ + un)) {
        delete[] words_;
        words_ = nullptr;
        return false;
    }
    n_ = n;
    inv_ = Montgomery64::negativeInverse(words_[0]);
    return true;
}

void MontgomeryModulus::multiply(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                 uint64_t* scratch) const {
    const Context c{kernels(), words_, inv_, n_, scratch};
    c.mul(r, a, b);
}

void MontgomeryModulus::reduce(uint64_t* r, const uint64_t* a, int aLimbs,
                               uint64_t* scratch) const {
    const Context c{kernels(), words_, inv_, n_, scratch + 3 * static_cast<size_t>(n_)};
    hornerReduce(c, a, aLimbs, rr(), r, scratch);
}

void MontgomeryModulus::subtract(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
    uint64_t borrow = 0;
    for (int j = 0; j < n_; ++j) {
        const Uint128 d = static_cast<Uint128>(a[j]) - b[j] - borrow;
        r[j] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // m added back under a mask when the difference went below zero.
    const uint64_t mask = opaque(0 - borrow);
    uint64_t carry = 0;
    for (int j = 0; j < n_; ++j) {
        const Uint128 t = static_cast<Uint128>(r[j]) + (words_[j] & mask) + carry;
        r[j] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
}

namespace {

// The limbs of one exponentiation y = g^x mod p: the base below the modulus, the modulus,
// R^2 mod p, the result and the exponent, in one wiped allocation. The reduction g mod p uses
// the first three only (no exponent limbs).
class Operands {
public:
    Operands(int n, int expLimbs)
        : n_(n),
          expLimbs_(expLimbs),
          scratch_(4 * static_cast<size_t>(n) + static_cast<size_t>(expLimbs)) {}

    bool allocated() const { return scratch_.get() != nullptr; }
    uint64_t* base() const { return scratch_.get(); }
    uint64_t* modulus() const { return base() + n_; }
    uint64_t* rr() const { return modulus() + n_; }
    uint64_t* out() const { return rr() + n_; }
    uint64_t* exponent() const { return out() + n_; }

    // Loads the exponent x (expLimbs limbs).
    void loadExponent(const mp_int& x) { toLimbs(x, exponent(), expLimbs_); }

    // Loads p, g mod p and R^2 mod p. Modulo a secret (constantTime) nothing divides: R^2 and
    // g mod p come from setUpConstantTime. Modulo a public p, a g already below p is taken as
    // it is, with R^2 by long division; a larger one also goes through setUpConstantTime. A
    // negative g is first reduced by division (a public value in every caller).
    int loadBase(const mp_int& g, const mp_int& p, bool constantTime) {
        if (g.sign == 1) {
            mp_int r;
            int res;
            if (r.digits == nullptr) {
                return mp_int::MemoryError;
            }
            if ((res = g.modulo(p, r)) != mp_int::Ok) {
                return res;
            }
            return loadBase(r, p, constantTime);
        }
        toLimbs(p, modulus(), n_);
        if (!constantTime && g.compareMagnitude(p) < 0) {
            toLimbs(g, base(), n_);
            return montgomerySquareModulo() ? mp_int::Ok : mp_int::MemoryError;
        }
        const int gLimbs = (DigitBits * g.used + 63) / 64;
        Scratch lg(static_cast<size_t>(gLimbs) + 1);
        if (lg.get() == nullptr) {
            return mp_int::MemoryError;
        }
        toLimbs(g, lg.get(), gLimbs);
        return Montgomery64::setUpConstantTime(lg.get(), gLimbs, modulus(), p.bitCount(), n_,
                                               base(), rr())
                   ? mp_int::Ok
                   : mp_int::MemoryError;
    }

private:
    // rr = R^2 mod p for the loaded, public p.
    bool montgomerySquareModulo() { return squareOfRByDivision(modulus(), n_, rr()); }

    int n_;
    int expLimbs_;
    Scratch scratch_;
};

// m = 1, where every residue is 0 (and 2^(bits - 1), the start of the set-up, is not below m).
bool isOne(const mp_int& m) { return m.used == 1 && m.digits[0] == 1; }

}  // namespace

int Montgomery64::exponentLimbs(const mp_int& x, int atLeast) {
    int limbs = (DigitBits * x.used + 63) / 64;
    if (limbs < atLeast) {
        limbs = atLeast;
    }
    return limbs < 1 ? 1 : limbs;
}

int Montgomery64::powerModulo(const mp_int& g, const mp_int& x, const mp_int& p, mp_int& y,
                              bool constantTime) {
    if (isOne(p)) {
        y.setZero();
        return mp_int::Ok;
    }
    int n = (p.bitCount() + 63) / 64;
    int expLimbs = exponentLimbs(x, constantTime ? n : 1);
    Operands o(n, expLimbs);
    if (!o.allocated()) {
        return mp_int::MemoryError;
    }
    o.loadExponent(x);
    int res = o.loadBase(g, p, constantTime);
    if (res != mp_int::Ok) {
        return res;
    }
    bool ok =
        constantTime
            ? powerConstantTime(o.base(), o.exponent(), expLimbs, o.modulus(), o.rr(), n, o.out())
            : powerVariableTime(o.base(), o.exponent(), expLimbs, o.modulus(), o.rr(), n, o.out());
    if (!ok) {
        return mp_int::MemoryError;
    }
    return fromLimbs(o.out(), n, y);
}

int Montgomery64::powerModuloPair(const mp_int& g, const mp_int& x1, const mp_int& p1, mp_int& y1,
                                  const mp_int& x2, const mp_int& p2, mp_int& y2) {
    int n = (p1.bitCount() + 63) / 64;
    if (n != (p2.bitCount() + 63) / 64 || isOne(p1) || isOne(p2)) {
        const int res = powerModulo(g, x1, p1, y1, true);
        return res != mp_int::Ok ? res : powerModulo(g, x2, p2, y2, true);
    }
    int expLimbs = exponentLimbs(x1, exponentLimbs(x2, n));
    Operands o1(n, expLimbs);
    Operands o2(n, expLimbs);
    if (!o1.allocated() || !o2.allocated()) {
        return mp_int::MemoryError;
    }
    o1.loadExponent(x1);
    o2.loadExponent(x2);
    int res;
    if ((res = o1.loadBase(g, p1, true)) != mp_int::Ok ||
        (res = o2.loadBase(g, p2, true)) != mp_int::Ok) {
        return res;
    }
    const uint64_t* const base[2] = {o1.base(), o2.base()};
    const uint64_t* const exp[2] = {o1.exponent(), o2.exponent()};
    const uint64_t* const m[2] = {o1.modulus(), o2.modulus()};
    const uint64_t* const rr[2] = {o1.rr(), o2.rr()};
    uint64_t* const out[2] = {o1.out(), o2.out()};
    if (!powerConstantTimePair(base, exp, expLimbs, m, rr, n, out)) {
        return mp_int::MemoryError;
    }
    if ((res = fromLimbs(o1.out(), n, y1)) != mp_int::Ok) {
        return res;
    }
    return fromLimbs(o2.out(), n, y2);
}

int Montgomery64::reduceConstantTime(const mp_int& g, const mp_int& m, mp_int& r) {
    if (g.digits == nullptr || m.digits == nullptr || r.digits == nullptr) {
        return mp_int::MemoryError;
    }
    if (g.sign == 1 || m.sign == 1 || !m.isOdd() || m.bitCount() < 2) {
        return mp_int::ValueError;
    }
    const int n = (m.bitCount() + 63) / 64;
    Operands o(n, 0);
    if (!o.allocated()) {
        return mp_int::MemoryError;
    }
    const int res = o.loadBase(g, m, true);
    return res != mp_int::Ok ? res : fromLimbs(o.base(), n, r);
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

namespace {

constexpr uint64_t Mask52 = (uint64_t{1} << 52) - 1;

// x of n limbs to the 52-bit form in `words` words (limbs above the value zero).
void toForm52(const uint64_t* x, int n, uint64_t* out, size_t words) {
    for (size_t i = 0; i < words; ++i) {
        int bit = 52 * static_cast<int>(i);
        int limb = bit / 64;
        int shift = bit % 64;
        uint64_t v = limb < n ? x[limb] >> shift : 0;
        if (shift > 64 - 52 && limb + 1 < n) {
            v |= x[limb + 1] << (64 - shift);
        }
        out[i] = v & Mask52;
    }
}

// The 52-bit form (`limbs` normalised limbs, value below 2^(64 n)) back to n limbs.
void fromForm52(const uint64_t* in, int limbs, uint64_t* x, int n) {
    std::memset(x, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    for (int i = 0; i < limbs; ++i) {
        int bit = 52 * i;
        int limb = bit / 64;
        int shift = bit % 64;
        if (limb < n) {
            x[limb] |= in[i] << shift;
        }
        if (shift > 64 - 52 && limb + 1 < n) {
            x[limb + 1] |= in[i] >> (64 - shift);
        }
    }
}

bool ifmaAvailable() {
    const os::CpuFeatures& cpu = os::cpuFeatures();
    return cpu.avx512 && cpu.avx512ifma;
}

// The 52-bit form of the IFMA kernels for a modulus of n limbs: 20 limbs in 24 words
// (R = 2^1040) for 16, 40 limbs in 40 words (R = 2^2080) for 32, 80 limbs in 80 words
// (R = 2^4160) for 64; none (limbs 0) for other sizes or on a processor without IFMA.
struct Form52 {
    int limbs = 0;
    size_t words = 0;
};

Form52 form52(int n) {
    if (!ifmaAvailable()) {
        return {};
    }
    if (n == 16) {
        return {Montgomery64::IfmaLimbs, Montgomery64::IfmaWords};
    }
    if (n == 32) {
        return {2 * Montgomery64::IfmaLimbs, 2 * Montgomery64::IfmaLimbs};
    }
    if (n == 64) {
        return {4 * Montgomery64::IfmaLimbs, 4 * Montgomery64::IfmaLimbs};
    }
    return {};
}

// A multiplication context over the 52-bit form of the IFMA kernels (R = 2^(52 limbs)).
struct Context52 {
    const uint64_t* m;
    uint64_t k;
    int limbs;
    size_t words;

    void mul(uint64_t* r, const uint64_t* a, const uint64_t* b) const {
        Montgomery64::ifmaMultiply(r, a, b, m, k, limbs);
    }
    void sqr(uint64_t* r, const uint64_t* a) const { mul(r, a, a); }
};

// The context modulo m (n limbs) in the form f, the 52-bit modulus written to m52.
Context52 context52(const uint64_t* m, int n, const Form52& f, uint64_t* m52) {
    toForm52(m, n, m52, f.words);
    return {m52, Montgomery64::negativeInverse(m[0]) & Mask52, f.limbs, f.words};
}

// x52 = x 2^(52 limbs) mod m in the 52-bit form of `words` words, for x below m: x R by the
// 64-bit kernels (R = 2^(64 n), rr = R^2 mod m), then 52 limbs - 64 n doublings; tmp holds n
// words and t 3 n + 1 words of scratch. Branch-free in the values.
void toMontgomery52(const Context& c, const uint64_t* x, const uint64_t* rr, int limbs,
                    uint64_t* x52, size_t words, uint64_t* tmp, uint64_t* t) {
    c.mul(tmp, x, rr);
    for (int i = 52 * limbs - 64 * c.n; i > 0; --i) {
        addModulo(tmp, tmp, tmp, c.m, c.n, t);
    }
    toForm52(tmp, c.n, x52, words);
}

// out = a 52-bit result of at most m (`limbs` limbs), reduced once, in n limbs; tmp holds n
// words of scratch.
void fromForm52Reduced(const uint64_t* a, int limbs, const uint64_t* m, int n, uint64_t* tmp,
                       uint64_t* out) {
    fromForm52(a, limbs, tmp, n);
    subtractOnce(out, tmp, 0, m, n);
}

// out = acc / R mod m in n limbs, for acc in the Montgomery form of c (m of n limbs); unit is
// one number of scratch, tmp n words.
void leaveMontgomery52(const Context52& c, uint64_t* acc, uint64_t* unit, const uint64_t* m, int n,
                       uint64_t* tmp, uint64_t* out) {
    std::memset(unit, 0, c.words * sizeof(uint64_t));
    unit[0] = 1;
    c.mul(acc, acc, unit);  // at most m
    fromForm52Reduced(acc, c.limbs, m, n, tmp, out);
}

// acc = g^exp in Montgomery form, for exp of `bits` bits (at least one), a sliding window of
// w bits, and numbers of `words` words: table holds 2^(w - 1) entries, table[0] = g in
// Montgomery form on entry; g2 is one number of scratch.
template <class Ctx>
void slidingPower(const Ctx& c, const uint64_t* exp, int bits, int w, size_t words, uint64_t* table,
                  uint64_t* acc, uint64_t* g2) {
    const size_t entries = static_cast<size_t>(1) << (w - 1);
    if (entries > 1) {
        c.sqr(g2, table);
        for (size_t e = 1; e < entries; ++e) {
            c.mul(table + e * words, table + (e - 1) * words, g2);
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
        const uint64_t* entry = table + (value >> 1) * words;
        if (started) {
            for (int b = i; b >= j; --b) {
                c.sqr(acc, acc);
            }
            c.mul(acc, acc, entry);
        } else {
            std::memcpy(acc, entry, words * sizeof(uint64_t));
            started = true;
        }
        i = j - 1;
    }
}

}  // namespace

bool Montgomery64::kernelAvailable(Kernel k) {
#if defined(__x86_64__)
    if (k == Kernel::Adx) {
        const os::CpuFeatures& cpu = os::cpuFeatures();
        return cpu.bmi2 && cpu.adx;
    }
#endif
    return k == Kernel::Portable;
}

void Montgomery64::multiplyWith(Kernel k, uint64_t* r, const uint64_t* a, const uint64_t* b,
                                const uint64_t* m, uint64_t k0, int n, uint64_t* t) {
#if defined(__x86_64__)
    if (k == Kernel::Adx) {
        mulAdx(r, a, b, m, k0, n, t);
        return;
    }
#endif
    mulPortable(r, a, b, m, k0, n, t);
}

void Montgomery64::squareWith(Kernel k, uint64_t* r, const uint64_t* a, const uint64_t* m,
                              uint64_t k0, int n, uint64_t* t) {
#if defined(__x86_64__)
    if (k == Kernel::Adx) {
        sqrAdx(r, a, m, k0, n, t);
        return;
    }
#endif
    sqrPortable(r, a, m, k0, n, t);
}

const char* Montgomery64::kernelName(int n) {
    if (form52(n).limbs != 0) {
        return "avx512ifma";
    }
#if defined(__x86_64__)
    if (kernels().mul == mulAdx) {
        return n == 16 || n == 32 || n == 64 ? "bmi2-adx" : "bmi2-adx-rows";
    }
#endif
    return "portable";
}

bool Montgomery64::powerVariableTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                     const uint64_t* m, const uint64_t* rr, int n, uint64_t* out) {
    int bits = exponentBits(exp, expLimbs);
    if (bits == 0) {
        std::memset(out, 0, static_cast<size_t>(n) * sizeof(uint64_t));
        out[0] = 1;
        return true;
    }
    const int w = slidingWindow(bits);
    const size_t un = static_cast<size_t>(n);
    const size_t entries = static_cast<size_t>(1) << (w - 1);
    const Form52 f = form52(n);
    // Numbers of the 64-bit form, or of the 52-bit one.
    const size_t words = f.limbs != 0 ? f.words : un;
    Scratch scratch(words * (entries + 3) + un + 3 * un + 1);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* table = s;                      // g^1, g^3, ..., g^(2^w - 1), Montgomery form
    uint64_t* acc = table + entries * words;  // running result
    uint64_t* g2 = acc + words;               // g^2, then the constant 1
    uint64_t* m52 = g2 + words;
    uint64_t* gR = m52 + words;  // 64-bit scratch of the conversions
    uint64_t* t = gR + un;       // 3 n + 1 words
    Context c{kernels(), m, negativeInverse(m[0]), n, t + un};
    if (f.limbs == 0) {
        c.mul(table, base, rr);
        slidingPower(c, exp, bits, w, un, table, acc, g2);
        c.red(out, acc);
        return true;
    }
    toMontgomery52(c, base, rr, f.limbs, table, words, gR, t);
    const Context52 c52 = context52(m, n, f, m52);
    slidingPower(c52, exp, bits, w, words, table, acc, g2);
    leaveMontgomery52(c52, acc, g2, m, n, gR, out);
    return true;
}

namespace {

// dst[0 .. W - 1] = words 0 .. W - 1 of table[index], for a table of `entries` numbers
// `stride` words apart, every entry read under a mask: the addresses do not depend on index.
// The words being gathered stay in registers.
template <size_t W>
void selectColumns(uint64_t* dst, const uint64_t* table, size_t entries, size_t stride,
                   uint64_t index) {
    uint64_t acc[W] = {};
    for (size_t k = 0; k < entries; ++k) {
        const uint64_t mask = opaque(0 - (((k ^ index) - 1) >> 63));
        const uint64_t* entry = table + k * stride;
        for (size_t j = 0; j < W; ++j) {
            acc[j] |= entry[j] & mask;
        }
    }
    std::memcpy(dst, acc, sizeof acc);
}

// dst = table[index] for a table of `entries` numbers of `words` words: the scan above over
// columns of 16 words (as many as the registers hold), then of 8 and of 1.
void selectEntry(uint64_t* dst, const uint64_t* table, size_t entries, size_t words,
                 uint64_t index) {
    size_t c = 0;
    for (; c + 16 <= words; c += 16) {
        selectColumns<16>(dst + c, table + c, entries, words, index);
    }
    for (; c + 8 <= words; c += 8) {
        selectColumns<8>(dst + c, table + c, entries, words, index);
    }
    for (; c < words; ++c) {
        selectColumns<1>(dst + c, table + c, entries, words, index);
    }
}

// acc = g^e in Montgomery form by a fixed window over all 64 expLimbs bits of e (which has a
// zero word above them), for numbers of `words` words: table holds 2^FixedWindow entries with
// table[0] = R and table[1] = g R on entry; picked is one number of scratch. Entries are read
// by a scan of the whole table under masks: no branch or memory index depends on e or g.
template <class Ctx>
void fixedWindowPower(const Ctx& c, const uint64_t* e, int expLimbs, size_t words, uint64_t* table,
                      uint64_t* acc, uint64_t* picked) {
    constexpr int w = Montgomery64::FixedWindow;
    constexpr size_t entries = static_cast<size_t>(1) << w;
    for (size_t k = 2; k < entries; ++k) {
        if ((k & 1) == 0) {
            c.sqr(table + k * words, table + (k / 2) * words);
        } else {
            c.mul(table + k * words, table + (k - 1) * words, table + words);
        }
    }
    auto select = [&](uint64_t* dst, uint64_t index) {
        selectEntry(dst, table, entries, words, index);
    };
    int windows = (64 * expLimbs + w - 1) / w;
    select(acc, Montgomery64::fixedWindowAt(e, (windows - 1) * w));
    for (int wi = windows - 2; wi >= 0; --wi) {
        for (int b = 0; b < w; ++b) {
            c.sqr(acc, acc);
        }
        select(picked, Montgomery64::fixedWindowAt(e, wi * w));
        c.mul(acc, acc, picked);
    }
}

}  // namespace

bool Montgomery64::powerConstantTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                     const uint64_t* m, const uint64_t* rr, int n, uint64_t* out) {
    constexpr size_t entries = static_cast<size_t>(1) << FixedWindow;
    const size_t un = static_cast<size_t>(n);
    const size_t el = static_cast<size_t>(expLimbs);
    const Form52 f = form52(n);
    // Numbers of the 64-bit form, or of the 52-bit one.
    const size_t words = f.limbs != 0 ? f.words : un;
    Scratch scratch(words * (entries + 3) + un + 3 * un + 1 + el + 1);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* table = s;  // g^0 .. g^(2^w - 1), Montgomery form
    uint64_t* acc = table + entries * words;
    uint64_t* picked = acc + words;
    uint64_t* one = picked + words;  // the constant 1, then the 52-bit modulus
    uint64_t* gR = one + words;      // 64-bit scratch of the conversions
    uint64_t* t = gR + un;           // 3 n + 1 words
    uint64_t* e = t + 3 * un + 1;    // the exponent and a zero word above it
    std::memcpy(e, exp, el * sizeof(uint64_t));
    e[el] = 0;
    Context c{kernels(), m, negativeInverse(m[0]), n, t + un};
    one[0] = 1;
    if (f.limbs == 0) {
        c.mul(table, rr, one);        // R mod m
        c.mul(table + un, base, rr);  // g R mod m
        fixedWindowPower(c, e, expLimbs, un, table, acc, picked);
        c.red(out, acc);
        return true;
    }
    toMontgomery52(c, one, rr, f.limbs, table, words, gR, t);
    toMontgomery52(c, base, rr, f.limbs, table + words, words, gR, t);
    const Context52 c52 = context52(m, n, f, one);
    fixedWindowPower(c52, e, expLimbs, words, table, acc, picked);
    leaveMontgomery52(c52, acc, picked, m, n, gR, out);
    return true;
}

bool Montgomery64::powerConstantTimePair(const uint64_t* const base[2],
                                         const uint64_t* const exp[2], int expLimbs,
                                         const uint64_t* const m[2], const uint64_t* const rr[2],
                                         int n, uint64_t* const out[2]) {
    // The interleaved 52-bit form needs 4 m <= 2^1040: moduli of at most 16 limbs.
    const Form52 f = form52(n);
    if (n != 16 || f.limbs == 0) {
        return powerConstantTime(base[0], exp[0], expLimbs, m[0], rr[0], n, out[0]) &&
               powerConstantTime(base[1], exp[1], expLimbs, m[1], rr[1], n, out[1]);
    }
    constexpr size_t un = 16;
    const size_t w52 = f.words;
    // Per half: g R, R and the modulus in 52-bit form and the result; then the constant 1, a
    // number of 64-bit scratch and the kernel scratch.
    Scratch scratch(2 * 4 * w52 + un + un + 3 * un + 1);
    uint64_t* s = scratch.get();
    if (s == nullptr) {
        return false;
    }
    uint64_t* unit = s + 2 * 4 * w52;
    uint64_t* tmp = unit + un;
    uint64_t* t = tmp + un;
    unit[0] = 1;
    const uint64_t* g52[2];
    const uint64_t* one52[2];
    const uint64_t* m52[2];
    uint64_t* out52[2];
    uint64_t k52[2];
    for (int h = 0; h < 2; ++h) {
        uint64_t* forms = s + static_cast<size_t>(h) * 4 * w52;
        Context c{kernels(), m[h], negativeInverse(m[h][0]), n, t + un};
        toMontgomery52(c, base[h], rr[h], f.limbs, forms, w52, tmp, t);
        toMontgomery52(c, unit, rr[h], f.limbs, forms + w52, w52, tmp, t);
        g52[h] = forms;
        one52[h] = forms + w52;
        m52[h] = forms + 2 * w52;
        out52[h] = forms + 3 * w52;
        k52[h] = context52(m[h], n, f, forms + 2 * w52).k;
    }
    if (!powerPairIfma(g52, one52, m52, k52, exp, expLimbs, out52)) {
        return false;
    }
    for (int h = 0; h < 2; ++h) {
        fromForm52Reduced(out52[h], f.limbs, m[h], n, tmp, out[h]);
    }
    return true;
}

}  // namespace zavora
