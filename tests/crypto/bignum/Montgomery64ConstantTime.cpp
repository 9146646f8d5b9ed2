// Constant-time check of the exponentiation for secret exponents, run under valgrind's
// memcheck (see tests/crypto/CMakeLists.txt).
//
// The exponent and the base are marked undefined: memcheck then reports every conditional jump
// and every memory address that depends on them. Montgomery64::powerConstantTime runs on
// moduli of several sizes (limb counts on both sides of the four-word steps of the kernels);
// only its result is marked defined again before it is compared with the variable-time
// routine's result on the same, defined, operands. Memcheck must report nothing. With
// --control the variable-time routine also runs on the undefined exponent, and memcheck must
// report its sliding window: that run shows the check can see a leak.
//
// The set-up for a secret modulus (Montgomery64::setUpConstantTime: R^2 mod m and g mod m) is
// checked the same way, with the modulus and g marked undefined (only the modulus' bit length
// stays defined), on moduli whose top limb is full and on moduli a few bits shorter, and g of
// one to three times the modulus' limbs; its results are compared with mp_int's division.
//
// The pair (Montgomery64::powerConstantTimePair, the two halves of an RSA private key) is
// checked the same way, both exponents and both bases undefined, against two variable-time
// runs on the defined operands.
//
// A prepared secret modulus (MontgomeryModulus, the moduli of an RSA private key kept with the
// key): set from an mp_int whose digits are undefined but its lowest and highest (the parity
// and bit length, which set reads), then its limbs and R^2 marked undefined too; its
// reduction of a number of several limb counts, its products (into Montgomery form and out)
// and its difference run on undefined operands and are compared with mp_int's division.
//
// Valgrind's virtual processor reports neither ADX nor AVX-512 (valgrind 3.19 hides them from
// CPUID), so under memcheck the exponentiations above take the portable kernel. It does run
// MULX, ADCX and ADOX, though: the MULX/ADCX/ADOX kernels are checked by name on their own
// (Montgomery64::multiplyWith and squareWith, the entries the exponentiations go through), with
// both operands and the modulus undefined, on the written-out sizes (16, 32 and 64 limbs) and
// on sizes of the four-word rows, against the portable kernel on the defined values; outside
// valgrind only where the processor has BMI2 and ADX. The exponentiation loops around them are
// the same code whichever kernel runs. The IFMA pair is a fixed sequence of whole-register
// operations whose table reads are masked blends over every entry.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/mp_int.h"
#include "support/ConstantTimeCheck.h"

using zavora::Montgomery64;
using zavora::mp_int;

