// Differential tests of mp_int against python's integers: seeded random operands, sizes on both
// sides of every algorithm threshold, every reduction path and every window-size boundary.

#include "crypto/bignum/mp_int.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/MpIntTestUtil.h"
#include "support/Hex.h"

using zavora::DataBuffer;
using zavora::mp_int;
using zavora::StringBuffer;
using zvtest::expectSame;
using zvtest::hexOf;
using zvtest::NumberSource;
using zvtest::pythonEval;
using zvtest::setHex;

namespace {

using Cases = std::vector<std::vector<std::string>>;

// Runs `op` on every case (operands loaded from hex) and returns its text results.
std::vector<std::string> runOurs(const Cases& cases,
                                 const std::function<std::string(std::vector<mp_int>&)>& op) {
    // Results come back in case order, one text per case, because expectSame pairs them by
    // position with the lines python returns for the same list.
    std::vector<std::string> out;
    out.reserve(cases.size());
    for (const auto& c : cases) {
        // Each case gets freshly loaded operands and `op` takes them by non-const reference, so a
        // test may reduce an operand in place without disturbing the next case.
        std::vector<mp_int> v(c.size());
        for (size_t i = 0; i < c.size(); ++i) {
            setHex(v[i], c[i]);
        }
        out.push_back(op(v));
    }
    return out;
}

// The result is bound by reference while the code is passed by value, so a caller can write the
// call and its output object in one expression: the call finishes before the body reads `r`. On
// failure `r` is not looked at and the text is "E", the same text the python expressions give for
// an error.
std::string codeOr(int res, const mp_int& r) { return res == 0 ? hexOf(r) : "E"; }

// Operands travel as hexadecimal text, counts and shifts included, so 200 is sent as "c8". Callers
// pass non-negative values; eight hex digits and the terminator fit the buffer easily.
std::string hexInt(int v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return buf;
}

// Digit-count pairs for products: random small ones plus both sides of every threshold.
std::vector<std::pair<int, int>> productSizes(NumberSource& rnd) {
    std::vector<std::pair<int, int>> sizes;
    // Sizes from 0 to 39 digits, so empty operands occur on either side, including as a divisor.
    for (int i = 0; i < 3000; ++i) {
        sizes.emplace_back(static_cast<int>(rnd.next() % 40), static_cast<int>(rnd.next() % 40));
    }
    const std::pair<int, int> edges[] = {
        {79, 79},   {80, 80},   {79, 300}, {80, 300}, {120, 81},  {349, 349}, {350, 350},
        {349, 500}, {350, 420}, {79, 431}, {79, 432}, {60, 451},  {60, 452},  {350, 1100},
        {80, 900},  {1, 600},   {0, 400},  {255, 1},  {256, 256},
    };
    // Each edge pair goes in both orders, since the shorter operand may be the receiver or the
    // argument. Pairs of equal size simply appear twice, and the caller draws new random operands
    // for each.
    for (const auto& e : edges) {
        sizes.push_back(e);
        sizes.emplace_back(e.second, e.first);
    }
    return sizes;
}

}  // namespace

