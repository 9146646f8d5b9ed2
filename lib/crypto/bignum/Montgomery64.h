#pragma once
// Modular exponentiation for an odd modulus in Montgomery form on 64-bit limbs: the engine
// under mp_int::powerModulo (odd moduli of no special form) and
// mp_int::powerModuloConstantTime. Numbers are little-endian arrays of n 64-bit limbs;
// R = 2^(64 n). The multiplication and squaring kernels are chosen once per process from
// os::cpuFeatures() (a BMI2/ADX build of the same code, or the portable one).

#include <cstdint>

namespace zavora {

class mp_int;

class Montgomery64 {
public:
    // y = g^x mod p for an odd p above 1 and x >= 0 (any g: it is reduced mod p first), with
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

    // Window size of the constant-time variant, in bits.
    static constexpr int FixedWindow = 5;
};

}  // namespace zavora
