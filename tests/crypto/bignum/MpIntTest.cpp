// Storage rules, result codes and the documented corner cases of mp_int.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/MpIntTestUtil.h"
#include "crypto/bignum/mp_int.h"
#include "support/Hex.h"
#include "support/Wycheproof.h"

using zavora::DataBuffer;
using zavora::mp_int;
using zavora::StringBuffer;
using zvtest::hexOf;
using zvtest::setHex;
using zvtest::WycheproofFile;
using zvtest::WycheproofGroup;
using zvtest::WycheproofTest;

namespace {

// Builds a number from a C integer by printing the magnitude in hex and putting the sign in front,
// so -255 goes to setHex as "-ff". The value must be greater than INT64_MIN, whose negation does
// not fit in int64_t.
mp_int fromInt(int64_t v) {
    mp_int a;
    std::string s = v < 0 ? "-" : "";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v < 0 ? -v : v));
    setHex(a, s + buf);
    return a;
}

// Decimal text of a number. A failed conversion is recorded with EXPECT because the ASSERT macros
// need a function that returns void.
std::string dec(const mp_int& a) {
    StringBuffer sb;
    EXPECT_EQ(a.appendRadixText(sb, 10), 0);
    return sb.getString();
}

}  // namespace

// Pins the block sizes, counted in digits. The tested sizes above the default fit n + 64 - n % 32:
// 33 gives 33 + 64 - 1 = 96 and 64 gives 64 + 64 - 0 = 128, so an exact multiple of 32 still gets
// a full 64 spare digits.
TEST(MpInt, StorageSizes) {
    mp_int a;
    EXPECT_EQ(a.alloc, 32);
    EXPECT_EQ(a.used, 0);
    EXPECT_EQ(a.sign, 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(a.digits[i], 0u);
    }
    // A request that the current block already satisfies succeeds and leaves alloc alone; one
    // digit more forces a new block.
    EXPECT_TRUE(a.growTo(32));
    EXPECT_EQ(a.alloc, 32);
    EXPECT_TRUE(a.growTo(33));
    EXPECT_EQ(a.alloc, 96);
    mp_int b;
    b.constructWithSize(33);
    EXPECT_EQ(b.alloc, 96);
    b.constructWithSize(64);
    EXPECT_EQ(b.alloc, 128);

    // A copy has the source's block size and value.
    setHex(a, "-123456789abcdef0123456789");
    // The source was grown to 96 digits above, so a copy that fell back on the default 32 would
    // show in the alloc comparison.
    mp_int c(a);
    EXPECT_EQ(c.alloc, a.alloc);
    EXPECT_EQ(hexOf(c), "-123456789abcdef0123456789");
}

// Growth moves the number to another block. The digits must come along, and the positions from
// used up to alloc must read as zero in the new block.
TEST(MpInt, GrowthKeepsDigits) {
    mp_int a;
    setHex(a, "fedcba9876543210fedcba9876543210");
    // Kept for the address comparison alone. The block it points to has been given up once growTo
    // returns, so it must not be read through.
    uint32_t* before = a.digits;
    ASSERT_TRUE(a.growTo(500));
    EXPECT_NE(a.digits, before);
    EXPECT_EQ(hexOf(a), "fedcba9876543210fedcba9876543210");
    for (int i = a.used; i < a.alloc; ++i) {
        ASSERT_EQ(a.digits[i], 0u);
    }
}

// Runs sums, differences and products over mixed signs. Results are compared as hex text, which
// covers the sign as well. With opposite signs the magnitudes are subtracted and the larger one
// gives the sign: -3 + 5 = 2 and -3 - 5 = -8.
TEST(MpInt, SignedCornerCases) {
    struct Case {
        int64_t a;
        int64_t b;
        int64_t sum;
        int64_t diff;
        int64_t prod;
    };
    const Case cases[] = {
        {5, 5, 10, 0, 25},   {-5, 5, 0, -10, -25}, {-3, 5, 2, -8, -15},
        {-3, -5, -8, 2, 15}, {0, -5, -5, 5, 0},    {7, 0, 7, 7, 0},
    };
    for (const Case& t : cases) {
        mp_int a = fromInt(t.a);
        mp_int b = fromInt(t.b);
        // One destination serves the three operations of a case, so each must replace the previous
        // digits and sign completely.
        mp_int r;
        ASSERT_EQ(a.addSigned(b, r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.sum))) << t.a << "+" << t.b;
        ASSERT_EQ(a.subtractSigned(b, r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.diff))) << t.a << "-" << t.b;
        ASSERT_EQ(a.multiply(b, r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.prod))) << t.a << "*" << t.b;
        // Zero has used == 0 and must carry no sign. At this point r holds the product, so the row
        // 0 * -5 is the one that could leave a negative zero.
        EXPECT_TRUE(r.used > 0 || r.sign == 0);
    }
    // A number minus itself, through aliasing.
    mp_int a = fromInt(-123456789012345);
    // Left operand, right operand and destination are the same object, so the result must not
    // depend on an operand that has already been overwritten.
    ASSERT_EQ(a.subtractSigned(a, a), 0);
    EXPECT_EQ(a.used, 0);
    EXPECT_EQ(a.sign, 0);
}

