#pragma once
// Modular exponentiation for an odd modulus in Montgomery form on 64-bit limbs: the engine
// under mp_int::powerModulo (odd moduli of no special form) and
// mp_int::powerModuloConstantTime. Numbers are little-endian arrays of n 64-bit limbs;
// R = 2^(64 n). The multiplication and squaring kernels are chosen once per process from
// os::cpuFeatures() (a BMI2/ADX build of the same code, or the portable one).

#include <cstddef>
#include <cstdint>

namespace zavora {

class mp_int;

class Montgomery64 {
public:
    // y = g^x mod p for an odd p and x >= 0 (any g: it is reduced mod p first; 0 for p = 1), with
    // powerVariableTime or powerConstantTime below. The operands are converted to limbs once and
    // the result back; in the constant-time variant the exponent is padded to at least the
    // modulus' limbs, so that only its digit count shows. Returns mp_int::Ok or
    // mp_int::MemoryError; the caller checks the arguments.
    static int powerModulo(const mp_int& g, const mp_int& x, const mp_int& p, mp_int& y,
                           bool constantTime);

    // The set-up of an exponentiation modulo a secret m (n limbs, odd, above 1, of `bits`
    // bits): rr = R^2 mod m and base = g mod m for g of gLimbs limbs. No division: R^2 comes
    // from 2^(bits - 1) by doublings under masks and six Montgomery squarings, g mod m by
    // Horner's rule over n-limb pieces with Montgomery products; the branches and memory
    // addresses depend on n, bits and gLimbs only. False when memory runs out.
    static bool setUpConstantTime(const uint64_t* g, int gLimbs, const uint64_t* m, int bits, int n,
                                  uint64_t* base, uint64_t* rr);

    // r = g mod m for g >= 0 and an odd m above 1 that may be secret (an RSA prime), by
    // setUpConstantTime: the time depends on the digit counts of g and m only. r = a b mod m
    // the same way for a, b >= 0. mp_int::Ok, mp_int::MemoryError, or mp_int::ValueError for
    // a negative operand or an even modulus or one below 3.
    static int reduceConstantTime(const mp_int& g, const mp_int& m, mp_int& r);
    static int multiplyModuloConstantTime(const mp_int& a, const mp_int& b, const mp_int& m,
                                          mp_int& r);

    // -1 / m0 mod 2^64 for an odd m0.
    static uint64_t negativeInverse(uint64_t m0);

    // The magnitude of a in n limbs (a below 2^(64 n)), and back: a = the n limbs (sign 0;
    // mp_int::Ok or mp_int::MemoryError).
    static void loadLimbs(const mp_int& a, uint64_t* out, int n);
    static int storeLimbs(const uint64_t* in, int n, mp_int& a);

    // Limbs of a secret exponent x: from its digit count only, never the top digit's value (the
    // constant-time exponentiation shows no more), at least `atLeast` and 1.
    static int exponentLimbs(const mp_int& x, int atLeast);

    // out = base^exp mod m (n limbs each; base below m, m odd and above 1), exp of expLimbs
    // limbs, rr = R^2 mod m. Sliding window over the exponent's bits: the time depends on the
    // exponent. out may be the same array as base. False when memory runs out.
    static bool powerVariableTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                  const uint64_t* m, const uint64_t* rr, int n, uint64_t* out);

    // The same for a secret exponent: a fixed window over all 64 expLimbs bits, table entries
    // read by a scan of the whole table under masks, and no branch or memory index that
    // depends on the exponent's or the base's value (only on n and expLimbs).
    static bool powerConstantTime(const uint64_t* base, const uint64_t* exp, int expLimbs,
                                  const uint64_t* m, const uint64_t* rr, int n, uint64_t* out);

    // Two constant-time exponentiations at once: out[h] = base[h]^exp[h] mod m[h] for h = 0, 1,
    // each as powerConstantTime above, both moduli of n limbs and both exponents of expLimbs
    // limbs (the two halves of an RSA private key). On a processor with AVX-512 IFMA and moduli
    // of at most 16 limbs the two run interleaved in 52-bit form; otherwise one after the other.
    // False when memory runs out.
    static bool powerConstantTimePair(const uint64_t* const base[2], const uint64_t* const exp[2],
                                      int expLimbs, const uint64_t* const m[2],
                                      const uint64_t* const rr[2], int n, uint64_t* const out[2]);

    // mp_int form of the pair: y1 = g^x1 mod p1 and y2 = g^x2 mod p2, with the set-up of
    // powerModulo's constant-time variant for each (g is reduced modulo each p without a
    // division). Moduli of the same limb count run together, the exponents padded to the
    // larger one's limbs; others (or a modulus of 1) one after the other by powerModulo.
    // Returns mp_int::Ok or mp_int::MemoryError; the caller checks the arguments.
    static int powerModuloPair(const mp_int& g, const mp_int& x1, const mp_int& p1, mp_int& y1,
                               const mp_int& x2, const mp_int& p2, mp_int& y2);

