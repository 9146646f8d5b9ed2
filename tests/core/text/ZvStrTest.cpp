// C-string and number helpers: parsing and formatting tables, oracles from
// the C library (strtol, snprintf) and python's fnmatch, and the quicksort
// against std::sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/ZavoraQSorter.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "support/Hex.h"

namespace zavora {
namespace {

// ---------------------------------------------------------------------------
// Decimal parsing

TEST(ZvStr, DecimalParsingTable) {
    // consumed covers the skipped blanks, the sign and the digits, and is 0 when no digit is
    // found, even if blanks or a sign came first.
    struct Case {
        const char* text;
        int32_t value;
        uint32_t consumed;
    };
    // "  \t-45x" uses 6 characters: three blanks, the sign and two digits. Overflow is not an
    // error here. 4294967301 is 2^32 + 5, so it yields 5 and still consumes all ten digits.
    const Case cases[] = {
        {"123", 123, 3},
        {"  \t-45x", -45, 6},
        {"+7", 7, 2},
        {"-", 0, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"\n5", 0, 0},  // only spaces and tabs are skipped
        {"2147483647", 2147483647, 10},
        {"2147483648", INT32_MIN, 10},  // wraps in 32 bits
        {"-2147483648", INT32_MIN, 11},
        {"4294967296", 0, 10},
        {"4294967301", 5, 10},
        {"007", 7, 3},
        {"- 5", 0, 0},
    };
    for (const Case& c : cases) {
        // 99 matches no expected count, so a parser that forgets to write its out parameter fails
        // the check below.
        uint32_t used = 99;
        EXPECT_EQ(cstrToIntEx(c.text, used), c.value) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
        EXPECT_EQ(cstrToInt(c.text), c.value) << c.text;
    }
    uint32_t used = 99;
    EXPECT_EQ(cstrToIntEx(nullptr, used), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(cstrToInt(nullptr), 0);
}

// The limit n applies to digits only, and leading zeros use it up: "007" with n = 2 reads "00" and
// gives 0, while n = 3 reaches the 7.
TEST(ZvStr, BoundedDecimalParsingTable) {
    struct Case {
        const char* text;
        uint32_t n;
        int32_t value;
        uint32_t consumed;
    };
    // In "  -0012" with n = 3 the digits read are 0, 0 and 1. That gives -1 and a count of 2
    // blanks + 1 sign + 3 digits = 6.
    const Case cases[] = {
        {"-12", 2, -12, 3},    {"007", 2, 0, 2}, {"007", 3, 7, 3}, {"12345", 3, 123, 3},
        {"  -0012", 3, -1, 6},  // blanks and sign do not count against n
        {"0", 5, 0, 1},        {"12", 0, 0, 0},  {"x", 3, 0, 0},   {"-000", 2, 0, 3},
    };
    for (const Case& c : cases) {
        uint32_t used = 99;
        EXPECT_EQ(cstrToIntN(c.text, c.n, used), c.value) << c.text << " n=" << c.n;
        EXPECT_EQ(used, c.consumed) << c.text << " n=" << c.n;
    }
    uint32_t used = 99;
    EXPECT_EQ(cstrToIntN(nullptr, 4, used), 0);
    EXPECT_EQ(used, 0u);
}

// Each row drives two parsers that differ on signs: cstrToUIntEx accepts a leading plus,
// cstrToUIntN stops at it and consumes nothing. Both reject a minus, and both wrap at 2^32.
TEST(ZvStr, UnsignedParsingTable) {
    struct Case {
        const char* text;
        uint32_t n;  // for cstrToUIntN
        uint32_t exValue;
        uint32_t exConsumed;
        uint32_t nValue;
        uint32_t nConsumed;
    };
    // " 123456" with n = 3 shows the split: the unbounded parser takes all 7 characters, the
    // bounded one takes the blank and three digits, 4 in total. "0009" with n = 3 spends its limit
    // on zeros and gives 0.
    const Case cases[] = {
        {"+5", 4, 5, 2, 0, 0},
        {"4294967295", 10, 4294967295u, 10, 4294967295u, 10},
        {"4294967296", 10, 0, 10, 0, 10},
        {" 123456", 3, 123456, 7, 123, 4},
        {"-5", 4, 0, 0, 0, 0},
        {"0009", 3, 9, 4, 0, 3},
        {"42", 0, 42, 2, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t used = 99;
        EXPECT_EQ(cstrToUIntEx(c.text, used), c.exValue) << c.text;
        EXPECT_EQ(used, c.exConsumed) << c.text;
        // Set back to 99 so that the count left by cstrToUIntEx cannot satisfy the check on
        // cstrToUIntN.
        used = 99;
        EXPECT_EQ(cstrToUIntN(c.text, c.n, used), c.nValue) << c.text;
        EXPECT_EQ(used, c.nConsumed) << c.text;
    }
}

// ---------------------------------------------------------------------------
// strtol-style parsing, checked against the C library's strtol (a 64-bit long
// here) narrowed by the 32-bit saturation rule.

int64_t clamp32(long v) {
    // The test strings have at most 14 characters, so even 14 hex digits (56 bits) fit a 64-bit
    // long. strtol itself therefore does not saturate, and this clamp is the only narrowing:
    // 0xFFFFFFFF is 4294967295 and becomes 2147483647.
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return v;
}

// Random strings mix blanks, signs, prefixes and digits, so odd sequences such as a sign before a
// bare "0x" are compared with strtol in both value and consumed length.
TEST(ZvStr, HexAndOctalParsingAgreeWithStrtol) {
    const char alphabet[] = " \t\n+-0xX17aAfFgG";
    // A fixed seed keeps the engine's sequence the same from run to run, so a failing string can
    // be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> len(0, 14);
    // The upper bound is inclusive and sizeof counts the terminating NUL. With 16 characters
    // sizeof is 17, and 17 - 2 = 15 is the last real index.
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
    std::uniform_int_distribution<int> digit(0, 15);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        int n = len(rng);
        for (int k = 0; k < n; ++k) {
            // Half of the characters hex digits, so long numbers occur.
            s += (k % 2 == 0) ? alphabet[pick(rng)] : "0123456789abcdef"[digit(rng)];
        }
        for (int base : {16, 8}) {
            char* end = nullptr;
            long ref = std::strtol(s.c_str(), &end, base);
            // strtol leaves end at the start of the string when it converts nothing, which gives
            // the expected count of 0, even after leading blanks.
            uint32_t refConsumed = static_cast<uint32_t>(end - s.c_str());
            uint32_t used = 99;
            uint32_t got = base == 16 ? hexToUIntEx(s.c_str(), used) : octToUIntEx(s.c_str(), used);
            // The parsers return the signed result in an unsigned type, so "-1" arrives as
            // 0xFFFFFFFF. Casting back to int32_t restores the sign before the comparison with the
            // clamped value.
            ASSERT_EQ(static_cast<int32_t>(got), clamp32(ref))
                << "base " << base << " '" << s << "'";
            ASSERT_EQ(used, refConsumed) << "base " << base << " '" << s << "'";
        }
        // atoi's rules: base 10 with the same saturation.
        long ref10 = std::strtol(s.c_str(), nullptr, 10);
        // cstrAtoi saturates where cstrToInt wraps: for 4294967301 this one must give INT32_MAX,
        // the other gives 5. The two are not interchangeable on overflow.
        ASSERT_EQ(cstrAtoi(s.c_str()), clamp32(ref10)) << "'" << s << "'";
    }
}

TEST(ZvStr, HexParsingTable) {
    struct Case {
        const char* text;
        uint32_t value;
        uint32_t consumed;
    };
    // Results saturate to the signed 32-bit range although the return type is unsigned, so
    // "FFFFFFFF" gives 0x7FFFFFFF, and "-80000001" stops at 0x80000000, the bit pattern of
    // INT32_MIN. A newline counts as a blank here, unlike in cstrToIntEx.
    const Case cases[] = {
        {"FFFFFFFF", 0x7FFFFFFFu, 8},
        {"0x1A", 26, 4},
        {"-1", 0xFFFFFFFFu, 2},
        {"-80000000", 0x80000000u, 9},
        {"-80000001", 0x80000000u, 9},
        {"7fffffff", 0x7FFFFFFFu, 8},
        {"0xg", 0, 1},  // "0" then a non-digit
        {"  \n+ff;", 255, 6},
        {"zz", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t used = 99;
        EXPECT_EQ(hexToUIntEx(c.text, used), c.value) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
        EXPECT_EQ(hexToUInt(c.text), c.value) << c.text;
    }
    uint32_t used = 99;
    EXPECT_EQ(hexToUIntEx(nullptr, used), 0u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(hexToUInt(nullptr), 0u);
    // The right-hand 0644 is a C octal literal, 420 in decimal. The leading zero in the text is
    // read as an ordinary digit and counted.
    EXPECT_EQ(octToUIntEx("0644", used), 0644u);
    EXPECT_EQ(used, 4u);
    // 8 is not an octal digit, so parsing stops before the first character and nothing is
    // consumed.
    EXPECT_EQ(octToUIntEx("89", used), 0u);
    EXPECT_EQ(used, 0u);
}

TEST(ZvStr, BoundedHexParsingTable) {
    struct Case {
        const char* text;
        uint32_t n;
        uint32_t value;
        uint32_t consumed;
    };
    // Leading blanks do not count against n, but they do count as consumed: "\t\tff" with n = 1
    // reads one F and reports 3. "ABCDEF012" with n = 20 is cut to ABCDEF01, which exceeds
    // INT32_MAX and saturates; with n = 6 the value 0xABCDEF fits.
    const Case cases[] = {
        {"AB", 4, 0xAB, 2},
        {"ABCDEF012", 20, 0x7FFFFFFF, 8},  // at most 8 characters, saturated
        {"ABCDEF012", 6, 0xABCDEF, 6},
        {"  1g", 4, 1, 4},  // counts every copied character, digit or not
        {"\t\tff", 1, 0xF, 3},
        {"ff", 0, 0, 0},
        {"12345678", 8, 0x12345678, 8},
    };
    for (const Case& c : cases) {
        uint32_t used = 99;
        EXPECT_EQ(hexToUIntN(c.text, c.n, used), c.value) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
        // hexNToUInt must give the same value as hexToUIntN and differs only in not reporting a
        // count.
        EXPECT_EQ(hexNToUInt(c.text, c.n), c.value) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Writers, checked against snprintf on edge and random values.

TEST(ZvStr, NumberWritersAgreeWithSnprintf) {
    // Values sit on both sides of the places where the output changes length or sign: 8, 16, 32
    // and 64 bits, and 9 against 10.
    std::vector<uint64_t> values = {0,
                                    1,
                                    9,
                                    10,
                                    0x7F,
                                    0xFF,
                                    0x100,
                                    0xFFFF,
                                    0x10000,
                                    0x7FFFFFFF,
                                    0x80000000,
                                    0xFFFFFFFF,
                                    0x1A4,
                                    1000000000,
                                    4294967295ull,
                                    0x8000000000000000ull,
                                    0xFFFFFFFFFFFFFFFFull,
                                    9223372036854775807ull};
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Shifting by 0 to 63 bits varies the magnitude. Unshifted 64-bit random numbers would
        // nearly all have 19 or 20 decimal digits, and short outputs would hardly be tested.
        values.push_back(rng() >> (rng() % 64));
    }
    // The longest text written is "-9223372036854775808", 20 characters plus the NUL, so 32 bytes
    // leave room.
    char got[32];
    char want[32];
    for (uint64_t v64 : values) {
        // The 32-bit writers see only the low half of each value, once as unsigned and once as
        // signed. 0x80000000 thus tests 2147483648 in one writer and INT32_MIN in the other.
        uint32_t v = static_cast<uint32_t>(v64);
        int32_t sv = static_cast<int32_t>(v);

        uint32_t len = intToStr(sv, got);
        std::snprintf(want, sizeof(want), "%d", sv);
        ASSERT_STREQ(got, want);
        ASSERT_EQ(len, std::strlen(want));

        len = uintToStr(v, got);
        std::snprintf(want, sizeof(want), "%u", v);
        ASSERT_STREQ(got, want);
        ASSERT_EQ(len, std::strlen(want));

        // Despite its name, u64ToStr takes and prints a signed number: all 64 bits set must come
        // out as "-1".
        len = u64ToStr(static_cast<int64_t>(v64), got);
        std::snprintf(want, sizeof(want), "%lld", static_cast<long long>(v64));
        ASSERT_STREQ(got, want);
        ASSERT_EQ(len, std::strlen(want));

        byteToHexUpper(static_cast<uint8_t>(v), got);
        std::snprintf(want, sizeof(want), "%02X", v & 0xFF);
        ASSERT_STREQ(got, want);
        byteToHexLower(static_cast<uint8_t>(v), got);
        std::snprintf(want, sizeof(want), "%02x", v & 0xFF);
        ASSERT_STREQ(got, want);
        // The whole 32-bit value is passed, so the writer itself must drop the upper half: 0x10000
        // has to print as "0000".
        u16ToHexUpper(v, got);
        std::snprintf(want, sizeof(want), "%04X", v & 0xFFFF);
        ASSERT_STREQ(got, want);
        u16ToHexLower(v, got);
        std::snprintf(want, sizeof(want), "%04x", v & 0xFFFF);
        ASSERT_STREQ(got, want);
        u32ToHexUpper(v, got);
        std::snprintf(want, sizeof(want), "%08X", v);
        ASSERT_STREQ(got, want);
        u32ToHexLower(v, got);
        std::snprintf(want, sizeof(want), "%08x", v);
        ASSERT_STREQ(got, want);
        // Without padding 0x1A4 prints as "1A4" instead of "000001A4", and zero must still print
        // one digit.
        u32ToHexUpperNoPad(v, got);
        std::snprintf(want, sizeof(want), "%X", v);
        ASSERT_STREQ(got, want);
        u32ToHexLowerNoPad(v, got);
        std::snprintf(want, sizeof(want), "%x", v);
        ASSERT_STREQ(got, want);
        // A 32-bit value needs at most 11 octal digits, and the writer caps minDigits there.
        // Requests of 12 and 40 must print the same as 11; taken literally, 40 digits would not
        // fit the 32-byte buffer.
        for (uint32_t minDigits : {0u, 1u, 4u, 11u, 12u, 40u}) {
            u32ToOctal(v, minDigits, got);
            // The star in the format takes the field width from an int argument, hence the cast of
            // the capped width.
            std::snprintf(want, sizeof(want), "%0*o", static_cast<int>(std::min(minDigits, 11u)),
                          v);
            ASSERT_STREQ(got, want) << "min " << minDigits;
        }
    }
}

TEST(ZvStr, NumberWriterEdges) {
    char out[32];
    // The length is 11, a sign and ten digits. INT32_MIN is the edge for a writer that negates
    // first, because +2147483648 does not fit in int32_t.
    EXPECT_EQ(intToStr(INT32_MIN, out), 11u);
    EXPECT_STREQ(out, "-2147483648");
    // 0x1A4 is 420 = 6*64 + 4*8 + 4, so the three digits 644 are padded to four.
    u32ToOctal(0x1A4, 4, out);
    EXPECT_STREQ(out, "0644");
    u32ToOctal(0, 0, out);
    EXPECT_STREQ(out, "0");
    // Eleven digits of 3 bits would hold 33 bits, so the leading digit of a full 32-bit value
    // carries only 2 bits and is 3.
    u32ToOctal(0xFFFFFFFF, 1, out);
    EXPECT_STREQ(out, "37777777777");
    u64ToStr(INT64_MIN, out);
    EXPECT_STREQ(out, "-9223372036854775808");
    // Null outputs are ignored.
    EXPECT_EQ(intToStr(5, nullptr), 0u);
    // A return of 0 marks that nothing was written; a successful call returns at least 1, since
    // even zero has a digit.
    EXPECT_EQ(uintToStr(5, nullptr), 0u);
    EXPECT_EQ(u64ToStr(5, nullptr), 0u);
    u32ToHexUpper(5, nullptr);
    u32ToOctal(5, 3, nullptr);
    byteToHexLower(5, nullptr);
}

// ---------------------------------------------------------------------------
// Memory, byte order and C strings

TEST(ZvStr, MemoryAndByteOrder) {
    // Asking for zero elements gives null rather than an empty block, so callers cannot treat null
    // as a sure sign of exhausted memory.
    EXPECT_EQ(allocBytes(0), nullptr);
    EXPECT_EQ(allocU16Array(0), nullptr);
    EXPECT_EQ(allocU32Array(0), nullptr);
    deleteBytes(nullptr);
    uint32_t* words = allocU32Array(4);
    ASSERT_NE(words, nullptr);
    // The size is in bytes: 16 covers all four words, and checking the last word shows that the
    // fill reached the end.
    memFill(words, 0xAB, 16);
    EXPECT_EQ(words[3], 0xABABABABu);
    deleteBytes(words);

    unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first argument selects the byte order of the data, true for little-endian. The host's
    // own order must not affect the result.
    EXPECT_EQ(load16(true, b), 0x0201);
    EXPECT_EQ(load16(false, b), 0x0102);
    EXPECT_EQ(load32(true, b), 0x04030201u);
    EXPECT_EQ(load32(false, b), 0x01020304u);
    EXPECT_EQ(load32(true, nullptr), 0u);
    store32(false, 0xA1B2C3D4, b);
    EXPECT_EQ(zvtest::toHex(b, 4), "a1b2c3d4");
    store32(true, 0xA1B2C3D4, b);
    EXPECT_EQ(zvtest::toHex(b, 4), "d4c3b2a1");
    // Only bytes 4 and 5 change. Bytes 6 and 7 keep their initial 7 and 8, which show up in the
    // reversed buffer below.
    store16(false, 0x1234, b + 4);
    EXPECT_EQ(zvtest::toHex(b + 4, 2), "1234");
    store16(true, 0x1234, nullptr);
    reverseBytes(b, 8);
    EXPECT_EQ(zvtest::toHex(b, 8), "08073412a1b2c3d4");
    // With an odd length the middle byte has no partner and must stay in place.
    unsigned char r[5] = {1, 2, 3, 4, 5};
    reverseBytes(r, 5);
    EXPECT_EQ(zvtest::toHex(r, 5), "0504030201");
    reverseBytes(nullptr, 5);
    // A null source must leave r untouched; the expected bytes after the next copy depend on it.
    memCopy(r, nullptr, 5);
    // The source 05 04 03 02 moves up by one. A plain forward byte loop would read bytes it had
    // already overwritten and give 0505050505.
    memCopy(r + 1, r, 4);  // overlapping copy is safe
    EXPECT_EQ(zvtest::toHex(r, 5), "0505040302");
    EXPECT_EQ(memCompare(r, r + 1, 0), 0);
    EXPECT_LT(memCompare("ab", "ac", 2), 0);
    // This holds on little-endian machines only, so the test fails on a big-endian host.
    EXPECT_TRUE(isLittleEndianHost());
}

TEST(ZvStr, NullTolerantStringFunctions) {
    EXPECT_EQ(cstrLen(nullptr), 0u);
    EXPECT_EQ(cstrLen("abc"), 3u);
    // Null compares as an empty string: equal to "" and below any non-empty text.
    EXPECT_EQ(cstrCmp(nullptr, ""), 0);
    EXPECT_LT(cstrCmp(nullptr, "a"), 0);
    EXPECT_EQ(cstrICmp("HeLLo", "hello"), 0);
    // Underscore is 0x5F, below 'a' (0x61) but above 'A' (0x41), so the sign of the result reveals
    // the direction of folding.
    EXPECT_LT(cstrICmp("_", "A"), 0);        // folds to lower case, as the C library does
    EXPECT_NE(cstrICmp("\xE9", "\xC9"), 0);  // ASCII letters only
    EXPECT_EQ(cstrNCmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(cstrNICmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(cstrNICmp("ABCx", "abcy", 4), 0);
    EXPECT_EQ(cstrNICmp(nullptr, "", 5), 0);

    char buf[8];
    // The filler shows exactly how far each copy writes: the sixth byte must still be 'z' after
    // padding to 5, and the fourth after copying 3.
    std::memset(buf, 'z', sizeof(buf));
    cstrNCopyPad(buf, "ab", 5);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0z", 6));
    std::memset(buf, 'z', sizeof(buf));
    cstrNCopyPad(buf, "abcdefg", 3);
    EXPECT_EQ(std::string(buf, 4), "abcz");  // no NUL when the source is as long as n
    // The two calls with a null argument only have to return. What buf holds after them is not
    // checked, because the next copy overwrites it.
    cstrCpy(buf, nullptr);
    cstrCpy(nullptr, "x");
    cstrCpy(buf, "hi");
    EXPECT_STREQ(buf, "hi");

    const char* s = "a.b.c";
    EXPECT_EQ(cstrChr(s, '.'), s + 1);
    EXPECT_EQ(cstrChr(nullptr, '.'), nullptr);
    EXPECT_EQ(cstrRChr(s, '.'), s + 3);
    EXPECT_EQ(cstrRChr(s, 'x'), nullptr);
    EXPECT_EQ(cstrChrEither(s, 'x', 'b'), s + 2);
    // 'a' stands at offset 0, yet offset 4 is expected, so callers cannot rely on getting the
    // earliest of the two characters.
    EXPECT_EQ(cstrChrEither(s, 'c', 'a'), s + 4);
    EXPECT_EQ(cstrChrEither(s, 'x', 'y'), nullptr);
    EXPECT_EQ(cstrStr(s, "b.c"), s + 2);
    // A null search string acts like an empty one and matches at the start, whereas cstrIStr
    // returns null for a null or empty one.
    EXPECT_EQ(cstrStr(s, nullptr), s);
    EXPECT_EQ(cstrStr(nullptr, "a"), nullptr);

    EXPECT_TRUE(isAscii7(nullptr));
    EXPECT_TRUE(isAscii7("plain \x7f"));
    EXPECT_FALSE(isAscii7("caf\xc3\xa9"));
    EXPECT_FALSE(hasXmlSpecialChars(nullptr));
    // Only &, < and > count as special. Quotes do not, so this check alone does not tell whether
    // text needs escaping inside an attribute value.
    EXPECT_FALSE(hasXmlSpecialChars("a'b\"c"));
    for (const char* t : {"a&b", "<", "x>"}) {
        EXPECT_TRUE(hasXmlSpecialChars(t)) << t;
    }
}

TEST(ZvStr, LibraryCaseFolding) {
    EXPECT_EQ(foldCase('a'), 'A');
    EXPECT_EQ(foldCase('z'), 'Z');
    EXPECT_EQ(foldCase('A'), 'A');
    // foldCase goes to upper case and also covers Latin-1, subtracting 0x20 from 0xE0 to 0xFE. The
    // range is taken whole, so the division sign 0xF7 turns into the multiplication sign 0xD7.
    // 0xFF stays, as its capital is not in Latin-1.
    EXPECT_EQ(foldCase(0xE0), 0xC0);
    EXPECT_EQ(foldCase(0xF7), 0xD7);
    EXPECT_EQ(foldCase(0xFE), 0xDE);
    EXPECT_EQ(foldCase(0xFF), 0xFF);
    EXPECT_EQ(foldCase('{'), '{');

    struct Case {
        const char* text;
        const char* sub;
        int at;  // -1: not found
    };
    // "aaab" with "aab" needs a restart at offset 1 after a partial match at 0. "\xff" must not
    // match "\xdf", although they differ by 0x20, because 0xFF is not folded.
    const Case cases[] = {
        {"xxABCxx", "abc", 2}, {"abc", "ABC", 0},  {"abc", "", -1},
        {"", "a", -1},         {"ab", "abc", -1},  {"caf\xc9!", "\xe9", 3},
        {"\xff", "\xdf", -1},  {"aaab", "aab", 1}, {"xyz", "Z", 2},
    };
    for (const Case& c : cases) {
        const char* hit = cstrIStr(c.text, c.sub);
        EXPECT_EQ(hit == nullptr ? -1 : static_cast<int>(hit - c.text), c.at)
            << c.text << "/" << c.sub;
    }
    EXPECT_EQ(cstrIStr(nullptr, "a"), nullptr);
    EXPECT_EQ(cstrIStr("a", nullptr), nullptr);

    struct EqCase {
        const char* a;
        const char* b;
        uint32_t n;
        bool equal;
    };
    // Comparison ends at n characters or at a common end of string, so "ab" and "AB" are equal
    // with n = 10. A string that ends early differs from a longer one as soon as n reaches past
    // its end, and n = 0 is equal for any text.
    const EqCase eq[] = {
        {"Hello", "hELLO", 5, true}, {"Hello", "help", 3, true}, {"Hello", "help", 4, false},
        {"ab", "AB", 10, true},      {"ab", "abc", 10, false},   {"abc", "ab", 3, false},
        {"", "", 3, true},           {"x", "y", 0, true},        {"\xe9", "\xc9", 1, true},
    };
    for (const EqCase& c : eq) {
        EXPECT_EQ(cstrEqualsNoCaseN(c.a, c.b, c.n), c.equal) << c.a << "/" << c.b << " " << c.n;
    }
    EXPECT_FALSE(cstrEqualsNoCaseN(nullptr, "a", 1));
}

TEST(ZvStr, GetEnvVarAppends) {
    ASSERT_EQ(setenv("ZV_TEST_ENV_VALUE", "some value", 1), 0);
    unsetenv("ZV_TEST_ENV_UNSET");
    // The buffer starts non-empty to show that getEnvVar appends and does not replace.
    StringBuffer sb("x=");
    EXPECT_TRUE(getEnvVar("ZV_TEST_ENV_VALUE", sb));
    EXPECT_STREQ(sb.getString(), "x=some value");
    // An unset variable still returns true and adds nothing, so the return value does not tell
    // whether the variable exists.
    EXPECT_TRUE(getEnvVar("ZV_TEST_ENV_UNSET", sb));
    EXPECT_STREQ(sb.getString(), "x=some value");
    unsetenv("ZV_TEST_ENV_VALUE");
}

// ---------------------------------------------------------------------------
// Wildcards

TEST(ZvStr, WildcardTable) {
    struct Case {
        const char* text;
        const char* pattern;
        bool caseSensitive;
        bool match;
    };
    // A star may match nothing, but literals around it need characters of their own: "a*a" matches
    // "aa" and not "a". For "*abc" on "abcabc" the star has to reach past the first "abc", so a
    // matcher that settles for the first hit would fail.
    const Case cases[] = {
        {"a.txt", "*.txt", true, true},
        {".txt", "*.txt", true, true},
        {"aXbYc", "a*b*c", true, true},
        {"abc", "a*b*c", true, true},
        {"acb", "a*b*c", true, false},
        {"a.txt", "*.TXT", false, true},
        {"a.txt", "*.TXT", true, false},
        {"", "*", true, true},
        {"", "**", true, true},
        {"", "", true, true},
        {"", "a", true, false},
        {"a", "", true, false},
        {"abc", "abc", true, true},
        {"abc", "ABC", false, true},
        {"abc", "ab", true, false},
        {"ab", "a*b*", true, true},
        {"a", "a*a", true, false},
        {"aa", "a*a", true, true},
        {"abcabc", "*abc", true, true},
        {"abXab", "ab**ab", true, true},
        {"a?c", "a?c", true, true},
        {"abc", "a?c", true, false},  // no single-character wildcard
        {"x", "***", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcardMatchImpl(c.text, c.pattern, c.caseSensitive), c.match)
            << "'" << c.text << "' ~ '" << c.pattern << "'";
        EXPECT_EQ(wildcardMatch(c.text, c.pattern, c.caseSensitive), c.match);
    }
    EXPECT_TRUE(wildcardMatchImpl(nullptr, nullptr, true));
    EXPECT_TRUE(wildcardMatchImpl(nullptr, "**", true));
    EXPECT_FALSE(wildcardMatchImpl("a", nullptr, true));
    // The two entry points differ on null: wildcardMatchImpl treats it as an empty string, while
    // wildcardMatch returns false for a null text even against "*".
    EXPECT_FALSE(wildcardMatch(nullptr, "*", true));
    EXPECT_FALSE(wildcardMatch("a", nullptr, true));
}

// Star-only patterns generated and judged by python's fnmatch.fnmatchcase;
// the case-insensitive run compares the lower-cased forms.
TEST(ZvStr, WildcardAgreesWithPythonFnmatch) {
    // The letters leave out ? and [, which fnmatch treats as special and wildcardMatch does not,
    // and |, which separates the output fields. Listing the star twice makes it more frequent in
    // patterns.
    const char* program = R"PY(
import fnmatch, random
rnd = random.Random(2024)
for i in range(4000):
    text = ''.join(rnd.choice('aAbB.') for _ in range(rnd.randint(0, 9)))
    pat = ''.join(rnd.choice('aAbB.**') for _ in range(rnd.randint(0, 7)))
    exact = fnmatch.fnmatchcase(text, pat)
    nocase = fnmatch.fnmatchcase(text.lower(), pat.lower())
    print('%s|%s|%d|%d' % (text, pat, exact, nocase))
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream lines(out);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        size_t p1 = line.find('|');
        size_t p2 = line.find('|', p1 + 1);
        size_t p3 = line.find('|', p2 + 1);
        ASSERT_NE(p3, std::string::npos) << line;
        std::string text = line.substr(0, p1);
        // For the line "aB|a*|1|1" the bars are at 2, 5 and 7, so the pattern is the 2 characters
        // from index 3, and the two flags are at 6 and 8.
        std::string pat = line.substr(p1 + 1, p2 - p1 - 1);
        bool exact = line[p2 + 1] == '1';
        bool nocase = line[p3 + 1] == '1';
        ASSERT_EQ(wildcardMatch(text.c_str(), pat.c_str(), true), exact)
            << "'" << text << "' ~ '" << pat << "'";
        ASSERT_EQ(wildcardMatch(text.c_str(), pat.c_str(), false), nocase)
            << "'" << text << "' ~ '" << pat << "' ignoring case";
        ++checked;
    }
    // Without this count, empty or shortened output from the script would let the test pass with
    // few or no comparisons.
    EXPECT_EQ(checked, 4000);
}

// ---------------------------------------------------------------------------
// Quicksort

// Orders 32-bit integers ascending (mode 1) or descending (mode 2) and counts
// its calls.
class IntSorter : public ZavoraQSorter {
public:
    // The sorter hands over raw element addresses, so the integers are copied out with memcpy
    // instead of being read through a cast pointer that might be misaligned.
    int32_t compare(int32_t mode, const void* a, const void* b) override {
        ++calls;
        int32_t x;
        int32_t y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        // This gives -1, 0 or 1. A plain x - y could overflow, for example INT32_MIN - 1, and
        // report the wrong order.
        int32_t r = (x > y) - (x < y);
        return mode == 2 ? -r : r;
    }
    // The count keeps growing over successive sorts; a test that checks it must use a new sorter
    // or set it to 0 first.
    long calls = 0;
};

// Orders 3-byte records by their first two bytes (the third is a tag), so
// that equal keys occur and the byte-wise exchange is used.
class Rec3Sorter : public ZavoraQSorter {
public:
    int32_t compare(int32_t, const void* a, const void* b) override { return std::memcmp(a, b, 2); }
};

TEST(QuickSort, AgreesWithStdSortOnRandomArrays) {
    std::mt19937 rng(99);
    IntSorter sorter;
    for (uint32_t n : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 9u, 39u, 40u, 41u, 42u, 100u, 1000u, 5000u}) {
        // The range 3 leaves only four distinct values and so many duplicates, while INT32_MAX
        // switches to the full signed range, negatives included.
        for (int range : {3, 1000, INT32_MAX}) {
            std::uniform_int_distribution<int32_t> dist(range == INT32_MAX ? INT32_MIN : 0, range);
            std::vector<int32_t> v(n);
            for (int32_t& x : v) {
                x = dist(rng);
            }
            std::vector<int32_t> want = v;
            std::sort(want.begin(), want.end());
            std::vector<int32_t> got = v;
            quickSort(got.data(), n, 4, 1, &sorter);
            ASSERT_EQ(got, want) << "n " << n << " range " << range;
            // Equal integers cannot be told apart, so the reversed ascending result is the one
            // correct descending result, whether or not the sort is stable.
            std::reverse(want.begin(), want.end());
            // Start again from the unsorted input; otherwise the descending run would only ever
            // see sorted data.
            got = v;
            quickSort(got.data(), n, 4, 2, &sorter);
            ASSERT_EQ(got, want) << "descending n " << n << " range " << range;
        }
    }
}

TEST(QuickSort, ByteWiseRecordsKeepTheirContents) {
    std::mt19937 rng(5);
    Rec3Sorter sorter;
    for (uint32_t n : {6u, 7u, 30u, 41u, 500u}) {
        std::vector<unsigned char> recs(n * 3);
        for (uint32_t i = 0; i < n; ++i) {
            recs[i * 3] = static_cast<unsigned char>(rng() % 4);
            recs[i * 3 + 1] = static_cast<unsigned char>(rng() % 256);
            // The tag is the original index modulo 256, so it identifies a record fully only up to
            // 256 records. With n = 500, records 0 and 256 share tag 0.
            recs[i * 3 + 2] = static_cast<unsigned char>(i);
        }
        // Sort at an odd address so neither the base nor the size allows words.
        std::vector<unsigned char> buf(recs.size() + 1);
        // The same offset of 1 must be used when passing the base and when reading records back,
        // as in &buf[1 + i * 3].
        std::memcpy(buf.data() + 1, recs.data(), recs.size());
        quickSort(buf.data() + 1, n, 3, 1, &sorter);

        std::vector<std::string> want;
        std::vector<std::string> got;
        for (uint32_t i = 0; i < n; ++i) {
            want.emplace_back(reinterpret_cast<const char*>(&recs[i * 3]), 3);
            got.emplace_back(reinterpret_cast<const char*>(&buf[1 + i * 3]), 3);
        }
        // Only neighbouring keys are compared and ties are allowed, since the order of equal keys
        // is left open. This must run before got is sorted again below, or it would prove nothing
        // about quickSort.
        for (uint32_t i = 1; i < n; ++i) {
            ASSERT_LE(std::memcmp(got[i - 1].data(), got[i].data(), 2), 0) << "n " << n;
        }
        // Sorting both lists by all three bytes removes the freedom in the order of ties. Any
        // record lost, duplicated or mixed from two others then shows up as a difference.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "records lost or changed, n " << n;
    }
}

TEST(QuickSort, NoQuadraticBehaviourOnPatternedInput) {
    const uint32_t n = 100000;
    std::vector<std::vector<int32_t>> inputs(4, std::vector<int32_t>(n));
    for (uint32_t i = 0; i < n; ++i) {
        inputs[0][i] = static_cast<int32_t>(i);                      // sorted
        inputs[1][i] = static_cast<int32_t>(n - i);                  // reversed
        inputs[2][i] = 7;                                            // all equal
        // Values rise from 0 to 49999, then fall from 50000 to 1, so nearly every value occurs
        // twice, once in each half.
        inputs[3][i] = static_cast<int32_t>(i < n / 2 ? i : n - i);  // organ pipe
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
        // A new sorter for each input keeps the call count separate, so the limit applies to one
        // sort at a time.
        IntSorter sorter;
        std::vector<int32_t> want = inputs[k];
        std::sort(want.begin(), want.end());
        quickSort(inputs[k].data(), n, 4, 1, &sorter);
        EXPECT_EQ(inputs[k], want) << "input " << k;
        // n log2 n is about 1.7 million; quadratic would be 5e9.
        EXPECT_LT(sorter.calls, 6000000) << "input " << k;
    }
}

TEST(QuickSort, SmallAndEqualArrays) {
    IntSorter sorter;
    // 41 equal elements stay as they are.
    std::vector<int32_t> same(41, 3);
    quickSort(same.data(), 41, 4, 1, &sorter);
    EXPECT_EQ(same, std::vector<int32_t>(41, 3));
    // 6 sorted elements: one insertion-sort pass, 5 comparisons.
    std::vector<int32_t> six = {1, 2, 3, 4, 5, 6};
    // The 41-element sort above has already added to the counter.
    sorter.calls = 0;
    quickSort(six.data(), 6, 4, 1, &sorter);
    EXPECT_EQ(sorter.calls, 5);
    // Null arguments are ignored.
    quickSort(nullptr, 5, 4, 1, &sorter);
    quickSort(six.data(), 6, 4, 1, nullptr);
    // An element size of 0 is ignored like a null argument.
    quickSort(six.data(), 6, 0, 1, &sorter);
}

}  // namespace
}  // namespace zavora