// Adds and subtracts a single unsigned digit on signed numbers. The rows cross zero in both
// directions (5 - 9 = -4, -5 + 9 = 4) and cross the digit boundary: a digit holds 28 bits, so
// 0x0FFFFFFF + 1 carries into a second digit and 0x10000000 - 1 borrows back into one.
TEST(MpInt, DigitOperations) {
    struct Case {
        int64_t a;
        uint32_t d;
        int64_t plus;
        int64_t minus;
    };
    const Case cases[] = {
        {7, 7, 14, 0},
        {5, 9, 14, -4},
        {-5, 9, 4, -14},
        {-5, 3, -2, -8},
        {0, 0, 0, 0},
        {-9, 9, 0, -18},
        {0x0FFFFFFF, 1, 0x10000000, 0x0FFFFFFE},
        {0x10000000, 1, 0x10000001, 0x0FFFFFFF},
    };
    for (const Case& t : cases) {
        mp_int a = fromInt(t.a);
        mp_int r;
        ASSERT_EQ(a.addDigit(t.d, r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.plus))) << t.a << "+" << t.d;
        ASSERT_EQ(a.subtractDigit(t.d, r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.minus))) << t.a << "-" << t.d;
        // Here r holds the difference, so 7 - 7 and 0 - 0 are the rows that check the sign of
        // zero.
        EXPECT_TRUE(r.used > 0 || r.sign == 0);
    }
}

TEST(MpInt, Comparisons) {
    mp_int m3 = fromInt(-3);
    mp_int p2 = fromInt(2);
    mp_int m2 = fromInt(-2);
    EXPECT_EQ(m3.compareSigned(p2), -1);
    EXPECT_EQ(m3.compareSigned(m2), -1);
    EXPECT_EQ(m2.compareSigned(m3), 1);
    // Magnitude comparison ignores the sign, so -3 ranks above -2 here, while the signed
    // comparison of the same pair gives -1.
    EXPECT_EQ(m3.compareMagnitude(m2), 1);
    EXPECT_EQ(m3.compareDigit(0), -1);
    EXPECT_EQ(p2.compareDigit(2), 0);
    // 2^28 has a low digit of 0, which is less than 5. The answer 1 therefore depends on seeing
    // that the number has a second digit.
    EXPECT_EQ(fromInt(0x10000000).compareDigit(5), 1);
}

TEST(MpInt, GettersAndSetters) {
    mp_int a;
    setHex(a, "10000000005");  // 2^40 + 5
    // The getter returns the low 32 bits of the magnitude: 2^40 drops out and leaves 5, and the
    // sign of -7 below is ignored.
    EXPECT_EQ(a.getUint32(), 5u);
    EXPECT_EQ(fromInt(-7).getUint32(), 7u);
    // 32 bits span two digits, 28 bits in the first and 4 in the second, so the getter has to join
    // both. The setter below has to split 0xDEADBEEF in the same way.
    EXPECT_EQ(fromInt(0xFFFFFFFFll).getUint32(), 0xFFFFFFFFu);
    ASSERT_EQ(a.setUint32(0xDEADBEEF), 0);
    EXPECT_EQ(hexOf(a), "deadbeef");
    // Bit 28 is the lowest bit of the second digit, hence digits 0 and 1, two digits used and a
    // bit count of 29.
    ASSERT_EQ(a.setPowerOfTwo(28), 0);
    EXPECT_EQ(a.used, 2);
    EXPECT_EQ(a.digits[0], 0u);
    EXPECT_EQ(a.digits[1], 1u);
    EXPECT_EQ(a.bitCount(), 29);
    // Reading a digit outside the used range gives 0, below the start as well as just past the
    // end; with two digits used, index 2 is the first one past.
    EXPECT_EQ(a.digitAt(-1), 0u);
    EXPECT_EQ(a.digitAt(2), 0u);
    a.setDigit(0);
    EXPECT_EQ(a.used, 0);
}

// Right shifts work on the magnitude and give the sign to both parts, so they truncate toward
// zero. -5 shifted by 1 gives -2 with remainder -1, since -2 * 2 - 1 = -5; rounding down would
// have given -3.
TEST(MpInt, ShiftsKeepTheSignOfTheMagnitude) {
    mp_int a = fromInt(-5);
    mp_int q, r;
    ASSERT_EQ(a.shiftRightBits(1, q, &r), 0);
    EXPECT_EQ(hexOf(q), "-2");
    EXPECT_EQ(hexOf(r), "-1");
    ASSERT_EQ(a.shiftRightBits(0, q, &r), 0);
    EXPECT_EQ(hexOf(q), "-5");
    EXPECT_EQ(hexOf(r), "0");

    mp_int b;
    setHex(b, "123456789abcdef0123456");  // three digits
    // 22 hex characters with a leading 1 make 21 * 4 + 1 = 85 bits, one more than three 28-bit
    // digits hold, so the number takes four.
    ASSERT_EQ(b.used, 4);
    setHex(b, "23456789abcdef0123456");
    // Without that leading 1 the value has 82 bits and fits in three digits.
    ASSERT_EQ(b.used, 3);
    // 84 bits are exactly three digits, so the modulus 2^84 lies above the value and the reduction
    // must return it whole, without masking off the top digit.
    ASSERT_EQ(b.modPowerOfTwo(84, q), 0);
    EXPECT_EQ(hexOf(q), hexOf(b));
    ASSERT_EQ(b.modPowerOfTwo(0, q), 0);
    EXPECT_EQ(hexOf(q), "0");

    mp_int c(b);
    c.shiftRightDigits(0);
    EXPECT_EQ(hexOf(c), hexOf(b));
    // Shifting out as many digits as are used leaves a proper zero with used == 0.
    c.shiftRightDigits(3);
    EXPECT_EQ(c.used, 0);
}