// One line per case holds sum, difference, product, quotient, remainder and modulo, in the order
// the python expression joins them. A fixed seed makes a failing case come up again on the next
// run.
TEST(MpIntPython, AddSubtractMultiplyDivide) {
    NumberSource rnd(101);
    Cases cases;
    for (const auto& s : productSizes(rnd)) {
        cases.push_back({rnd.hexDigits(s.first, true), rnd.hexDigits(s.second, true)});
    }
    // Dividend digits equal to the divisor's top digit: the 0x0FFFFFFF estimate path.
    cases.push_back({std::string(140, 'f'), std::string(70, 'f')});
    // Seven hex characters make one 28-bit digit, so the dividend has 21 digits: twenty of all
    // ones and a zero one at the bottom.
    cases.push_back({std::string(140, 'f') + "0000000", std::string(70, 'f') + "1"});
    // A negative dividend that divides exactly: 98 f's are 49 f's times 16^49 + 1, and the
    // trailing zeros only scale the quotient. Remainder and modulo must both be plain zero,
    // whatever the signs.
    cases.push_back({"-" + std::string(98, 'f') + std::string(42, '0'), std::string(49, 'f')});
    cases.push_back({"7ffffff" + std::string(70, '0'), "7ffffff" + std::string(35, '0') + "1"});
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        // `alias` is a copy, so the in-place product below leaves v[0] intact for the division and
        // modulo that follow.
        mp_int sum, diff, prod, q, r, mod, alias(v[0]);
        std::string s = codeOr(v[0].addSigned(v[1], sum), sum) + " " +
                        codeOr(v[0].subtractSigned(v[1], diff), diff) + " " +
                        codeOr(v[0].multiply(v[1], prod), prod);
        // In place: the destination is the first operand.
        int res = alias.multiply(v[1], alias);
        // Nothing is added when the in-place product agrees. On a difference the extra words make
        // the line unequal to python's, which is how the check reports itself without an assertion
        // inside the lambda.
        s += res == 0 && hexOf(alias) == hexOf(prod) ? "" : " alias-mismatch";
        // A zero divisor has to fail here and in modulo; each failure adds one "E", which gives
        // the 'E E' of the python expression.
        res = v[0].divide(v[1], &q, &r);
        s += " " + (res == 0 ? hexOf(q) + " " + hexOf(r) : std::string("E"));
        // Modulo differs from the remainder above when the signs differ: for -7 and 2 the quotient
        // is -3 and the remainder -1, but modulo gives 1.
        s += " " + codeOr(v[0].modulo(v[1], mod), mod);
        return s;
    });
    // Truncating division, remainder with the dividend's sign; modulo with the modulus's sign.
    auto expected = pythonEval(
        cases,
        "X(a[0]+a[1]) + ' ' + X(a[0]-a[1]) + ' ' + X(a[0]*a[1]) + ' ' + "
        "(('E E') if a[1] == 0 else (X(tq(a[0], a[1])) + ' ' + X(a[0] - tq(a[0], a[1])*a[1]) + "
        "' ' + X(a[0] % a[1])))",
        "def tq(a, b):\n    q = abs(a) // abs(b)\n    return -q if (a < 0) != (b < 0) else q\n");
    expectSame(cases, ours, expected, "add/sub/mul/div/mod");
}

TEST(MpIntPython, SquaresAndDigitOperations) {
    NumberSource rnd(202);
    Cases cases;
    for (int i = 0; i < 2000; ++i) {
        // The second operand has at most 28 bits because the digit operations take a single digit.
        // Shift counts run from 0 to 199, so they cross several digits and can also exceed the
        // whole length of a short value.
        cases.push_back({rnd.hexDigits(static_cast<int>(rnd.next() % 50), true),
                         rnd.hexBits(1 + static_cast<int>(rnd.next() % 28)),
                         hexInt(static_cast<int>(rnd.next() % 200))});
    }
    // Longer operands on both sides of the squaring sizes. The shift 0x1c is 28, exactly one
    // digit, so whole digits move and no odd bits are left over.
    for (int n : {119, 120, 127, 128, 255, 256, 399, 400, 401, 700}) {
        cases.push_back({rnd.hexDigits(n, true), "1", "1c"});
    }
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int sq, plus, minus, times, dbl, half, shl, shr, rem, low, q3;
        uint32_t d = v[1].getUint32();
        int bits = static_cast<int>(v[2].getUint32());
        uint32_t r3 = 0;
        std::string s = codeOr(v[0].square(sq), sq) + " " + codeOr(v[0].addDigit(d, plus), plus) +
                        " " + codeOr(v[0].subtractDigit(d, minus), minus) + " " +
                        codeOr(v[0].multiplyDigit(d, times), times) + " " +
                        codeOr(v[0].doubleValue(dbl), dbl) + " " +
                        codeOr(v[0].halveValue(half), half) + " " +
                        codeOr(v[0].shiftLeftBits(bits, shl), shl) + " ";
        // The bits shifted out are returned as `rem` and must equal what modPowerOfTwo gives for
        // the same count, so the expected line holds that term twice. For -13 and a shift of 2 the
        // magnitude 13 splits into 3 and 1, giving -3, -1 and -1.
        int res = v[0].shiftRightBits(bits, shr, &rem);
        s += res == 0 ? hexOf(shr) + " " + hexOf(rem) : std::string("E");
        s += " " + codeOr(v[0].modPowerOfTwo(bits, low), low);
        // The quotient keeps the sign, but the remainder is that of the magnitude: -7 gives -2 and
        // 1.
        res = v[0].divideByThree(&q3, &r3);
        s += " " + (res == 0 ? hexOf(q3) + " " + std::to_string(r3) : std::string("E"));
        return s;
    });
    // Shifts and halving act on the magnitude and keep the sign.
    auto expected =
        pythonEval(cases,
                   "' '.join([X(a[0]*a[0]), X(a[0]+a[1]), X(a[0]-a[1]), X(a[0]*a[1]), X(2*a[0]), "
                   "X(sg(a[0])*(abs(a[0])>>1)), X(a[0]<<a[2]), X(sg(a[0])*(abs(a[0])>>a[2])), "
                   "X(sg(a[0])*(abs(a[0])&((1<<a[2])-1))), X(sg(a[0])*(abs(a[0])&((1<<a[2])-1))), "
                   "X(sg(a[0])*(abs(a[0])//3)), str(abs(a[0])%3)])",
                   "def sg(v):\n    return -1 if v < 0 else 1\n");
    expectSame(cases, ours, expected, "square/digit/shift");
}

