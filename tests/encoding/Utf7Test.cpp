/*
 * Checks the conversion between UTF-16LE and UTF-7 in both directions. Fixed vectors pin the exact
 * text, the decoded units and the success flag, including for input that fails. Random strings
 * then go through our encoder and Python's decoder, and through Python's encoder and our decoder.
 * Results are compared as hex of UTF-16LE bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "encoding/PyRef.h"
#include "encoding/charset/Utf7.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::toHex;

namespace {

Bytes bytes(const DataBuffer& db) {
    return db.getSize() ? Bytes(db.getData(), db.getData() + db.getSize()) : Bytes();
}

// Writes the low byte first whatever the host's byte order: U+263A becomes 3A 26.
Bytes utf16le(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

std::string encode(const std::u16string& s) {
    Bytes in = utf16le(s);
    DataBuffer src;
    EXPECT_TRUE(src.append(in.data(), static_cast<uint32_t>(in.size())));
    DataBuffer out;
    EXPECT_TRUE(utf16ToUtf7(src, out));
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

// Decodes from an exact-size heap block lent to the buffer, so that
// AddressSanitizer reports any read past the input.
bool decode(const std::string& text, Bytes& result) {
    // The block is declared before src and so destroyed after it, which keeps the lent bytes valid
    // for as long as src exists.
    std::unique_ptr<uint8_t[]> block(new uint8_t[text.empty() ? 1 : text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    DataBuffer src;
    src.borrowData(block.get(), static_cast<uint32_t>(text.size()));
    DataBuffer out;
    bool ok = utf7ToUtf16(src, out);
    // Decoding must leave the borrowed input as it was, in size and content.
    EXPECT_EQ(src.getSize(), text.size());
    EXPECT_EQ(std::memcmp(src.getData(), text.data(), text.size()), 0);
    result = bytes(out);
    return ok;
}

}  // namespace

TEST(Utf7, EncodeVectors) {
    // U+263A is 0010011000111010 in bits; cut into sixes and padded with two zeros it gives 9, 35,
    // 40, or "Jjo". A '+' on its own becomes "+-", but inside an open run it is encoded like its
    // neighbours, as in "+AOkAKw-". A leading U+FEFF is not written.
    struct Case {
        std::u16string in;
        const char* out;
    } cases[] = {
        {u"Hi Mom -\u263A-!", "Hi Mom -+Jjo--+ACE-"},
        {u"1 + 1 = 2", "1 +- 1 +AD0- 2"},
        {u"a\u00E9", "a+AOk-"},
        {u"\u00E9+", "+AOkAKw-"},
        {u"\uFEFFab", "ab"},
        {u"", ""},
        {u"\U0001F600", "+2D3eAA-"},
        {u"~\\", "+AH4AXA-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.in), c.out) << c.out;
    }
    utf7InitTables();
}

TEST(Utf7, DecodeVectors) {
    // The output is compared even when ok is false, so units decoded before the error must be
    // kept. "+A-" fails with six bits, too few for a 16-bit unit. The '-' that closes a run is
    // consumed, while another closing character such as '.' is kept.
    struct Case {
        std::string in;
        std::u16string out;
        bool ok;
    } cases[] = {
        {"a+AOk-b", u"a\u00E9b", true},
        {"+-", u"+", true},
        {"+", u"", false},
        {"+A-", u"", false},
        {"a+AOkx", u"a\u00E9", false},  // leftover bits are not zero
        {"+AOk", u"\u00E9", true},      // the end of the text closes the run
        {"+AOk.", u"\u00E9.", true},
        {"Hi Mom -+Jjo--+ACE-", u"Hi Mom -\u263A-!", true},
        {"a\xE9", u"a\uFFE9", false},
        {std::string("a\0b", 3), u"ab", true},
        {"+2D3eAA-", u"\U0001F600", true},
        {"", u"", true},
    };
    for (const auto& c : cases) {
        Bytes got;
        EXPECT_EQ(decode(c.in, got), c.ok) << c.in;
        EXPECT_EQ(toHex(got), toHex(utf16le(c.out))) << c.in;
    }
}

// Random texts of BMP and astral characters: python decodes our UTF-7 and
// we decode python's.
TEST(Utf7, RoundTripsWithPython) {
    std::vector<Bytes> texts;
    std::vector<std::u16string> strings;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        Bytes r = zvtest::randomBytes(200, seed * 977);
        std::u16string s;
        // Three random bytes make one character: two for its value, the third for its class. The
        // limit grows with the seed, from 3 units at seed 1, and a surrogate pair may pass it by
        // one.
        for (size_t i = 0; i + 2 < r.size() && s.size() < seed * 3; i += 3) {
            uint32_t v = r[i] | (r[i + 1] << 8);
            switch (r[i + 2] % 5) {
                case 0:
                case 1:
                    s.push_back(static_cast<char16_t>(0x20 + v % 0x5F));  // printable ASCII
                    break;
                case 2:
                    s.push_back(static_cast<char16_t>(v % 0x20 == 0 ? '\n' : 0xA0 + v % 0x700));
                    break;
                case 3: {
                    uint32_t u = v;
                    // Moves surrogates down to 0xC800 to 0xCFFF, since an unpaired one is not
                    // valid UTF-16 and Python's strict codec would reject it.
                    if (u >= 0xD800 && u <= 0xDFFF) {
                        u -= 0x1000;
                    }
                    // Our encoder drops a leading U+FEFF, so a string starting with it would not
                    // come back equal.
                    s.push_back(static_cast<char16_t>(u == 0xFEFF ? 0xFEFE : u));
                    break;
                }
                default: {
                    // Stays within 0x10000 to 0x10FFFE, so the pair below is always valid. For
                    // 0x1F600 the halves are 0xD83D and 0xDE00.
                    uint32_t cp = 0x10000 + ((v << 4) ^ r[i + 2]) % 0xFFFFF;
                    s.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                    s.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
                    break;
                }
            }
        }
        strings.push_back(s);
        std::string ours = encode(s);
        texts.push_back(Bytes(ours.begin(), ours.end()));
    }
    bool ok1 = false;
    auto pyDecoded = zvtest::pyEach(texts, "", "b.decode('utf-7').encode('utf-16-le')", &ok1);
    std::vector<Bytes> utf16;
    for (const auto& s : strings) {
        utf16.push_back(utf16le(s));
    }
    bool ok2 = false;
    auto pyEncoded = zvtest::pyEach(utf16, "", "b.decode('utf-16-le').encode('utf-7')", &ok2);
    if (!ok1 || !ok2) {
        GTEST_SKIP() << "python3 not available";
    }
    // All the lists share one index, in seed order. The two UTF-7 texts are not compared with each
    // other, because the format lets an encoder write some marks either directly or in base64.
    for (size_t i = 0; i < strings.size(); ++i) {
        EXPECT_EQ(pyDecoded[i], toHex(utf16[i])) << std::string(texts[i].begin(), texts[i].end());
        Bytes py = zvtest::fromHex(pyEncoded[i]);
        Bytes got;
        EXPECT_TRUE(decode(std::string(py.begin(), py.end()), got));
        EXPECT_EQ(toHex(got), toHex(utf16[i]));
    }
}