TEST(MpInt, DivideByThree) {
    mp_int a;
    mp_int q;
    // Starts at a value that no remainder of 3 can have, so a remainder that is not written is
    // noticed.
    uint32_t rem = 9;
    ASSERT_EQ(a.setPowerOfTwo(28), 0);
    ASSERT_EQ(a.divideByThree(&q, &rem), 0);
    // 2^28 = 3 * 89478485 + 1. The dividend has two digits with a zero low one, so the remainder
    // of the high digit must be carried down.
    EXPECT_EQ(dec(q), "89478485");
    EXPECT_EQ(rem, 1u);
    mp_int m7 = fromInt(-7);
    ASSERT_EQ(m7.divideByThree(&q, &rem), 0);
    EXPECT_EQ(hexOf(q), "-2");
    // The remainder is unsigned and gives the magnitude: -7 is -2 * 3 - 1, and 1 is reported.
    EXPECT_EQ(rem, 1u);
}

// Division truncates toward zero and the remainder takes the dividend's sign, so that q * b + r =
// a: -7 / 2 gives -3 and -1, while 7 / -2 gives -3 and 1.
TEST(MpInt, DivisionSignsAndErrors) {
    struct Case {
        int64_t a;
        int64_t b;
        int64_t q;
        int64_t r;
    };
    const Case cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {3, 7, 0, 3}, {-7, -2, 3, -1}};
    for (const Case& t : cases) {
        mp_int a = fromInt(t.a);
        mp_int b = fromInt(t.b);
        mp_int q, r;
        ASSERT_EQ(a.divide(b, &q, &r), 0);
        EXPECT_EQ(hexOf(q), hexOf(fromInt(t.q)));
        EXPECT_EQ(hexOf(r), hexOf(fromInt(t.r)));
    }
    mp_int zero;
    // A known value in the destination shows that a refused division does not write to it. The
    // null remainder pointer means that output is not wanted.
    mp_int q = fromInt(42);
    EXPECT_EQ(fromInt(5).divide(zero, &q, nullptr), mp_int::ValueError);
    EXPECT_EQ(hexOf(q), "2a");  // outputs untouched

    // Modulo takes the modulus's sign; a zero remainder stays zero.
    const int64_t mods[][3] = {{-7, 5, 3}, {7, 5, 2}, {10, 5, 0}, {7, -5, -3}, {10, -5, 0}};
    for (const auto& m : mods) {
        mp_int r;
        // A nonzero remainder whose sign differs from the modulus gets the modulus added once: -7
        // leaves -2 and -2 + 5 = 3; 7 mod -5 leaves 2 and 2 - 5 = -3.
        ASSERT_EQ(fromInt(m[0]).modulo(fromInt(m[1]), r), 0);
        EXPECT_EQ(hexOf(r), hexOf(fromInt(m[2]))) << m[0] << " mod " << m[1];
    }
}

TEST(MpInt, MontgomerySetup) {
    uint32_t rho = 0;
    // For m0 = 1 the constant is -1 mod 2^28, which is 0x0FFFFFFF.
    EXPECT_EQ(fromInt(1).montgomerySetup(rho), 0);
    EXPECT_EQ(rho, 0x0FFFFFFFu);
    // An even modulus has no inverse modulo a power of two, so no constant exists for it.
    EXPECT_EQ(fromInt(10).montgomerySetup(rho), mp_int::ValueError);
    // rho * m0 = -1 mod 2^28 for odd m0.
    for (uint32_t m0 : {3u, 0x0FFFFFFFu, 0x0123457u, 0x0ABCDEFu}) {
        ASSERT_EQ(fromInt(m0).montgomerySetup(rho), 0);
        // The product of two 28-bit values needs up to 56 bits, hence the cast. For m0 = 3 the
        // constant is 0x5555555: three times that is 0x0FFFFFFF, and adding 1 clears the low 28
        // bits.
        EXPECT_EQ((static_cast<uint64_t>(rho) * m0 + 1) & 0x0FFFFFFF, 0u) << m0;
    }
}