// The multiplication and squaring routines are called by name rather than through the general
// multiply and square, so each one also meets sizes and shapes far from those it would normally be
// chosen for.
TEST(MpIntPython, SubRoutinesOnUnequalSizes) {
    NumberSource rnd(303);
    Cases cases;
    const std::pair<int, int> sizes[] = {{3, 3},     {10, 200},   {200, 10},   {80, 1000},
                                         {1000, 81}, {350, 1200}, {1201, 351}, {37, 38}};
    for (const auto& s : sizes) {
        for (int k = 0; k < 3; ++k) {
            cases.push_back({rnd.hexDigits(s.first, true), rnd.hexDigits(s.second, true)});
        }
    }
    // Each routine called directly gives the product of the magnitudes.
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int k, t, school, sq;
        // A product of a and b digits has at most a + b digits, so this count covers the full
        // product and the school result can be compared with the other two.
        int n = v[0].used + v[1].used + 1;
        return codeOr(v[0].multiplyKaratsuba(v[1], k), k) + " " +
               codeOr(v[0].multiplyToom3(v[1], t), t) + " " +
               codeOr(v[0].multiplySchoolLow(v[1], school, n), school) + " " +
               codeOr(v[1].squareKaratsuba(sq), sq) + " " + codeOr(v[1].squareToom3(sq), sq) + " " +
               codeOr(v[1].squareSchool(sq), sq);
    });
    // Three equal products, then three equal squares. With -3 and 5 that is 15 three times and 25
    // three times, as these routines work on magnitudes only.
    auto expected = pythonEval(cases, "' '.join([X(abs(a[0]*a[1]))]*3 + [X(a[1]*a[1])]*3)");
    expectSame(cases, ours, expected, "karatsuba/toom3/school");
}

// The first operand of each case is a tag that selects the routine: 0 for Barrett with modulus and
// value, 1 for a one-digit d, 2 for a d of several digits. Both sides build 2^p - d themselves
// from p and d.
TEST(MpIntPython, BarrettAndPow2MinusDReductions) {
    NumberSource rnd(404);
    Cases cases;
    // Barrett: any modulus of k digits, x below B^(2k).
    for (int i = 0; i < 600; ++i) {
        // The first 560 moduli have 1 to 30 digits; the last 40 have 120, 190, 260 or 330, which
        // brings large products into the Barrett steps as well.
        int k = i < 560 ? 1 + static_cast<int>(rnd.next() % 30) : 120 + (i % 4) * 70;
        cases.push_back({"0", rnd.hexDigits(k, false),
                         rnd.hexDigits(1 + static_cast<int>(rnd.next() % (2 * k)), false)});
    }
    // 2^p - d with one digit d and with a multi-digit d, x below m^2.
    for (int i = 0; i < 600; ++i) {
        // With p at least 29, 2^p exceeds a d of up to 28 bits, and the long d has at most half of
        // p's bits, so the modulus is positive in both forms.
        int p = 29 + static_cast<int>(rnd.next() % 600);
        bool large = (i & 1) != 0;
        std::string d = large ? rnd.hexBits(1 + static_cast<int>(rnd.next() % (p / 2)))
                              : rnd.hexBits(1 + static_cast<int>(rnd.next() % 28));
        cases.push_back({large ? "2" : "1", hexInt(p), d,
                         rnd.hexBits(1 + static_cast<int>(rnd.next() % (2 * p)))});
    }
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        int tag = static_cast<int>(v[0].getUint32());
        if (tag == 0) {
            mp_int mu;
            mp_int& m = v[1];
            mp_int& x = v[2];
            // mu is floor(B^(2k) / m) with B = 2^28 and k the digits of m, hence 56 bits per
            // digit: a 3-digit modulus starts from 2^168. The division writes the quotient over
            // its own dividend, and a null remainder pointer says that only the quotient is
            // wanted.
            if (mu.setPowerOfTwo(56 * m.used) != 0 || mu.divide(m, &mu, nullptr) != 0) {
                return std::string("E");
            }
            return codeOr(x.barrettReduce(m, mu), x);
        }
        int p = static_cast<int>(v[1].getUint32());
        mp_int m;
        // The modulus is 2^p - d: p = 32 and d = 5 give 4294967291. The reductions receive d again
        // as a separate argument, and the two must belong together or the result is for another
        // modulus.
        if (m.setPowerOfTwo(p) != 0 || m.subtractSigned(v[2], m) != 0) {
            return std::string("E");
        }
        mp_int& x = v[3];
        if (tag == 1) {
            return codeOr(x.reducePow2MinusDigit(m, v[2].getUint32()), x);
        }
        return codeOr(x.reducePow2MinusLarge(m, v[2]), x);
    });
    auto expected =
        pythonEval(cases, "X(a[2] % a[1]) if a[0] == 0 else X(a[3] % ((1 << a[1]) - a[2]))");
    expectSame(cases, ours, expected, "barrett/2^p-d");
}

