/*
 * Checks the UTF-8, UTF-32 and UTF-16 helpers with fixed vectors and with python as an independent
 * reference. Many of the byte inputs are first copied to heap blocks of their exact size, so that
 * an overread shows up under AddressSanitizer. The tests using python build their inputs first,
 * have them evaluated in one batch per expression, and then compare the results by index, so the
 * order of inputs and results must stay the same. Those tests are skipped when python gives no
 * complete answer. The tests share no state, and random data comes from fixed seeds, so a failure
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "encoding/PyRef.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

// Copies the content into a vector, which gtest can compare and print. An empty buffer is answered
// without touching getData(), so no range is built from its pointer.
Bytes bytes(const DataBuffer& db) {
    return db.getSize() ? Bytes(db.getData(), db.getData() + db.getSize()) : Bytes();
}

// Exact-size heap copy so that AddressSanitizer sees any read past the end.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& b) {
    // An empty input still gets a one-byte block, and the copy is skipped because data() of an
    // empty vector may be null. Callers pass the real size of 0 alongside the pointer.
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
    if (!b.empty()) {
        std::memcpy(p.get(), b.data(), b.size());
    }
    return p;
}

// Seeded random code points: mostly BMP (surrogates excluded), some astral.
std::vector<uint32_t> randomCodePoints(size_t n, uint64_t seed) {
    // Each code point uses four random bytes: three form a 24-bit value and the fourth picks one
    // of four ranges, so short and long UTF-8 forms all turn up often. The last range ends at
    // 0x10000 + 0xFFFFF = 0x10FFFF, the highest code point.
    Bytes r = zvtest::randomBytes(n * 4, seed);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t v = r[4 * i] | (r[4 * i + 1] << 8) | (r[4 * i + 2] << 16);
        uint32_t kind = r[4 * i + 3] % 4;
        uint32_t cp = kind == 0   ? v % 0x80
                      : kind == 1 ? v % 0x800
                      : kind == 2 ? v % 0x10000
                                  : 0x10000 + v % 0x100000;
        // Moves a surrogate down to 0xC800..0xCFFF, which keeps the count at n. A surrogate left
        // in would make python's strict UTF-32 decoder raise, and the whole comparison would be
        // skipped.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp -= 0x1000;
        }
        out.push_back(cp);
    }
    return out;
}

}  // namespace

// The check is structural: a lead byte must be followed by the right number of continuation bytes,
// and the value they encode is not judged.
TEST(UnicodeRoutines, IsValidUtf8) {
    struct Case {
        const char* hex;
        // Limit on how many bytes are examined, with 0 meaning the whole input. With a limit of 4,
        // an `ff` at offset 10 goes unnoticed, but a `c3` at offset 3 starts inside the limit, so
        // its second byte at offset 4 is still required.
        uint32_t max;
        bool valid;
    } cases[] = {
        {"", 0, true},
        {"41 7f 42", 0, true},
        {"c3 41", 0, false},
        {"41 c3", 0, false},
        {"ef bb bf", 0, true},
        {"ef bb bf c3 a9", 0, true},
        {"c0 80", 0, true},            // overlong forms are not this test's concern
        {"ed a0 80", 0, true},         // nor surrogates
        {"f4 90 80 80", 0, true},      // nor values above U+10FFFF
        {"f8 88 80 80 80", 0, false},  // five-byte leads are rejected
        {"80", 0, false},
        {"e2 82", 0, false},
        {"e2 82 ac", 0, true},
        {"41 41 41 41 41 41 41 41 41 41 ff", 4, true},
        {"41 41 41 c3", 4, false},  // a sequence starting inside must be complete
        {"41 41 41 c3 a9", 4, true},
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.hex);
        auto copy = exactCopy(b);
        EXPECT_EQ(isValidUtf8(copy.get(), static_cast<uint32_t>(b.size()), c.max), c.valid)
            << c.hex;
    }
    // A null pointer counts as valid text whatever length comes with it.
    EXPECT_TRUE(isValidUtf8(nullptr, 5, 0));
}

// Bytes that cannot start a sequence give 1, so a caller stepping by the result still moves
// forward. `e0 9f 80` gives 1 because a second byte below `a0` would be overlong, while the
// surrogate `ed a0 80` counts as a full 3. A sequence cut off by the end gives the bytes that are
// there, as `e2 82` gives 2.
TEST(UnicodeRoutines, SequenceLength) {
    struct Case {
        const char* hex;
        uint32_t len;
    } cases[] = {
        {"c3 a9", 2},       {"c0 80", 1},       {"ed a0 80", 3},    {"f4 90 80 80", 1},
        {"c3", 1},          {"41", 1},          {"e0 9f 80", 1},    {"e0 a0 80", 3},
        {"f0 8f 80 80", 1}, {"f0 90 80 80", 4}, {"f4 8f bf bf", 4}, {"f5 80 80 80", 1},
        {"e2 82", 2},       {"c3 41", 1},       {"80", 1},
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.hex);
        auto copy = exactCopy(b);
        EXPECT_EQ(utf8SequenceLength(copy.get(), static_cast<uint32_t>(b.size())), c.len) << c.hex;
    }
    // Zero is the answer for null or empty input, where there is nothing to step over.
    EXPECT_EQ(utf8SequenceLength(nullptr, 3), 0u);
    EXPECT_EQ(utf8SequenceLength("a", 0), 0u);
}

// Surrogates and values above U+10FFFF are encoded by their bits alone as long as they fit. Four
// bytes carry 3 + 6 + 6 + 6 = 21 bits, so 0x1FFFFF is the last value that does, and from 0x200000
// on the result is U+FFFD, `efbfbd`.
TEST(UnicodeRoutines, EncodeCodePoint) {
    struct Case {
        uint32_t cp;
        const char* hex;
    } cases[] = {
        {0x41, "41"},           {0xE9, "c3a9"},        {0x20AC, "e282ac"},
        {0xD800, "eda080"},     {0x1F600, "f09f9880"}, {0x10FFFF, "f48fbfbf"},
        {0x1FFFFF, "f7bfbfbf"}, {0x200000, "efbfbd"},  {0xFFFFFFFE, "efbfbd"},
        {0xFFFFFFFF, "efbfbd"},
    };
    for (const auto& c : cases) {
        uint8_t out[4];
        uint32_t n = 0;
        ASSERT_TRUE(utf8EncodeCodePoint(c.cp, out, n));
        EXPECT_EQ(toHex(out, n), c.hex) << std::hex << c.cp;
    }
    uint32_t n = 7;
    EXPECT_FALSE(utf8EncodeCodePoint(0x41, nullptr, n));
}

TEST(UnicodeRoutines, DecodeCodePoint) {
    const char smile[] = "\xF0\x9F\x98\x80x";
    uint32_t pos = 0;
    uint32_t v = utf8DecodeCodePoint(smile, pos);
    // A code point above the BMP comes back as a surrogate pair in one value, the high surrogate
    // in the low 16 bits. For U+1F600, 0x1F600 - 0x10000 = 0xF600, whose top ten bits give 0xD83D
    // and whose low ten give 0xDE00.
    EXPECT_EQ(v & 0xFFFF, 0xD83Du);
    EXPECT_EQ(v >> 16, 0xDE00u);
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(utf8DecodeCodePoint(smile, pos), static_cast<uint32_t>('x'));
    EXPECT_EQ(pos, 5u);
    // At the terminator the result is 0 and the position stays put, so calling again is harmless.
    EXPECT_EQ(utf8DecodeCodePoint(smile, pos), 0u);
    EXPECT_EQ(pos, 5u);

    pos = 0;
    EXPECT_EQ(utf8DecodeCodePoint("\xC3\xA9", pos), 0xE9u);
    EXPECT_EQ(pos, 2u);
    pos = 0;
    EXPECT_EQ(utf8DecodeCodePoint("\xE2\x82\xAC", pos), 0x20ACu);
    EXPECT_EQ(pos, 3u);

    // Sequences cut short by the terminator give 0 and stop on it, so a
    // caller looping until 0 never reads past the text.
    for (const char* cut : {"\xC3", "\xE2\x82", "\xF0\x9F\x98"}) {
        size_t len = std::strlen(cut);
        // The block ends right after the terminator, so a decoder that trusted the length implied
        // by the lead byte would read outside it.
        std::unique_ptr<char[]> copy(new char[len + 1]);
        std::memcpy(copy.get(), cut, len + 1);
        pos = 0;
        EXPECT_EQ(utf8DecodeCodePoint(copy.get(), pos), 0u);
        EXPECT_EQ(pos, len);
        EXPECT_EQ(utf8DecodeCodePoint(copy.get(), pos), 0u);
        EXPECT_EQ(pos, len);
    }
}

// The first sequence of every lead byte followed by continuation bytes at the
// edges of their ranges (and cut short), against python's strict decoder
// ('strict', and 'surrogatepass' for the surrogate mode).
TEST(UnicodeRoutines, NextCodePointMatchesPython) {
    // Values on both sides of each limit for a second byte: 7F/80 and BF/C0 bound continuation
    // bytes in general, 8F/90 is the limit after F0 and F4, and 9F/A0 the limit after E0 and ED.
    const uint8_t seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    const Bytes tails[] = {{}, {0x80}, {0x80, 0x80}, {0xBF, 0xBF}, {0x80, 0x41}};
    std::vector<Bytes> inputs;
    // Each lead gives one lone byte and 9 x 5 longer inputs, 46 in all, or 11776 over the 256
    // leads.
    for (int lead = 0; lead < 256; ++lead) {
        inputs.push_back({static_cast<uint8_t>(lead)});
        for (uint8_t second : seconds) {
            for (const Bytes& tail : tails) {
                Bytes b = {static_cast<uint8_t>(lead), second};
                b.insert(b.end(), tail.begin(), tail.end());
                inputs.push_back(b);
            }
        }
    }
    // Tries ever longer prefixes until one decodes, which is then the first sequence, and reports
    // its length and code point. `e2 82 ac` gives `3:20ac`, and input that has no decodable prefix
    // of up to four bytes gives `0`.
    const std::string prelude =
        "def first(b, errors):\n"
        "    for k in range(1, min(4, len(b)) + 1):\n"
        "        try:\n"
        "            s = b[:k].decode('utf-8', errors)\n"
        "        except UnicodeDecodeError:\n"
        "            continue\n"
        "        return '%d:%x' % (k, ord(s[0]))\n"
        "    return '0'\n";
    bool ok1 = false;
    bool ok2 = false;
    auto strictRef = zvtest::pyEach(inputs, prelude, "first(b, 'strict')", &ok1);
    auto passRef = zvtest::pyEach(inputs, prelude, "first(b, 'surrogatepass')", &ok2);
    if (!ok1 || !ok2) {
        GTEST_SKIP() << "python3 not available";
    }
    // pyEach returns each result as hex of its characters, so the answer `0` arrives as `30`. This
    // turns it back into text.
    const auto text = [](const std::string& hex) {
        Bytes b = fromHex(hex);
        return std::string(b.begin(), b.end());
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Bytes& b = inputs[i];
        auto copy = exactCopy(b);
        for (bool surrogates : {false, true}) {
            // Preset to a value that is no code point, so the check below can tell that a failed
            // call left the output alone.
            uint32_t cp = 0xFFFFFFFF;
            const uint32_t n = utf8NextCodePoint(copy.get(), b.size(), cp, surrogates);
            // Holds the result in the notation of the python helper, so that length and code point
            // are compared in one step.
            char got[24];
            if (n == 0) {
                std::snprintf(got, sizeof got, "0");
                EXPECT_EQ(cp, 0xFFFFFFFFu) << toHex(b);
            } else {
                std::snprintf(got, sizeof got, "%u:%x", n, cp);
            }
            EXPECT_EQ(got, text(surrogates ? passRef[i] : strictRef[i]))
                << toHex(b) << (surrogates ? " surrogatepass" : " strict");
        }
        // The strict mode takes exactly the sequences utf8ScanUnit calls well-formed.
        bool wellFormed = false;
        const uint32_t scanned =
            utf8ScanUnit(copy.get(), static_cast<uint32_t>(b.size()), wellFormed);
        uint32_t cp = 0;
        // For an ill-formed start the expected length is 0, whatever length utf8ScanUnit reports
        // for it.
        EXPECT_EQ(utf8NextCodePoint(copy.get(), b.size(), cp), wellFormed ? scanned : 0u)
            << toHex(b);
    }
}

// Every code point through utf8EncodeCodePoint and back.
TEST(UnicodeRoutines, NextCodePointReadsEveryEncodedCodePoint) {
    // The range includes the surrogates, which the encoder writes as three bytes. The strict call
    // must refuse those and the lenient one must return them unchanged. ASSERT ends the test at
    // the first failure, so one fault does not print a message for each of over a million values.
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        uint8_t enc[4];
        uint32_t len = 0;
        ASSERT_TRUE(utf8EncodeCodePoint(c, enc, len));
        const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
        uint32_t strict = 0;
        uint32_t lenient = 0;
        ASSERT_EQ(utf8NextCodePoint(enc, len, strict), surrogate ? 0u : len) << std::hex << c;
        ASSERT_EQ(utf8NextCodePoint(enc, len, lenient, true), len) << std::hex << c;
        ASSERT_EQ(lenient, c);
        if (!surrogate) {
            ASSERT_EQ(strict, c);
        }
        // One byte short of the sequence is not one.
        if (len > 1) {
            // Uses the lenient mode so that a surrogate, too, is refused here for its missing byte
            // and not for its value.
            ASSERT_EQ(utf8NextCodePoint(enc, len - 1, strict, true), 0u) << std::hex << c;
        }
    }
}

TEST(UnicodeRoutines, Utf32AndUtf8MatchPython) {
    std::vector<Bytes> utf32le;
    // The count of code points varies with the seed: seed 1 gives 7 and seed 11 gives 77 % 75 = 2.
    // No seed up to 40 gives 0, so empty buffers are tested separately at the end.
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        auto cps = randomCodePoints(seed * 7 % 75, seed);
        Bytes b;
        for (uint32_t cp : cps) {
            // Writes the low byte first whatever the host's byte order, so U+20AC becomes `ac 20
            // 00 00`.
            for (int k = 0; k < 4; ++k) {
                b.push_back(static_cast<uint8_t>(cp >> (8 * k)));
            }
        }
        utf32le.push_back(b);
    }
    bool ok1 = false;
    bool ok2 = false;
    auto utf8Ref = zvtest::pyEach(utf32le, "", "b.decode('utf-32-le').encode('utf-8')", &ok1);
    auto beRef = zvtest::pyEach(utf32le, "", "b.decode('utf-32-le').encode('utf-32-be')", &ok2);
    if (!ok1 || !ok2) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < utf32le.size(); ++i) {
        const Bytes& u32 = utf32le[i];
        DataBuffer in;
        ASSERT_TRUE(in.append(u32.data(), static_cast<uint32_t>(u32.size())));
        DataBuffer u8;
        // This conversion takes no byte order argument. The units given to it here are
        // little-endian and have no byte order mark.
        ASSERT_TRUE(utf32BufferToUtf8(in, u8));
        EXPECT_EQ(toHex(bytes(u8)), utf8Ref[i]);

        // The way back starts from python's UTF-8, not from the output above, so an error in one
        // direction cannot cancel one in the other.
        Bytes pyUtf8 = fromHex(utf8Ref[i]);
        auto copy = exactCopy(pyUtf8);
        DataBuffer le;
        DataBuffer be;
        EXPECT_TRUE(utf8ToUtf32(false, copy.get(), static_cast<uint32_t>(pyUtf8.size()), le));
        EXPECT_TRUE(utf8ToUtf32(true, copy.get(), static_cast<uint32_t>(pyUtf8.size()), be));
        EXPECT_EQ(bytes(le), u32);
        EXPECT_EQ(toHex(bytes(be)), beRef[i]);
        EXPECT_TRUE(isValidUtf8(copy.get(), static_cast<uint32_t>(pyUtf8.size()), 0));
    }
    DataBuffer out;
    // Three bytes cannot hold a whole UTF-32 unit, so the conversion fails. An empty buffer is a
    // valid input in both directions and produces no output.
    DataBuffer three;
    ASSERT_TRUE(three.append("abc", 3));
    EXPECT_FALSE(utf32BufferToUtf8(three, out));
    DataBuffer empty;
    EXPECT_TRUE(utf32BufferToUtf8(empty, out));
    EXPECT_TRUE(utf8BufferToUtf32(false, empty, out));
    EXPECT_EQ(out.getSize(), 0u);
}

// Ill-formed bytes make the call return false but do not stop it: they are dropped and the rest is
// still converted. In `e2 28 a1 41` the `e2` and the `a1` are dropped, leaving 28 and 41.
TEST(UnicodeRoutines, Utf8ToUtf32RejectsIllFormed) {
    struct Case {
        const char* in;
        bool ok;
        const char* outBe;  // big-endian units
    } cases[] = {
        {"80 41", false, "00000041"},
        {"41 c3", false, "00000041"},
        {"c3 a9", true, "000000e9"},
        {"c0 80", false, ""},            // overlong NUL
        {"e0 80 af", false, ""},         // overlong '/'
        {"f0 82 82 ac", false, ""},      // overlong euro sign
        {"f4 90 80 80", false, ""},      // above U+10FFFF
        {"f8 88 80 80 80", false, ""},   // five-byte form
        {"ed a0 80", true, "0000d800"},  // surrogates count as legal
        {"e2 82 ac 41", true, "000020ac00000041"},
        {"e2 28 a1 41", false, "0000002800000041"},
        {"f0 9f 98", false, ""},  // truncated at the end
    };
    for (const auto& c : cases) {
        Bytes b = fromHex(c.in);
        auto copy = exactCopy(b);
        DataBuffer out;
        EXPECT_EQ(utf8ToUtf32(true, copy.get(), static_cast<uint32_t>(b.size()), out), c.ok)
            << c.in;
        // The output is compared for failing inputs too, since what was converted around the bad
        // bytes stays in the buffer.
        EXPECT_EQ(toHex(bytes(out)), toHex(fromHex(c.outBe))) << c.in;
    }
    DataBuffer out;
    EXPECT_TRUE(utf8ToUtf32(false, nullptr, 4, out));
}

// The two mappings are not inverses of each other. U+2126 lowers to U+03C9, which raises to
// U+03A9, and U+00B5 raises to U+039C in another block. U+00D7 and U+00F7 lie among the accented
// letters but have no case, so arithmetic on the whole range would be wrong for them.
TEST(UnicodeRoutines, CaseMappingVectors) {
    struct Case {
        char16_t in;
        char16_t upper;
        char16_t lower;
    } cases[] = {
        {0, 0, 0},
        {u'a', u'A', u'a'},
        {u'Z', u'Z', u'z'},
        {0x00E9, 0x00C9, 0x00E9},
        {0x00F7, 0x00F7, 0x00F7},
        {0x00D7, 0x00D7, 0x00D7},
        {0x0451, 0x0401, 0x0451},
        {0x03C9, 0x03A9, 0x03C9},
        {0x00B5, 0x039C, 0x00B5},
        {0x00A1, 0x00A1, 0x00A1},
        {0x00C0, 0x00C0, 0x00E0},
        {0x0410, 0x0410, 0x0430},
        {0x2126, 0x2126, 0x03C9},
        {0x00FF, 0x0178, 0x00FF},
        {0x1E00, 0x1E00, 0x1E01},
        {0xFF21, 0xFF21, 0xFF41},
        {0x0139, 0x0139, 0x013A},
        {0x013A, 0x0139, 0x013A},
        {0x01C5, 0x01C5, 0x01C5},  // title-case digraphs are left alone
        {0x24B6, 0x24B6, 0x24B6},  // circled letters too
        {0x2160, 0x2160, 0x2160},  // and Roman numerals
    };
    for (const auto& c : cases) {
        // The casts make gtest print the units as numbers.
        EXPECT_EQ(static_cast<int>(utf16ToUpper(c.in)), static_cast<int>(c.upper))
            << std::hex << static_cast<int>(c.in);
        EXPECT_EQ(static_cast<int>(utf16ToLower(c.in)), static_cast<int>(c.lower))
            << std::hex << static_cast<int>(c.in);
    }
}

// Every unit of the Basic Multilingual Plane against python's unicodedata:
// letters (Lu, Ll) map to their single-character case partner in the BMP,
// everything else to itself.
TEST(UnicodeRoutines, CaseMappingMatchesPythonForWholeBmp) {
    // Prints two lines of four hex digits per unit, so the entry for unit u starts at character 4
    // * u. Surrogates and ASCII are written as themselves to keep that indexing intact.
    const char* program =
        "import unicodedata, sys\n"
        "def m(c, f):\n"
        "    if unicodedata.category(c) not in ('Lu', 'Ll'): return c\n"
        "    r = f(c)\n"
        "    return r if len(r) == 1 and ord(r) <= 0xFFFF else c\n"
        "up = []; lo = []\n"
        "for u in range(0x10000):\n"
        "    if 0xD800 <= u <= 0xDFFF or u < 0x80:\n"
        "        up.append('%04x' % u); lo.append('%04x' % u); continue\n"
        "    c = chr(u)\n"
        "    up.append('%04x' % ord(m(c, str.upper)))\n"
        "    lo.append('%04x' % ord(m(c, str.lower)))\n"
        "print(''.join(up)); print(''.join(lo))\n";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    std::istringstream in(out);
    std::string up;
    std::string lo;
    std::getline(in, up);
    std::getline(in, lo);
    // Each line must hold exactly 4 x 65536 = 262144 characters, otherwise the substr calls below
    // would pick up wrong or missing entries.
    if (!ok || up.size() != 4 * 0x10000 || lo.size() != 4 * 0x10000) {
        GTEST_SKIP() << "python3 not available";
    }
    int mismatches = 0;
    // Stops after ten mismatches, so a mapping that is wrong over a whole block still leaves a
    // readable report.
    for (uint32_t u = 0x80; u < 0x10000 && mismatches < 10; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) {
            continue;
        }
        uint32_t eu = std::stoul(up.substr(4 * u, 4), nullptr, 16);
        uint32_t el = std::stoul(lo.substr(4 * u, 4), nullptr, 16);
        uint32_t gu = utf16ToUpper(static_cast<char16_t>(u));
        uint32_t gl = utf16ToLower(static_cast<char16_t>(u));
        if (gu != eu || gl != el) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "U+" << u << " upper " << gu << " (want " << eu
                          << ") lower " << gl << " (want " << el << ")";
        }
    }
    // ASCII is checked by arithmetic because the python output just repeats those units. Upper and
    // lower case lie 32 apart, as with 0x61 and 0x41.
    for (uint32_t u = 0; u < 0x80; ++u) {
        char16_t c = static_cast<char16_t>(u);
        EXPECT_EQ(utf16ToUpper(c), (u >= 'a' && u <= 'z') ? u - 32 : u);
        EXPECT_EQ(utf16ToLower(c), (u >= 'A' && u <= 'Z') ? u + 32 : u);
    }
}

// The search ignores case beyond ASCII as well and returns a pointer into the text. The length
// counts UTF-16 units: KÖLN takes up units 10 to 13, so it is found with n = 14 but not with n =
// 13.
TEST(UnicodeRoutines, WcsIStrN) {
    const char16_t text[] = u"Grüße aus KÖLN";
    const uint32_t n = 14;
    EXPECT_EQ(wcsIStrN(text, n, u"köln", 4), text + 10);
    EXPECT_EQ(wcsIStrN(text, n, u"GRÜ", 3), text);
    EXPECT_EQ(wcsIStrN(text, n, u"ln!", 3), nullptr);  // would run past the n units
    EXPECT_EQ(wcsIStrN(text, 13, u"köln", 4), nullptr);
    // An empty pattern finds nothing, unlike strstr, which would return the start of the text.
    EXPECT_EQ(wcsIStrN(text, n, u"x", 0), nullptr);
    EXPECT_EQ(wcsIStrN(nullptr, n, u"a", 1), nullptr);
    EXPECT_EQ(wcsIStrN(text, n, nullptr, 1), nullptr);
}