TEST(MpInt, PowerModuloAcrossReductionPaths) {
    // 3^5 mod p = 243 mod p for every way a modulus can be reduced.
    const char* moduli[] = {
        "7",                                  // one digit: 2^p - d with a number
        "1fffffffffffffff",                   // 2^61 - 1: 2^p - d with a number
        "3fffffffffffb",                      // 2^50 - 5: 2^p - d with one digit
        "1234567890abcdef1234567890abcdef1",  // odd: Montgomery
        "1234567890abcdef1234567890abcdef2",  // even: Barrett
    };
    for (const char* h : moduli) {
        mp_int p, y;
        setHex(p, h);
        mp_int g = fromInt(3);
        mp_int x = fromInt(5);
        ASSERT_EQ(g.powerModulo(x, p, y), 0) << h;
        mp_int expected;
        // The expected value comes from plain division of 243. It is 5 for the modulus 7 and 243
        // itself for the larger ones.
        ASSERT_EQ(fromInt(243).modulo(p, expected), 0);
        EXPECT_EQ(hexOf(y), hexOf(expected)) << h;
        // g^0 mod p = 1.
        ASSERT_EQ(g.powerModulo(mp_int(), p, y), 0);
        EXPECT_EQ(hexOf(y), "1") << h;
    }
    mp_int p;
    // A default number is zero and must be rejected by the form check.
    EXPECT_TRUE(p.isPow2MinusLargeForm() == false);
    setHex(p, "3fffffffffffb");
    EXPECT_TRUE(p.isPow2MinusDigitForm());
    EXPECT_FALSE(p.isPow2MinusLargeForm());
    // 2^40 - 2^28 would need d = 2^28, which is not a digit: no special form.
    setHex(p, "fff0000000");
    // The largest digit is 0x0FFFFFFF, so 2^28 is one too big.
    EXPECT_FALSE(p.isPow2MinusDigitForm());
    mp_int y;
    ASSERT_EQ(fromInt(3).powerModulo(fromInt(100), p, y), 0);
    mp_int expected;
    setHex(expected, "f8ef3813d1");  // pow(3, 100, 2**40 - 2**28) in python
    EXPECT_EQ(hexOf(y), hexOf(expected));

    // Refusals: negative and zero moduli.
    setHex(p, "-b");
    EXPECT_EQ(fromInt(3).powerModulo(fromInt(5), p, y), mp_int::ValueError);
    EXPECT_EQ(fromInt(3).powerModulo(fromInt(5), mp_int(), y), mp_int::ValueError);
    // Modulus 1: every residue is 0, g^0 included.
    ASSERT_EQ(fromInt(3).powerModulo(mp_int(), fromInt(1), y), 0);
    EXPECT_EQ(hexOf(y), "0");
}

// Each pair of neighbours in the table sits on both sides of a step, such as 7 and 8 bits or 36
// and 37. A wider window needs more precomputed powers but fewer multiplications, so it pays off
// only for longer exponents. Moving a threshold means changing both rows around it.
TEST(MpInt, WindowSizes) {
    const int table[][2] = {{1, 2},    {7, 2},    {8, 3},    {36, 3},  {37, 4},
                            {140, 4},  {141, 5},  {450, 5},  {451, 6}, {1303, 6},
                            {1304, 7}, {3529, 7}, {3530, 8}, {8000, 8}};
    for (const auto& t : table) {
        EXPECT_EQ(mp_int::windowSizeForBits(t[0]), t[1]) << t[0];
    }
}

// An inverse exists only when number and modulus share no factor, so 2 mod 4 and 6 mod 9 are
// refused, as are a zero operand and a zero or negative modulus. Negative numbers are reduced
// first: -3 mod 7 is 4, and 4 * 2 = 8 = 1 mod 7. Modulus 8 shows that even moduli work too.
TEST(MpInt, InverseGcdLcmCorners) {
    struct Inv {
        int64_t a;
        int64_t m;
        int64_t expected;  // -1: refused
    };
    const Inv inv[] = {{3, 7, 5},  {-3, 7, 2}, {-3, 8, 5},  {2, 4, -1}, {0, 7, -1},
                       {8, 4, -1}, {3, 0, -1}, {3, -7, -1}, {6, 9, -1}};
    for (const Inv& t : inv) {
        mp_int c;
        int res = fromInt(t.a).inverseModulo(fromInt(t.m), c);
        // An inverse lies between 0 and the modulus, so -1 is free to mark a refusal.
        if (t.expected < 0) {
            EXPECT_EQ(res, mp_int::ValueError) << t.a << " mod " << t.m;
        } else {
            ASSERT_EQ(res, 0) << t.a << " mod " << t.m;
            EXPECT_EQ(hexOf(c), hexOf(fromInt(t.expected)));
        }
    }
    mp_int c;
    EXPECT_EQ(fromInt(4).inverseModuloOdd(fromInt(8), c), mp_int::ValueError);

    const int64_t gcds[][3] = {{0, -5, 5}, {12, 18, 6}, {-12, 18, 6}, {-12, -18, 6}, {0, 0, 0}};
    for (const auto& g : gcds) {
        // The divisor comes out non-negative whatever the operand signs, and a zero operand yields
        // the magnitude of the other one.
        ASSERT_EQ(fromInt(g[0]).greatestCommonDivisor(fromInt(g[1]), c), 0);
        EXPECT_EQ(hexOf(c), hexOf(fromInt(g[2])));
    }
    ASSERT_EQ(fromInt(4).leastCommonMultiple(fromInt(6), c), 0);
    EXPECT_EQ(dec(c), "12");
    ASSERT_EQ(fromInt(0).leastCommonMultiple(fromInt(5), c), 0);
    EXPECT_EQ(dec(c), "0");
    ASSERT_EQ(fromInt(-4).leastCommonMultiple(fromInt(6), c), 0);
    EXPECT_EQ(dec(c), "12");
    // The multiple is the product divided by the greatest common divisor, which is 0 for two
    // zeros. With a single zero operand, as above, the divisor is 5 and the result is plain 0.
    EXPECT_EQ(fromInt(0).leastCommonMultiple(fromInt(0), c), mp_int::ValueError);
}