// Each case checks the reduction three ways: against python's x R^-1 mod m, against the column
// routine, and by a round trip through Montgomery form.
TEST(MpIntPython, MontgomeryReduction) {
    NumberSource rnd(505);
    Cases cases;
    std::vector<int> sizes;
    for (int i = 0; i < 400; ++i) {
        sizes.push_back(1 + static_cast<int>(rnd.next() % 40));
    }
    for (int n : {254, 255, 256, 254, 255, 256}) {
        sizes.push_back(n);
    }
    for (int n : sizes) {
        std::string m = rnd.hexDigits(n, false);
        const char last = m.back();
        static const std::string hexd = "0123456789abcdef";
        // Setting the lowest bit of the last hex character makes the modulus odd: 'a' is 10 and
        // becomes 11, 'b'. Montgomery reduction needs this because R is a power of two and must
        // have an inverse modulo m.
        int v = static_cast<int>(hexd.find(last)) | 1;
        m.back() = hexd[static_cast<size_t>(v)];
        // x below m R: up to 2n digits.
        int xDigits = n == 1 ? 1 : 1 + static_cast<int>(rnd.next() % (2 * n - 1));
        // x has at most 2n - 1 digits. An n-digit m is at least B^(n-1) and R is B^n, so such an x
        // is below m R even when the top digit of m is small.
        cases.push_back({m, rnd.hexDigits(xDigits, false)});
    }
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int& m = v[0];
        uint32_t rho = 0;
        if (m.montgomerySetup(rho) != 0) {
            return std::string("E");
        }
        // The reduction overwrites its operand, and v[1] is needed twice more below, so it works
        // on a copy.
        mp_int x(v[1]);
        std::string s = codeOr(x.montgomeryReduce(m, rho), x);
        // The row-wise loop is reachable directly only for moduli that take columns otherwise.
        if (m.used < 256) {
            mp_int cols(v[1]);
            s +=
                cols.montgomeryReduceColumns(m, rho) == 0 && hexOf(cols) == hexOf(x) ? "" : " cols";
        }
        // Round trip: (x R mod m) reduced gives x mod m back.
        mp_int norm, xr, xm;
        // With one digit and m = 7, R = 2^28 is 2 modulo 7. For x = 10 the product x R is 6 modulo
        // 7, and the reduction multiplies by R^-1 = 4 to give 24 mod 7 = 3, which is 10 mod 7.
        if (norm.montgomeryNormalization(m) != 0 || v[1].multiplyModulo(norm, m, xr) != 0 ||
            xr.montgomeryReduce(m, rho) != 0 || v[1].modulo(m, xm) != 0) {
            return s + " E";
        }
        s += hexOf(xr) == hexOf(xm) ? "" : " roundtrip";
        return s;
    });
    // nd rounds the bit length up to 28-bit digits, so R matches mp_int's digit count: a 29-bit
    // modulus takes two digits and R is 2^56.
    auto expected = pythonEval(cases, "X(a[1] * pow(1 << (28 * nd(a[0])), -1, a[0]) % a[0])",
                               "def nd(m):\n    return (m.bit_length() + 27) // 28\n");
    expectSame(cases, ours, expected, "montgomery");
}