    // The 64-bit multiplication kernels by name, for the tests that run each one this
    // processor can run: the portable one and the MULX/ADCX/ADOX one (written out for 16, 32
    // and 64 limbs, rows of four words for other sizes).
    enum class Kernel { Portable, Adx };
    // Whether this processor runs kernel k (Adx: BMI2 and ADX, as os::cpuFeatures reports).
    static bool kernelAvailable(Kernel k);
    // r = a b / R mod m and r = a^2 / R mod m with kernel k, for a, b below m, m odd of n limbs,
    // k0 = -1 / m mod 2^64 and t of 2 n + 1 words of scratch; r may be a or b. As the
    // exponentiations call them: no branch and no memory address that depends on the values.
    static void multiplyWith(Kernel k, uint64_t* r, const uint64_t* a, const uint64_t* b,
                             const uint64_t* m, uint64_t k0, int n, uint64_t* t);
    static void squareWith(Kernel k, uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t k0,
                           int n, uint64_t* t);

    // The kernels that numbers of n limbs take on this processor, for benchmark labels:
    // "avx512ifma" (the 52-bit form), "bmi2-adx" (the written-out MULX/ADCX/ADOX kernels of 16,
    // 32 and 64 limbs), "bmi2-adx-rows" (the same instructions for other sizes) or "portable".
    // The exponentiations of other limb counts than 16, 32 and 64 never take the 52-bit form.
    static const char* kernelName(int n);

    // Window size of the constant-time variant, in bits.
    static constexpr int FixedWindow = 5;

    // The FixedWindow bits of e from bit pos up, e having a zero word above its limbs: the
    // windows of the constant-time loops, whose positions depend on the exponent's length only.
    static uint64_t fixedWindowAt(const uint64_t* e, int pos) {
        const int limb = pos / 64;
        const int shift = pos % 64;
        uint64_t v = e[limb] >> shift;
        if (shift > 64 - FixedWindow) {
            v |= e[limb + 1] << (64 - shift);
        }
        return v & ((uint64_t{1} << FixedWindow) - 1);
    }

    // The 52-bit form of the IFMA kernels: 20 limbs (R = 2^1040) in 24 words.
    static constexpr int IfmaLimbs = 20;
    static constexpr int IfmaWords = 24;

    // r = a b / 2^(52 limbs), below 2m, for a, b below 2m in the 52-bit form (limbs = IfmaLimbs,
    // 2 IfmaLimbs or 4 IfmaLimbs, in IfmaWords, 2 IfmaLimbs or 4 IfmaLimbs words), m odd with
    // 4m <= 2^(52 limbs) and k = -1 / m mod 2^52; r may be a or b. Only on a processor with
    // AVX-512 IFMA.
    static void ifmaMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                             uint64_t k, int limbs);

private:
    // The IFMA core of powerConstantTimePair for moduli below 2^1038, in 52-bit form (IfmaWords
    // words each, 64-byte alignment not required): g[h] = g R mod m[h] and one[h] = R mod m[h]
    // (both below m[h]), k[h] = -1 / m[h] mod 2^52, out[h] = g^exp mod m[h], at most m[h] (not
    // reduced once more). False when memory runs out or the processor lacks IFMA.
    static bool powerPairIfma(const uint64_t* const g[2], const uint64_t* const one[2],
                              const uint64_t* const m[2], const uint64_t k[2],
                              const uint64_t* const exp[2], int expLimbs, uint64_t* const out[2]);
};

// An odd modulus above 1 prepared once for many Montgomery operations (the moduli of an RSA
// private key): its n limbs, -1/m mod 2^64 and R^2 mod m (R = 2^(64 n)), R^2 made as
// setUpConstantTime makes it, without a division, so that a secret modulus may be prepared.
// The numbers are wiped when it is reset or destroyed. Read-only once set, so threads may share
// it; each operation takes scratch of the caller's (scratchWords() words). The operations'
// branches and memory addresses depend on the limb counts only.
class MontgomeryModulus {
public:
    MontgomeryModulus() = default;
    ~MontgomeryModulus();
    MontgomeryModulus(const MontgomeryModulus&) = delete;
    MontgomeryModulus& operator=(const MontgomeryModulus&) = delete;

    // Prepares m. False, nothing kept, when memory runs out or m is negative, even or below 3.
    bool set(const mp_int& m);
    // The same for a public m (an RSA modulus): R^2 by long division, whose time depends on m,
    // and far quicker than set's doublings.
    bool setPublic(const mp_int& m);
    // Wipes and forgets the modulus.
    void reset();

    int limbs() const { return n_; }
    const uint64_t* modulus() const { return words_; }
    // R^2 mod m.
    const uint64_t* rr() const { return words_ + n_; }
    // Words of scratch of each operation.
    size_t scratchWords() const { return 5 * static_cast<size_t>(n_) + 1; }

    // r = a b / R mod m for a b < R m (a below R and b below m, or the other way round); r may
    // be a or b. With b = R^2 mod m this is a R mod m, with b = 1 a / R mod m.
    void multiply(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* scratch) const;
    // r = a mod m for a of aLimbs limbs (at least 1): Horner's rule over n-limb pieces with
    // Montgomery products, no division.
    void reduce(uint64_t* r, const uint64_t* a, int aLimbs, uint64_t* scratch) const;
    // r = a - b mod m for a, b below m (m added under a mask); r may be a or b.
    void subtract(uint64_t* r, const uint64_t* a, const uint64_t* b) const;

private:
    bool prepare(const mp_int& m, bool secret);

    int n_ = 0;
    uint64_t inv_ = 0;
    uint64_t* words_ = nullptr;  // m, then R^2 mod m
};

}  // namespace zavora