// Bytes are big-endian and unsigned. Leading zeros are dropped on loading, and storing writes just
// the significant bytes from the start of the buffer, without padding.
TEST(MpInt, ByteForms) {
    mp_int a;
    const uint8_t in[] = {0, 0, 1, 0};
    ASSERT_TRUE(a.loadUnsignedBytes(in, 4));
    EXPECT_EQ(dec(a), "256");
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(a.storeUnsignedBytes(out, 4), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0);
    // 256 takes two bytes, so the rest of the four-byte buffer keeps its fill.
    EXPECT_EQ(out[2], 0xAA);
    // A buffer too small for the value: refused, nothing written; zero needs no room.
    uint8_t small[1] = {0xAA};
    EXPECT_EQ(a.storeUnsignedBytes(small, 1), mp_int::ValueError);
    EXPECT_EQ(small[0], 0xAA);
    mp_int zero;
    EXPECT_EQ(zero.storeUnsignedBytes(nullptr, 0), 0);

    const struct {
        const char* hex;
        int count;
    } counts[] = {{"0", 0}, {"1", 1}, {"ff", 1}, {"100", 2}, {"10000000000000000", 9}};
    // The last row is 2^64, the first value that needs nine bytes.
    for (const auto& t : counts) {
        setHex(a, t.hex);
        EXPECT_EQ(a.unsignedByteCount(), t.count) << t.hex;
    }

    // Zero: stores and appends nothing; n <= 0 loads zero.
    a.setZero();
    DataBuffer db;
    ASSERT_TRUE(a.appendUnsignedBytes(db));
    EXPECT_EQ(db.getSize(), 0u);
    ASSERT_TRUE(a.loadUnsignedBytes(in, 0));
    EXPECT_EQ(a.used, 0);

    // 300 bytes appended after 10 bytes already there; the sign is not carried.
    zvtest::Bytes value = zvtest::randomBytes(300, 77);
    // Forces a nonzero first byte; a leading zero would be lost on loading and the appended size
    // would fall short of 300.
    value[0] |= 0x80;
    ASSERT_TRUE(a.loadUnsignedBytes(value.data(), 300));
    // Set directly because the loader takes unsigned bytes and has no way to produce a negative
    // number.
    a.sign = 1;
    ASSERT_TRUE(db.append("0123456789", 10));
    ASSERT_TRUE(a.appendUnsignedBytes(db));
    ASSERT_EQ(db.getSize(), 310u);
    EXPECT_EQ(std::memcmp(db.getData(), "0123456789", 10), 0);
    EXPECT_EQ(std::memcmp(db.getData() + 10, value.data(), 300), 0);
}

// Bytes in and out on every length up to 80 and across the 256-byte blocks of
// appendUnsignedBytes, with and without leading zero bytes, against the hexadecimal text form
// (code of its own).
TEST(MpInt, ByteFormsOfEveryLengthMatchHex) {
    std::vector<int> lengths;
    for (int n = 1; n <= 80; ++n) {
        lengths.push_back(n);
    }
    // These lengths lie just below, at and just above one and two full 256-byte blocks.
    for (int n : {255, 256, 257, 511, 512, 513}) {
        lengths.push_back(n);
    }
    const char* digits = "0123456789abcdef";
    for (int n : lengths) {
        for (int zeros : {0, 1, 3}) {
            zvtest::Bytes value = zvtest::randomBytes(static_cast<size_t>(n), 1000u + n);
            // Makes the first byte nonzero, so the stored and appended forms have the same length
            // as the input whatever the random bytes are.
            value[0] |= 0x01;
            zvtest::Bytes padded(static_cast<size_t>(zeros), 0);
            padded.insert(padded.end(), value.begin(), value.end());
            std::string hex;
            for (uint8_t b : value) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            // A first byte below 0x10 prints with a leading '0', which hexOf does not produce:
            // 0x05 would give "05" against "5".
            hex.erase(0, hex.find_first_not_of('0'));
            mp_int a;
            ASSERT_TRUE(a.loadUnsignedBytes(padded.data(), static_cast<int>(padded.size())));
            ASSERT_EQ(hexOf(a), hex) << n << " bytes, " << zeros << " zeros";
            // The buffer has exactly the size of the value without its padding, so storing
            // succeeds only if the zero bytes were dropped.
            zvtest::Bytes stored(value.size());
            ASSERT_EQ(a.storeUnsignedBytes(stored.data(), static_cast<uint32_t>(stored.size())),
                      mp_int::Ok);
            EXPECT_EQ(stored, value) << n;
            DataBuffer db;
            ASSERT_TRUE(a.appendUnsignedBytes(db));
            EXPECT_EQ(zvtest::Bytes(db.getData(), db.getData() + db.getSize()), value) << n;
        }
    }
}