namespace {

// Exponentiation cases: every reduction path and window size, long exponents on RSA-sized
// moduli and negative exponents.
Cases powerModuloCases() {
    // The fixed seed gives both exponentiation tests that call this function the same list.
    NumberSource rnd(606);
    Cases cases;
    // Moduli by reduction path.
    std::vector<std::string> moduli = {
        "7",
        "b",
        "1fffffffffffffff",
        "3fffffffffffb",
        "7" + std::string(61, 'f') + "ed",
        "1" + std::string(130, 'f'),
        "fffffffffffffffe",  // large 2^p - d forms
        "7ffffff0123457",
        "1fffffff0000001",   // one-digit 2^p - d
        "fffffffff0000001",  // 2^64 - 2^36 + 1: not special
    };
    for (int i = 0; i < 12; ++i) {
        std::string m = rnd.hexDigits(2 + static_cast<int>(rnd.next() % 20), false);
        moduli.push_back(m);  // random parity: Montgomery or Barrett
    }
    moduli.push_back(rnd.hexBits(1024));
    // Appending a hex zero multiplies by 16, so this modulus is certainly even and cannot take a
    // Montgomery path.
    moduli.push_back(rnd.hexBits(1024) + "0");
    // The neighbouring lengths, such as 36 and 37 or 1303 and 1304, lie on the two sides of a
    // change of window size.
    const int expBits[] = {0, 1, 7, 8, 36, 37, 140, 141, 450, 451, 1303, 1304, 3529, 3530, 4096};
    for (const auto& m : moduli) {
        for (int b : expBits) {
            // Only the two moduli of about 1024 bits have more than 200 hex characters. The other
            // moduli have at most 147 and still run with the longest exponents.
            if (b > 1400 && m.size() > 200) {
                continue;  // long exponents are run below on chosen moduli
            }
            // The base may be negative and is often longer than the modulus, so it has to be
            // reduced before the exponentiation starts.
            std::string g = rnd.hexDigits(1 + static_cast<int>(rnd.next() % 30), true);
            cases.push_back({g, rnd.hexBits(b), m});
        }
    }
    // Long exponents on RSA-sized moduli, both parities, and 254..256-digit Montgomery moduli.
    cases.push_back({rnd.hexBits(2000), rnd.hexBits(4096), rnd.hexBits(2048) + "1"});
    // The last hex digit 2 makes this modulus even, the counterpart of the odd one in the case
    // before.
    cases.push_back({rnd.hexBits(2000), rnd.hexBits(3530), rnd.hexBits(2048) + "2"});
    for (int n : {254, 255, 256}) {
        std::string m = rnd.hexDigits(n, false);
        m.back() = '7';
        cases.push_back({rnd.hexBits(300), rnd.hexBits(70), m});
    }
    // Negative exponents: the inverse of g raised to abs(x).
    for (int i = 0; i < 20; ++i) {
        // Neither parity nor a common factor is excluded, so some of these bases have no inverse
        // and both sides must then answer "E".
        std::string m = rnd.hexDigits(1 + static_cast<int>(rnd.next() % 10), false);
        cases.push_back({rnd.hexDigits(1 + static_cast<int>(rnd.next() % 10), true),
                         "-" + rnd.hexBits(1 + static_cast<int>(rnd.next() % 300)), m});
    }
    return cases;
}

}  // namespace

TEST(MpIntPython, PowerModuloEveryPathAndWindow) {
    Cases cases = powerModuloCases();
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int y;
        return codeOr(v[0].powerModulo(v[1], v[2], y), y);
    });
    // python raises ValueError when a negative exponent meets a base without an inverse, and that
    // becomes 'E'. Otherwise pow gives a value from 0 to m - 1 even for a negative base: -3 to the
    // power 1 modulo 7 is 4, so powerModulo must do the same.
    auto expected = pythonEval(cases, "pm(a[0], a[1], a[2])",
                               "def pm(g, x, m):\n"
                               "    try:\n"
                               "        return X(pow(g, x, m))\n"
                               "    except ValueError:\n"
                               "        return 'E'\n");
    expectSame(cases, ours, expected, "powerModulo");
}