namespace {

zvtest::CheckCount checks;

// The mp_int of little-endian limbs.
bool fromLimbs(const std::vector<uint64_t>& limbs, mp_int& out) {
    out.setZero();
    for (size_t i = limbs.size(); i-- > 0;) {
        for (int half = 1; half >= 0; --half) {
            uint32_t word = static_cast<uint32_t>(limbs[i] >> (32 * half));
            mp_int w;
            if (out.shiftLeftBits(32, out) != 0 || w.setUint32(word) != 0 ||
                out.addSigned(w, out) != 0) {
                return false;
            }
        }
    }
    return true;
}

// a in n limbs (a below 2^(64 n)).
std::vector<uint64_t> toLimbs(const mp_int& a, int n) {
    std::vector<uint64_t> out(static_cast<size_t>(n), 0);
    for (int i = 0; i < a.used; ++i) {
        int bit = mp_int::DigitBits * i;
        uint64_t d = a.digits[i];
        out[static_cast<size_t>(bit / 64)] |= d << (bit % 64);
        if (bit % 64 > 64 - mp_int::DigitBits && bit / 64 + 1 < n) {
            out[static_cast<size_t>(bit / 64 + 1)] |= d >> (64 - bit % 64);
        }
    }
    return out;
}

// R^2 mod m through mp_int (public values only).
std::vector<uint64_t> montgomerySquare(const std::vector<uint64_t>& m) {
    int n = static_cast<int>(m.size());
    mp_int mm;
    mp_int rr;
    if (!fromLimbs(m, mm) || rr.setPowerOfTwo(128 * n) != 0 || rr.modulo(mm, rr) != 0) {
        return {};
    }
    return toLimbs(rr, n);
}

// The set-up for a secret modulus of n limbs, `shortBy` bits below 64 n, and g of gLimbs
// limbs.
void checkSetUp(int n, int shortBy, int gLimbs, bool control, uint64_t& seed) {
    size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m(un), g(static_cast<size_t>(gLimbs)), base(un), rr(un);
    for (size_t i = 0; i < un; ++i) {
        m[i] = zvtest::xorshift64(seed);
    }
    for (uint64_t& w : g) {
        w = zvtest::xorshift64(seed);
    }
    m[un - 1] = (m[un - 1] | (1ull << 63)) >> shortBy;
    m[0] |= 1;  // after the shift, which moves a one-limb modulus' low bit out
    const int bits = 64 * n - shortBy;
    std::vector<uint64_t> wantRr = montgomerySquare(m);
    mp_int mm;
    mp_int gg;
    mp_int r;
    checks.expect(fromLimbs(m, mm) && fromLimbs(g, gg) && gg.modulo(mm, r) == 0,
                  "g mod m (%d limbs)", n);
    std::vector<uint64_t> wantBase = toLimbs(r, n);

    VALGRIND_MAKE_MEM_UNDEFINED(m.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(g.data(), g.size() * sizeof(uint64_t));
    bool ok = Montgomery64::setUpConstantTime(g.data(), gLimbs, m.data(), bits, n, base.data(),
                                              rr.data());
    if (control) {
        // What the set-up used to do: a division by the secret modulus.
        mp_int secret;
        mp_int leaky;
        ok = fromLimbs(m, secret) && gg.modulo(secret, leaky) == 0 && ok;
    }
    VALGRIND_MAKE_MEM_DEFINED(base.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(rr.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    checks.expect(ok, "constant-time set-up (%d limbs)", n);
    checks.expect(rr == wantRr, "set-up: R^2 mod m (%d limbs)", n);
    checks.expect(base == wantBase, "set-up: g mod m (%d limbs)", n);
}

void checkSize(int n, bool control, uint64_t& seed) {
    size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m(un), base(un), exp(un), rr, ref(un), out(un);
    for (size_t i = 0; i < un; ++i) {
        m[i] = zvtest::xorshift64(seed);
        base[i] = zvtest::xorshift64(seed);
        exp[i] = zvtest::xorshift64(seed);
    }
    m[0] |= 1;
    m[un - 1] |= 1ull << 63;
    base[un - 1] >>= 1;  // below m
    rr = montgomerySquare(m);
    checks.expect(rr.size() == un, "R^2 mod m (%d limbs)", n);
    if (rr.size() != un) {
        return;
    }
    checks.expect(Montgomery64::powerVariableTime(base.data(), exp.data(), n, m.data(), rr.data(),
                                                  n, ref.data()),
                  "variable-time reference (%d limbs)", n);

    VALGRIND_MAKE_MEM_UNDEFINED(exp.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(base.data(), un * sizeof(uint64_t));
    bool ok = Montgomery64::powerConstantTime(base.data(), exp.data(), n, m.data(), rr.data(), n,
                                              out.data());
    if (control) {
        std::vector<uint64_t> leaky(un);
        ok = Montgomery64::powerVariableTime(base.data(), exp.data(), n, m.data(), rr.data(), n,
                                             leaky.data()) &&
             ok;
    }
    // Declassify the result (not the exponent) before looking at it.
    VALGRIND_MAKE_MEM_DEFINED(out.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    checks.expect(ok, "constant-time run (%d limbs)", n);
    checks.expect(out == ref, "constant-time result equals the variable-time one (%d limbs)", n);
}

// The pair on two moduli of n limbs.
void checkPair(int n, bool control, uint64_t& seed) {
    size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m[2], base[2], exp[2], rr[2], ref[2], out[2];
    for (int h = 0; h < 2; ++h) {
        m[h].resize(un);
        base[h].resize(un);
        exp[h].resize(un);
        ref[h].resize(un);
        out[h].resize(un);
        for (size_t i = 0; i < un; ++i) {
            m[h][i] = zvtest::xorshift64(seed);
            base[h][i] = zvtest::xorshift64(seed);
            exp[h][i] = zvtest::xorshift64(seed);
        }
        m[h][0] |= 1;
        m[h][un - 1] |= 1ull << 63;
        base[h][un - 1] >>= 1;
        rr[h] = montgomerySquare(m[h]);
        checks.expect(rr[h].size() == un, "R^2 mod m (%d limbs)", n);
        if (rr[h].size() != un) {
            return;
        }
        checks.expect(Montgomery64::powerVariableTime(base[h].data(), exp[h].data(), n, m[h].data(),
                                                      rr[h].data(), n, ref[h].data()),
                      "variable-time reference (%d limbs)", n);
        VALGRIND_MAKE_MEM_UNDEFINED(exp[h].data(), un * sizeof(uint64_t));
        VALGRIND_MAKE_MEM_UNDEFINED(base[h].data(), un * sizeof(uint64_t));
    }
    const uint64_t* const b[2] = {base[0].data(), base[1].data()};
    const uint64_t* const e[2] = {exp[0].data(), exp[1].data()};
    const uint64_t* const mm[2] = {m[0].data(), m[1].data()};
    const uint64_t* const r[2] = {rr[0].data(), rr[1].data()};
    uint64_t* const o[2] = {out[0].data(), out[1].data()};
    bool ok = Montgomery64::powerConstantTimePair(b, e, n, mm, r, n, o);
    if (control) {
        std::vector<uint64_t> leaky(un);
        ok = Montgomery64::powerVariableTime(b[1], e[1], n, mm[1], r[1], n, leaky.data()) && ok;
    }
    for (int h = 0; h < 2; ++h) {
        VALGRIND_MAKE_MEM_DEFINED(out[h].data(), un * sizeof(uint64_t));
    }
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    checks.expect(ok, "constant-time pair (%d limbs)", n);
    checks.expect(out[0] == ref[0] && out[1] == ref[1],
                  "pair results equal the variable-time ones (%d limbs)", n);
}

// The prepared modulus of n limbs (top limb full), a number of aLimbs limbs to reduce and
// two numbers below m to subtract.
void checkPreparedModulus(int n, int aLimbs, bool control, uint64_t& seed) {
    const size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m(un), a(static_cast<size_t>(aLimbs)), b(un), c(un);
    for (size_t i = 0; i < un; ++i) {
        m[i] = zvtest::xorshift64(seed);
        b[i] = zvtest::xorshift64(seed);
        c[i] = zvtest::xorshift64(seed);
    }
    for (uint64_t& w : a) {
        w = zvtest::xorshift64(seed);
    }
    m[0] |= 1;
    m[un - 1] |= 1ull << 63;
    b[un - 1] >>= 1;  // below m
    c[un - 1] >>= 1;
    mp_int mm, aa, bb, cc, wantA, wantD;
    checks.expect(fromLimbs(m, mm) && fromLimbs(a, aa) && fromLimbs(b, bb) && fromLimbs(c, cc) &&
                      aa.modulo(mm, wantA) == 0 && bb.subtractSigned(cc, wantD) == 0 &&
                      wantD.modulo(mm, wantD) == 0,
                  "references (%d limbs)", n);
    if (wantD.sign != 0) {
        checks.expect(wantD.addSigned(mm, wantD) == 0, "difference reference (%d limbs)", n);
    }

    // The digits between the lowest and the highest undefined while the modulus is prepared.
    if (mm.used > 2) {
        VALGRIND_MAKE_MEM_UNDEFINED(mm.digits + 1, static_cast<size_t>(mm.used - 2) * 4);
    }
    zavora::MontgomeryModulus mod;
    bool ok = mod.set(mm);
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    checks.expect(ok && mod.limbs() == n, "prepared (%d limbs)", n);
    if (!ok) {
        return;
    }
    VALGRIND_MAKE_MEM_UNDEFINED(mod.modulus(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(mod.rr(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), a.size() * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(c.data(), un * sizeof(uint64_t));
    std::vector<uint64_t> scratch(mod.scratchWords()), reduced(un), form(un), back(un), diff(un);
    std::vector<uint64_t> one(un, 0);
    one[0] = 1;
    mod.reduce(reduced.data(), a.data(), aLimbs, scratch.data());
    mod.multiply(form.data(), b.data(), mod.rr(), scratch.data());       // b R
    mod.multiply(back.data(), form.data(), one.data(), scratch.data());  // b again
    mod.subtract(diff.data(), b.data(), c.data());
    if (control) {
        // A division by the secret modulus.
        mp_int secret;
        mp_int leaky;
        ok = fromLimbs(m, secret) && aa.modulo(secret, leaky) == 0;
    }
    VALGRIND_MAKE_MEM_DEFINED(reduced.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(back.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(diff.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(b.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    checks.expect(ok, "prepared modulus run (%d limbs)", n);
    checks.expect(reduced == toLimbs(wantA, n), "prepared: a mod m (%d limbs)", n);
    checks.expect(back == b, "prepared: into Montgomery form and out (%d limbs)", n);
    checks.expect(diff == toLimbs(wantD, n), "prepared: b - c mod m (%d limbs)", n);
}

// The MULX/ADCX/ADOX kernels of n limbs on an undefined modulus and undefined operands.
void checkAdxKernels(int n, bool control, uint64_t& seed) {
    using Kernel = Montgomery64::Kernel;
    if (!RUNNING_ON_VALGRIND && !Montgomery64::kernelAvailable(Kernel::Adx)) {
        return;
    }
    const size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m(un), a(un), b(un), t(2 * un + 1), wantMul(un), wantSqr(un), mul(un),
        sqr(un);
    for (size_t i = 0; i < un; ++i) {
        m[i] = zvtest::xorshift64(seed);
        a[i] = zvtest::xorshift64(seed);
        b[i] = zvtest::xorshift64(seed);
    }
    m[0] |= 1;
    m[un - 1] |= 1ull << 63;
    a[un - 1] >>= 1;  // below m
    b[un - 1] >>= 1;
    uint64_t k0 = Montgomery64::negativeInverse(m[0]);
    Montgomery64::multiplyWith(Kernel::Portable, wantMul.data(), a.data(), b.data(), m.data(), k0,
                               n, t.data());
    Montgomery64::squareWith(Kernel::Portable, wantSqr.data(), a.data(), m.data(), k0, n, t.data());

    VALGRIND_MAKE_MEM_UNDEFINED(m.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(a.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(b.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(&k0, sizeof k0);
    Montgomery64::multiplyWith(Kernel::Adx, mul.data(), a.data(), b.data(), m.data(), k0, n,
                               t.data());
    Montgomery64::squareWith(Kernel::Adx, sqr.data(), a.data(), m.data(), k0, n, t.data());
    if (control) {
        // A table read at a secret index, which memcheck must report.
        volatile uint64_t table[2] = {0, 0};
        (void)table[a[0] & 1];
    }
    VALGRIND_MAKE_MEM_DEFINED(mul.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(sqr.data(), un * sizeof(uint64_t));
    checks.expect(mul == wantMul, "MULX/ADCX/ADOX product equals the portable one (%d limbs)", n);
    checks.expect(sqr == wantSqr, "MULX/ADCX/ADOX square equals the portable one (%d limbs)", n);
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int n : {1, 2, 3, 5, 8, 16, 32}) {
        checkSize(n, control, seed);
    }
    for (int n : {16, 5}) {
        checkPair(n, control, seed);
    }
    for (int n : {16, 32, 64, 5, 13}) {
        checkAdxKernels(n, control, seed);
    }
    struct SetUp {
        int n;
        int shortBy;
        int gLimbs;
    };
    for (const SetUp& c :
         {SetUp{1, 0, 1}, SetUp{1, 5, 2}, SetUp{2, 0, 4}, SetUp{3, 1, 7}, SetUp{8, 0, 16},
          SetUp{8, 63, 16}, SetUp{16, 3, 32}, SetUp{16, 0, 17}, SetUp{32, 7, 64}}) {
        checkSetUp(c.n, c.shortBy, c.gLimbs, control, seed);
    }
    for (const SetUp& c : {SetUp{16, 0, 32}, SetUp{16, 0, 16}, SetUp{5, 0, 9}, SetUp{32, 0, 32}}) {
        checkPreparedModulus(c.n, c.gLimbs, control, seed);
    }
    return checks.finish();
}