// Loading stops at the first character that is not a digit in the radix and keeps what came
// before: "12a" gives 12, "x12" gives 0. The digit order is 0-9, A-Z, a-z, +, /, so "Z" is 35 in
// radix 36 and "a" is 36 in radix 37. Radix 16 takes both cases, but "z" is no digit in radix 36.
// "+/" in radix 64 is 62 * 64 + 63 = 0xfbf.
TEST(MpInt, RadixTextCorners) {
    struct In {
        const char* text;
        int radix;
        const char* hex;
    };
    const In ins[] = {{"-123", 10, "-7b"}, {"12a", 10, "c"}, {"ff", 16, "ff"},  {"FF", 16, "ff"},
                      {"z", 36, "0"},      {"Z", 36, "23"},  {"-0", 10, "0"},   {"", 10, "0"},
                      {"-", 10, "0"},      {"x12", 10, "0"}, {"+/", 64, "fbf"}, {"a", 37, "24"}};
    for (const In& t : ins) {
        mp_int a;
        ASSERT_TRUE(a.loadRadixText(t.text, t.radix)) << t.text;
        EXPECT_EQ(hexOf(a), t.hex) << t.text << " radix " << t.radix;
        // "-0" and "-" must end as a zero without a sign.
        EXPECT_TRUE(a.used > 0 || a.sign == 0);
    }
    mp_int a = fromInt(99);
    EXPECT_FALSE(a.loadRadixText("12", 1));
    // A radix outside 2 to 64 is refused and also clears the number, unlike the Base64 loaders,
    // which leave it alone.
    EXPECT_EQ(a.used, 0);
    // 0x63 is 99 again; the previous refusal has cleared the number, so it needs a value before
    // the next check.
    setHex(a, "63");
    EXPECT_FALSE(a.loadRadixText("12", 65));
    EXPECT_EQ(a.used, 0);

    struct Out {
        int64_t v;
        int radix;
        const char* text;
    };
    const Out outs[] = {{-255, 16, "-FF"}, {255, 2, "11111111"}, {0, 7, "0"},
                        {63, 64, "/"},     {-8, 3, "-22"},       {35, 36, "Z"}};
    for (const Out& t : outs) {
        StringBuffer sb;
        // Text already in the buffer shows that the conversion appends and does not overwrite.
        ASSERT_TRUE(sb.append("x"));
        ASSERT_EQ(fromInt(t.v).appendRadixText(sb, t.radix), 0);
        EXPECT_EQ(std::string(sb.getString()), std::string("x") + t.text);
    }
    StringBuffer sb;
    EXPECT_EQ(fromInt(5).appendRadixText(sb, 65), mp_int::ValueError);
    EXPECT_EQ(fromInt(5).appendRadixText(sb, 1), mp_int::ValueError);
    // A refused radix leaves the text buffer empty, with not even a sign or partial digits in it.
    EXPECT_EQ(sb.getSize(), 0u);
}

// Base64 forms (values from python's base64 module).
TEST(MpInt, Base64Forms) {
    struct Case {
        const char* text;
        bool url;
        const char* hex;
    };
    const Case cases[] = {
        {"AQAB", false, "10001"},        {" AQAB\r\n", true, "10001"},
        {"+/+/", false, "fbffbf"},       {"-_-_", true, "fbffbf"},
        {"+/+/", true, "fbffbf"},        {"+/A=", false, "fbf0"},
        {"-_A", true, "fbf0"},           {"-_A=", true, "fbf0"},
        {"/+7dzA==", false, "ffeeddcc"}, {"\t_-7dzA ", true, "ffeeddcc"},
    };
    for (const Case& t : cases) {
        mp_int a;
        ASSERT_TRUE(t.url ? a.loadBase64Url(t.text) : a.loadBase64(t.text)) << t.text;
        EXPECT_EQ(hexOf(a), t.hex) << t.text;
    }
    mp_int a;
    setHex(a, "2a");
    // Input without a single data character is refused, be it null, empty, padding or white space.
    // It is not read as zero.
    EXPECT_FALSE(a.loadBase64(nullptr));
    EXPECT_FALSE(a.loadBase64(""));
    EXPECT_FALSE(a.loadBase64("===="));
    EXPECT_FALSE(a.loadBase64Url(" \t\r\n "));
    EXPECT_FALSE(a.loadBase64Url(nullptr));
    EXPECT_EQ(hexOf(a), "2a");  // unchanged by the refusals
}

namespace {

// These counters are shared between the hooks and the tests. They are reset when a StorageHooks is
// constructed, not when it goes away.
int g_freedBlocks = 0;
int g_dirtyBlocks = 0;
int g_allocsLeft = -1;  // -1: no failure

// Runs on a block that is being released and looks for leftover digits. It returns at the first
// nonzero word, so a block counts as dirty once, however many words remain.
void observeFree(const uint32_t* block, int words) {
    ++g_freedBlocks;
    for (int i = 0; i < words; ++i) {
        if (block[i] != 0) {
            ++g_dirtyBlocks;
            return;
        }
    }
}

// Decides whether an allocation may go ahead; the requested size plays no part. A count of 2
// allows two allocations and then refuses every later one, because the counter stays at 0 until a
// test sets it again.
bool failAfter(int) {
    if (g_allocsLeft < 0) {
        return true;
    }
    if (g_allocsLeft == 0) {
        return false;
    }
    --g_allocsLeft;
    return true;
}

// Installs the storage hooks for the duration of a test.
struct StorageHooks {
    StorageHooks() {
        g_freedBlocks = 0;
        g_dirtyBlocks = 0;
        g_allocsLeft = -1;
        mp_int::setTestHooks(failAfter, observeFree);
    }
    // Removing the hooks in the destructor also covers a test that leaves early through a failed
    // ASSERT, so the next test does not inherit them.
    ~StorageHooks() { mp_int::setTestHooks(nullptr, nullptr); }
};

}  // namespace