// The constant-time variant on the same cases: python's pow for an odd positive modulus and a
// non-negative exponent, ValueError for the rest.
TEST(MpIntPython, PowerModuloConstantTimeEveryCase) {
    Cases cases = powerModuloCases();
    // Moduli around the 64-bit limb and 28-bit digit boundaries, with bases at and above them.
    NumberSource rnd(808);
    // 448 is 7 limbs of 64 bits and also 16 digits of 28 bits, so there both layouts are exactly
    // full, and 449 starts a new limb and a new digit at once.
    for (int bits : {2, 3, 27, 28, 29, 56, 63, 64, 65, 127, 128, 129, 191, 192, 193, 448, 449}) {
        std::string m = rnd.hexBits(bits);
        // Replacing the last hex character with an odd one makes the modulus odd. For the shortest
        // lengths that character is the whole modulus, so the value may be anything odd from 1 to
        // 15.
        m.back() = "13579bdf"[rnd.next() % 8];
        cases.push_back({rnd.hexBits(bits + 5), rnd.hexBits(bits), m});
        // A base equal to the modulus is congruent to zero, so a reduction that stops at m instead
        // of going below it would show here.
        cases.push_back({m, rnd.hexBits(bits), m});
        cases.push_back({"-" + rnd.hexBits(bits), rnd.hexBits(1), m});
    }
    // Modulo 1 the answer is 0 even for exponent zero, while 0 to the power 0 modulo 3 in the next
    // case is 1.
    cases.push_back({"5", "0", "1"});
    cases.push_back({"0", "0", "3"});
    cases.push_back({"0", "5", "fffffffffffffffffffffffff"});
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int y;
        return codeOr(v[0].powerModuloConstantTime(v[1], v[2], y), y);
    });
    // The shared case list contains even moduli and negative exponents, which this variant has to
    // refuse even where python's pow has an answer. The conditions are therefore tested before pow
    // is called.
    auto expected = pythonEval(cases, "pc(a[0], a[1], a[2])",
                               "def pc(g, x, m):\n"
                               "    if m <= 0 or m % 2 == 0 or x < 0:\n"
                               "        return 'E'\n"
                               "    return X(pow(g, x, m))\n");
    expectSame(cases, ours, expected, "powerModuloConstantTime");
}

// The reductions modulo a secret odd modulus without a division: g mod m and a b mod m for
// moduli around the limb and digit boundaries, operands below, at and far above them, zero;
// ValueError for a negative operand or an even modulus or one below 3.
TEST(MpIntPython, ReductionsWithoutDivision) {
    NumberSource rnd(1010);
    Cases cases;
    for (int bits : {2, 3, 27, 28, 29, 63, 64, 65, 127, 128, 129, 192, 193, 1024, 1536, 2048}) {
        std::string m = rnd.hexBits(bits);
        m.back() = "13579bdf"[rnd.next() % 8];
        cases.push_back({rnd.hexBits(bits - 1), rnd.hexBits(bits), m});
        // Both operands are longer than the modulus here, so the product routine cannot rely on
        // reduced factors.
        cases.push_back({rnd.hexBits(2 * bits + 7), rnd.hexBits(bits + 64), m});
        // A value equal to the modulus must come out as 0, and the product with 0 must be 0 too.
        cases.push_back({m, "0", m});
        cases.push_back({rnd.hexBits(3 * bits), m, m});
    }
    cases.push_back({"0", "5", "7"});
    cases.push_back({"-5", "3", "7"});
    // Only the product fails here: the first routine never sees the negative factor and still
    // returns 5, so the expected text is "5 E".
    cases.push_back({"5", "-3", "7"});
    cases.push_back({"5", "3", "8"});
    cases.push_back({"5", "3", "1"});
    cases.push_back({"5", "3", "-7"});
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int r;
        mp_int rab;
        std::string a = codeOr(zavora::Montgomery64::reduceConstantTime(v[0], v[2], r), r);
        std::string b =
            codeOr(zavora::Montgomery64::multiplyModuloConstantTime(v[0], v[1], v[2], rab), rab);
        return a + " " + b;
    });
    auto expected = pythonEval(cases, "red(a[0], a[1], a[2])",
                               "def red(g, b, m):\n"
                               "    if m < 3 or m % 2 == 0:\n"
                               "        return 'E E'\n"
                               "    r1 = 'E' if g < 0 else X(g % m)\n"
                               "    r2 = 'E' if g < 0 or b < 0 else X(g * b % m)\n"
                               "    return r1 + ' ' + r2\n");
    expectSame(cases, ours, expected, "constant-time reductions");
}

// Random odd moduli of 512 to 8,192 bits with full-size exponents: both variants equal
// python's pow.
TEST(MpIntPython, PowerModuloBothVariantsLargeOddModuli) {
    NumberSource rnd(909);
    Cases cases;
    // 1000 and 2047 bits leave the top 64-bit limb partly filled; the other lengths are whole
    // limbs.
    for (int bits : {512, 1000, 1024, 1536, 2047, 2048, 3072, 4096, 8192}) {
        std::string m = rnd.hexBits(bits);
        m.back() = "13579bdf"[rnd.next() % 8];
        cases.push_back({rnd.hexBits(bits - 1), rnd.hexBits(bits), m});
    }
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int y1;
        mp_int y2;
        std::string a = codeOr(v[0].powerModulo(v[1], v[2], y1), y1);
        std::string b = codeOr(v[0].powerModuloConstantTime(v[1], v[2], y2), y2);
        // Agreement yields a single value. If both variants failed they would agree on "E", but
        // that still differs from python's number, as no case here has a reason to fail.
        return a == b ? a : a + " but constant time " + b;
    });
    auto expected = pythonEval(cases, "X(pow(a[0], a[1], a[2]))");
    expectSame(cases, ours, expected, "powerModulo both variants");
}