// Every block that held digits is zero when it goes back to the heap: on growth, when a result
// built in a fresh block replaces the destination's block, and on destruction.
TEST(MpInt, DigitStorageIsWipedBeforeRelease) {
    // Declared outside the inner block so that the numbers are destroyed while the hooks are still
    // installed; their final release is then counted before the checks at the end.
    StorageHooks hooks;
    {
        mp_int key;
        setHex(key, "c0ffee" + std::string(200, 'a'));
        // Taken after setHex, which may have released blocks of its own.
        int before = g_freedBlocks;
        ASSERT_TRUE(key.growTo(key.alloc + 1));  // the old block is released here
        EXPECT_EQ(g_freedBlocks, before + 1);
        mp_int g, x, p, y;
        setHex(g, "1234567890abcdef1234567890");
        setHex(x, "fedcba0987654321fedcba0987654321");
        setHex(p, std::string(60, '9') + "7");
        ASSERT_EQ(g.powerModulo(x, p, y), 0);
        mp_int q, r;
        ASSERT_EQ(key.divide(p, &q, &r), 0);
        ASSERT_EQ(key.inverseModulo(p, q), 0);
        // Operands and destination are one number, so the product cannot be built in place over
        // digits that are still being read.
        ASSERT_EQ(key.multiply(key, key), 0);
    }
    // Without this the next check would also pass if the release hook had not run.
    EXPECT_GT(g_freedBlocks, 10);
    EXPECT_EQ(g_dirtyBlocks, 0);
}

// A failed allocation is MemoryError (false for the loaders), never a crash; a number whose
// storage is missing is refused by every later operation.
TEST(MpInt, AllocationFailureIsAMemoryError) {
    StorageHooks hooks;
    mp_int a;
    setHex(a, "123456789abcdef");
    mp_int c;
    g_allocsLeft = 0;
    EXPECT_FALSE(c.growTo(1000));
    // Growth that fails leaves the number without storage, the state the following calls must
    // recognise.
    EXPECT_EQ(c.digits, nullptr);
    // Allocation works again from here, so the errors below come from the missing block and not
    // from a new failed allocation.
    g_allocsLeft = -1;
    EXPECT_EQ(a.addSigned(c, c), mp_int::MemoryError);
    EXPECT_EQ(c.multiply(a, a), mp_int::MemoryError);
    EXPECT_EQ(a.copyTo(c), mp_int::MemoryError);
    EXPECT_EQ(a.divide(a, &c, nullptr), mp_int::MemoryError);
    EXPECT_EQ(a.powerModulo(a, fromInt(7), c), mp_int::MemoryError);
    EXPECT_FALSE(c.loadUnsignedBytes(reinterpret_cast<const uint8_t*>("a"), 1));
    EXPECT_FALSE(c.loadRadixText("12", 10));
    StringBuffer sb;
    EXPECT_EQ(c.appendRadixText(sb, 10), mp_int::MemoryError);
    EXPECT_EQ(sb.getSize(), 0u);

    // Failures at every allocation of a larger computation give MemoryError.
    mp_int g, x, p;
    setHex(g, std::string(100, '7'));
    setHex(x, std::string(40, 'e'));
    setHex(p, std::string(100, 'd') + "1");
    for (int n = 0; n < 40; ++n) {
        // Created before the limit is set, so its own block does not use up one of the n allowed
        // allocations.
        mp_int y;
        g_allocsLeft = n;
        int res = g.powerModulo(x, p, y);
        g_allocsLeft = -1;
        // A small n must fail, while a large enough n lets the whole computation through, so both
        // codes are accepted.
        EXPECT_TRUE(res == mp_int::MemoryError || res == 0) << n;
    }
    // A construction that cannot allocate leaves a null block; growth of it reports failure.
    g_allocsLeft = 0;
    mp_int broken;
    g_allocsLeft = -1;
    EXPECT_EQ(broken.digits, nullptr);
    // The constructor has no result to report with, so the failure appears at the first operation
    // that needs the storage.
    EXPECT_EQ(broken.setUint32(5), mp_int::MemoryError);
}

// The constant-time variant refuses what it cannot run without a branch on the exponent: an
// even, zero or negative modulus and a negative exponent. Modulus 1 gives 0.
TEST(MpInt, PowerModuloConstantTimeArguments) {
    struct Case {
        int64_t g, x, p;
        int code;
        int64_t y;
    };
    const Case cases[] = {
        {3, 5, 7, 0, 5},        {3, 0, 7, 0, 1},       {0, 0, 7, 0, 1},
        {-3, 5, 7, 0, 2},       {10, 3, 7, 0, 6},      {5, 9, 1, 0, 0},
        {3, 5, 8, mp_int::ValueError, 0},   {3, 5, 0, mp_int::ValueError, 0},
        {3, 5, -7, mp_int::ValueError, 0},  {3, -5, 7, mp_int::ValueError, 0},
    };
    for (const Case& c : cases) {
        mp_int y;
        int res = fromInt(c.g).powerModuloConstantTime(fromInt(c.x), fromInt(c.p), y);
        EXPECT_EQ(res, c.code) << c.g << "^" << c.x << " mod " << c.p;
        // After a refusal y is not examined, so the 0 in those rows is just a filler.
        if (c.code == 0) {
            EXPECT_EQ(hexOf(y), hexOf(fromInt(c.y))) << c.g << "^" << c.x << " mod " << c.p;
        }
    }
    // The destination may be an operand.
    mp_int g = fromInt(3);
    ASSERT_EQ(g.powerModuloConstantTime(fromInt(5), fromInt(7), g), 0);
    EXPECT_EQ(hexOf(g), "5");
}