// inverseModulo fails for a modulus that is not positive or shares a factor with the value.
// Otherwise it gives the inverse between 0 and m - 1: for -3 modulo 7 that is 2, as -3 is
// congruent to 4 and 4 * 2 = 8.
TEST(MpIntPython, InverseGcdLcm) {
    NumberSource rnd(707);
    Cases cases;
    for (int i = 0; i < 2500; ++i) {
        int na = static_cast<int>(rnd.next() % 12);
        int nm = 1 + static_cast<int>(rnd.next() % 12);
        std::string a = rnd.hexDigits(na, true);
        std::string m = rnd.hexDigits(nm, false);
        if (i % 5 == 0) {
            m += "0";  // even moduli take the general routine
        }
        if (m == "1") {
            m = "2";
        }
        cases.push_back({a, m});
    }
    // With two zeros the gcd is 0 and the lcm is an error. With one zero, as in the next two
    // cases, the gcd is the magnitude of the other operand and the lcm is 0.
    cases.push_back({"0", "0"});
    cases.push_back({"-c", "0"});
    cases.push_back({"0", "-5"});
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        mp_int inv, g, l;
        return codeOr(v[0].inverseModulo(v[1], inv), inv) + " " +
               codeOr(v[0].greatestCommonDivisor(v[1], g), g) + " " +
               codeOr(v[0].leastCommonMultiple(v[1], l), l);
    });
    auto expected =
        pythonEval(cases, "inv(a[0], a[1]) + ' ' + X(math.gcd(a[0], a[1])) + ' ' + lcm(a[0], a[1])",
                   "import math\n"
                   "def inv(a, m):\n"
                   "    if m <= 0:\n"
                   "        return 'E'\n"
                   "    try:\n"
                   "        return X(pow(a, -1, m))\n"
                   "    except ValueError:\n"
                   "        return 'E'\n"
                   "def lcm(a, b):\n"
                   "    return 'E' if a == 0 and b == 0 else X(math.lcm(a, b))\n");
    expectSame(cases, ours, expected, "inverse/gcd/lcm");
}

TEST(MpIntPython, RadixTextBothWays) {
    NumberSource rnd(808);
    Cases cases;
    for (int i = 0; i < 1260; ++i) {
        // The radix runs from 2 to 64, and 1260 cases give each one 20 values. The loops further
        // down compute it again from the index, so the three formulas must stay the same.
        int radix = 2 + i % 63;
        char r[8];
        std::snprintf(r, sizeof(r), "%x", radix);
        cases.push_back({rnd.hexDigits(static_cast<int>(rnd.next() % 25), true), r});
    }
    // Our text of each value, and our reading of python's text of the same value.
    auto ourText = runOurs(cases, [](std::vector<mp_int>& v) {
        StringBuffer sb;
        int res = v[0].appendRadixText(sb, static_cast<int>(v[1].getUint32()));
        return res == 0 ? std::string(sb.getString()) : std::string("E");
    });
    // Upper-case letters are digits 10 to 35 and lower-case ones 36 to 61, followed by + and /.
    // This order has to match the text that appendRadixText writes.
    const char* prelude =
        "A = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/'\n"
        "def fmt(v, r):\n"
        "    if v == 0:\n"
        "        return '0'\n"
        "    s = ''\n"
        "    n = abs(v)\n"
        "    while n:\n"
        "        n, d = divmod(n, r)\n"
        "        s = A[d] + s\n"
        "    return ('-' if v < 0 else '') + s\n";
    auto pyText = pythonEval(cases, "fmt(a[0], a[1])", prelude);
    expectSame(cases, ourText, pyText, "radix text out");

    // Python's int() reads our text back to the same value (radix up to 36; lower case too).
    Cases readBack;
    for (size_t i = 0; i < cases.size(); ++i) {
        int radix = 2 + static_cast<int>(i % 63);
        // python's int() takes explicit bases only up to 36, so larger radixes are checked just
        // against fmt above.
        if (radix <= 36 && ourText[i] != "E") {
            std::string t = ourText[i];
            std::string hexText;
            // Operands reach python as hex numbers, so the text is sent as the hex of its
            // characters: "-1F" becomes 2d3146. No character is a zero byte, so to_bytes restores
            // the full text.
            for (char ch : t) {
                char buf[4];
                std::snprintf(buf, sizeof(buf), "%02x", static_cast<unsigned char>(ch));
                hexText += buf;
            }
            char r[8];
            std::snprintf(r, sizeof(r), "%x", radix);
            readBack.push_back({hexText, r, cases[i][0]});
        }
    }
    auto pyRead = pythonEval(
        readBack,
        "'ok' if int(a[0].to_bytes((a[0].bit_length() + 7) // 8, 'big').decode(), a[1]) == a[2]"
        " else 'bad'");
    // The index counts the entries of readBack, not of cases, since the larger radixes were left
    // out.
    for (size_t i = 0; i < pyRead.size(); ++i) {
        EXPECT_EQ(pyRead[i], "ok") << "int(text, r) of case " << i;
    }

    // Our reading of python's text (and of its lower-case form below radix 36).
    std::vector<std::string> ourRead(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        int radix = 2 + static_cast<int>(i % 63);
        mp_int a;
        ASSERT_TRUE(a.loadRadixText(pyText[i].c_str(), radix));
        std::string s = hexOf(a);
        // From radix 37 on, lower-case letters are digits of their own, 'a' being 36, so lowering
        // the text there would change its value.
        if (radix < 36) {
            std::string lower = pyText[i];
            for (char& ch : lower) {
                if (ch >= 'A' && ch <= 'Z') {
                    ch = static_cast<char>(ch - 'A' + 'a');
                }
            }
            ASSERT_TRUE(a.loadRadixText(lower.c_str(), radix));
            s += hexOf(a) == s ? "" : " lower-case differs";
        }
        ourRead[i] = s;
    }
    Cases identity = cases;
    auto pyValue = pythonEval(identity, "X(a[0])");
    expectSame(cases, ourRead, pyValue, "radix text in");
}

// Leading zero bytes are accepted on input but not given back: the bytes 00 0a load as 10 and are
// written as the single byte 0a. Zero is written as no bytes at all.
TEST(MpIntPython, BytesBothWays) {
    NumberSource rnd(909);
    Cases cases;
    for (int i = 0; i < 1500; ++i) {
        int n = static_cast<int>(rnd.next() % 300);
        zvtest::Bytes b = zvtest::randomBytes(static_cast<size_t>(n), rnd.next());
        // Every fourth case has up to three leading bytes cleared; the bound on n keeps this
        // inside shorter strings.
        for (int z = 0; z < n && (i % 4) == 0 && z < 3; ++z) {
            b[static_cast<size_t>(z)] = 0;  // leading zero bytes are allowed on input
        }
        // Carry the bytes as hex prefixed by "1" so that leading zeros survive.
        cases.push_back({"1" + zvtest::toHex(b)});
    }
    auto ours = runOurs(cases, [](std::vector<mp_int>& v) {
        // Recover the raw bytes from the "1"-prefixed hex.
        std::string h = hexOf(v[0]).substr(1);
        // Dropping the leading "1" restores the bytes with their zeros: "1000a" gives "000a", that
        // is 00 0a.
        zvtest::Bytes b = zvtest::fromHex(h);
        mp_int a;
        if (!a.loadUnsignedBytes(b.data(), static_cast<int>(b.size()))) {
            return std::string("E");
        }
        DataBuffer db;
        if (!a.appendUnsignedBytes(db)) {
            return std::string("E");
        }
        // The buffer has one byte more than the value needs, filled with 0xEE. The size passed on
        // leaves it out, so a write past the stated end changes the mark and the case fails.
        std::vector<uint8_t> stored(static_cast<size_t>(a.unsignedByteCount()) + 1, 0xEE);
        if (a.storeUnsignedBytes(stored.data(), static_cast<uint32_t>(stored.size() - 1)) != 0 ||
            stored.back() != 0xEE) {
            return std::string("E");
        }
        std::string appended = zvtest::toHex(db.getData(), db.getSize());
        std::string storedHex = zvtest::toHex(stored.data(), stored.size() - 1);
        return hexOf(a) + " " + (appended == storedHex ? appended : "store-differs");
    });
    // v removes the marker "1" by counting the hex digits below it: "1000a" has 17 bits, so four
    // digits follow and subtracting 2^16 leaves 10.
    auto expected = pythonEval(
        cases, "X(v(a[0])) + ' ' + v(a[0]).to_bytes((v(a[0]).bit_length() + 7) // 8, 'big').hex()",
        "def v(x):\n    n = (x.bit_length() - 1) // 4\n    return x - (1 << (4 * n))\n");
    expectSame(cases, ours, expected, "bytes");
}