// Failed allocations anywhere in the constant-time variant give MemoryError, never a wrong
// value.
TEST(MpInt, PowerModuloConstantTimeAllocationFailure) {
    StorageHooks hooks;
    mp_int g, x, p, expected;
    setHex(g, std::string(100, '7'));
    setHex(x, std::string(40, 'e'));
    setHex(p, std::string(100, 'd') + "1");
    // The reference value is computed by the other variant while allocation is still unlimited.
    ASSERT_EQ(g.powerModulo(x, p, expected), 0);
    for (int n = 0; n < 40; ++n) {
        mp_int y;
        g_allocsLeft = n;
        int res = g.powerModuloConstantTime(x, p, y);
        g_allocsLeft = -1;
        ASSERT_TRUE(res == mp_int::MemoryError || res == 0) << n;
        if (res == 0) {
            // A success must also match the reference value. An allocation failure that was
            // ignored partway through would otherwise pass as a result.
            EXPECT_EQ(hexOf(y), hexOf(expected)) << n;
        }
    }
}

// RSA with Wycheproof's PKCS#1 v1.5 decryption keys: for every ciphertext c below n,
// c^d mod n by both variants agree, m^e mod n gives c back, the CRT halves c^dP mod p and
// c^dQ mod q are m mod p and m mod q (one at a time and as a pair), and a valid case decrypts
// to 00 02 PS 00 msg.
TEST(MpInt, PowerModuloRsaWycheproofKeys) {
    WycheproofFile f;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath("rsa_pkcs1_2048_test.json"), f,
                                       &error))
        << error;
    auto load = [](const zvtest::Bytes& b) {
        mp_int a;
        // EXPECT is used because the lambda returns a number, which rules out the ASSERT macros.
        EXPECT_TRUE(a.loadUnsignedBytes(b.data(), static_cast<int>(b.size())));
        return a;
    };
    int checked = 0;
    for (const WycheproofGroup& grp : f.groups) {
        mp_int n = load(grp.hex("privateKey.modulus"));
        mp_int e = load(grp.hex("privateKey.publicExponent"));
        mp_int d = load(grp.hex("privateKey.privateExponent"));
        mp_int p = load(grp.hex("privateKey.prime1"));
        mp_int q = load(grp.hex("privateKey.prime2"));
        mp_int dp = load(grp.hex("privateKey.exponent1"));
        mp_int dq = load(grp.hex("privateKey.exponent2"));
        for (const WycheproofTest& t : grp.tests) {
            SCOPED_TRACE(t.describe());
            mp_int c = load(t.hex("ct"));
            // A ciphertext at or above n cannot be recovered by the round trip below, since m^e
            // mod n is always less than n.
            if (c.compareMagnitude(n) >= 0) {
                continue;
            }
            mp_int m, m2, back, half, want;
            ASSERT_EQ(c.powerModuloConstantTime(d, n, m), 0);
            ASSERT_EQ(c.powerModulo(d, n, m2), 0);
            EXPECT_EQ(hexOf(m), hexOf(m2));
            ASSERT_EQ(m.powerModulo(e, n, back), 0);
            EXPECT_EQ(hexOf(back), hexOf(c));
            ASSERT_EQ(c.powerModuloConstantTime(dp, p, half), 0);
            ASSERT_EQ(m.modulo(p, want), 0);
            EXPECT_EQ(hexOf(half), hexOf(want));
            ASSERT_EQ(c.powerModuloConstantTime(dq, q, half), 0);
            // This value of want, m mod q, is used again for the second half of the pair, so the q
            // check has to stay the last one before it.
            ASSERT_EQ(m.modulo(q, want), 0);
            EXPECT_EQ(hexOf(half), hexOf(want));
            // Both halves at once.
            mp_int pairP, pairQ, wantP;
            ASSERT_EQ(c.powerModuloConstantTimePair(dp, p, pairP, dq, q, pairQ), 0);
            ASSERT_EQ(m.modulo(p, wantP), 0);
            EXPECT_EQ(hexOf(pairP), hexOf(wantP));
            EXPECT_EQ(hexOf(pairQ), hexOf(want));
            if (t.isValid()) {
                zvtest::Bytes msg = t.hex("msg");
                std::vector<uint8_t> em(static_cast<size_t>(m.unsignedByteCount()));
                ASSERT_EQ(m.storeUnsignedBytes(em.data(), static_cast<uint32_t>(em.size())),
                          mp_int::Ok);
                // The leading 00 of the padded message disappears in the number, so m has one byte
                // less than the modulus and starts with 02. With a 256-byte modulus that is 255
                // bytes.
                ASSERT_EQ(em.size(), static_cast<size_t>(n.unsignedByteCount() - 1));
                EXPECT_EQ(em[0], 2);
                // Sizes are unsigned, so this must hold before the subtraction below, which would
                // otherwise wrap around to a huge index.
                ASSERT_GT(em.size(), msg.size() + 1);
                // The separator byte right before the message, which fills the end of the block.
                EXPECT_EQ(em[em.size() - msg.size() - 1], 0);
                EXPECT_TRUE(
                    std::equal(msg.begin(), msg.end(), em.end() - static_cast<long>(msg.size())));
            }
            // Counts the ciphertexts that went through the checks, not the skipped ones.
            ++checked;
        }
    }
    // Guards against a test that passes because the file held few cases or the range check skipped
    // nearly all of them.
    EXPECT_GT(checked, 60);
}
