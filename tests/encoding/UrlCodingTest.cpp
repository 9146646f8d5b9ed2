/*
 * Checks percent-encoding in four variants and the matching decoder, first on fixed texts and then
 * against Python's urllib.parse.quote. The small helpers run one conversion, expect it to succeed
 * and hand back a std::string, so the tests compare plain values. In the Python comparison the
 * encoder's output is also fed to the decoder, which ties the two directions together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "encoding/PyRef.h"
#include "encoding/codec/UrlCoding.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::toHex;

namespace {

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

using Encoder = bool (*)(const void*, uint32_t, StringBuffer&);

// EXPECT_TRUE and not ASSERT_TRUE, because gtest's fatal assertions need a function that returns
// void.
std::string enc(Encoder f, const std::string& in) {
    StringBuffer out;
    EXPECT_TRUE(f(in.data(), static_cast<uint32_t>(in.size()), out));
    return str(out);
}

// The decoder gets no length and stops at the terminator. The heap copy holds exactly the text and
// its NUL, so AddressSanitizer can report a read past the end, for instance after a final '%'.
std::string decode(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    DataBuffer out;
    EXPECT_TRUE(urlDecodeToBytes(copy.get(), out));
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

}  // namespace

TEST(UrlCoding, EncoderVectors) {
    const std::string s = "a b/c~";
    EXPECT_EQ(enc(urlEncodeRfc3986, s), "a%20b%2Fc~");
    EXPECT_EQ(enc(urlEncodeRfc1738, s), "a%20b%2Fc%7E");
    EXPECT_EQ(enc(urlEncodeRfc2396, "~*,$"), "~*%2C%24");
    EXPECT_EQ(enc(urlEncodeUnreserved, ","), "%2C");
    for (Encoder f : {urlEncodeRfc3986, urlEncodeRfc1738, urlEncodeRfc2396, urlEncodeUnreserved}) {
        EXPECT_EQ(enc(f, "\xE9"), "%E9");
        EXPECT_EQ(enc(f, ""), "");
    }
    DataBuffer db;
    ASSERT_TRUE(db.append("a b,\xE9", 5));
    StringBuffer out;
    ASSERT_TRUE(urlEncodeBytes(db, out));
    EXPECT_EQ(str(out), "a%20b,%E9");

    StringBuffer inPlace("x y&z");
    ASSERT_TRUE(urlEncodeInPlace(inPlace));
    EXPECT_EQ(str(inPlace), "x%20y%26z");
}

// Each encoder equals urllib.parse.quote with its own set of kept marks
// (quote always keeps '~', so the RFC 1738 form writes it back as %7E).
TEST(UrlCoding, EncodersMatchPython) {
    auto inputs = zvtest::seededBuffers(808);
    // Make the printable marks frequent.
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        Bytes r = zvtest::randomBytes(60, seed);
        Bytes b;
        for (uint8_t x : r) {
            // Maps a byte into 0x20 to 0x7E: 0xFF is 255, 255 % 95 is 65, and 0x20 + 65 gives 'a'.
            b.push_back(static_cast<uint8_t>(0x20 + x % 0x5F));
        }
        inputs.push_back(b);
    }
    struct Variant {
        Encoder f;
        const char* expr;
    } variants[] = {
        {urlEncodeRfc3986, "quote(b, safe=',')"},
        {urlEncodeRfc1738, "quote(b, safe=\"!$'()*+,\").replace('~', '%7E')"},
        {urlEncodeRfc2396, "quote(b, safe=\"!'()*\")"},
        {urlEncodeUnreserved, "quote(b, safe='')"},
    };
    for (const auto& v : variants) {
        bool ok = false;
        auto ref = zvtest::pyEach(inputs, "from urllib.parse import quote", v.expr, &ok);
        // GTEST_SKIP returns from the test, so ref is not indexed when Python gave no results.
        if (!ok) {
            GTEST_SKIP() << "python3 not available";
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            StringBuffer out;
            ASSERT_TRUE(v.f(inputs[i].data(), static_cast<uint32_t>(inputs[i].size()), out));
            EXPECT_EQ(toHex(zvtest::bytesOf(str(out))), ref[i]) << v.expr;
            // The encoded text decodes back to the bytes (except where a kept
            // '+' comes back as the space it stands for in form data).
            if (v.f == urlEncodeRfc1738) {
                continue;
            }
            EXPECT_EQ(toHex(zvtest::bytesOf(decode(str(out)))), toHex(inputs[i])) << v.expr;
        }
    }
}

TEST(UrlCoding, Decode) {
    // An escape cut off by the end of the text is dropped along with its lone digit. In "%%41" the
    // first '%' takes the next two characters, '%' and '4', as its digits, and '1' stays as text.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%41", "a bA"}, {"%4a", "J"}, {"abc%", "abc"},
        {"abc%4", "abc"},   {"%", ""},    {"%%41", "T1"},
        {"%e9x", "\xE9x"},  {"", ""},     {"a%00b", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(zvtest::bytesOf(decode(c.in))), toHex(zvtest::bytesOf(c.out))) << c.in;
    }
    // In place, the text ends at a decoded zero byte, so "c+d" is gone; urlDecodeToBytes keeps
    // such a byte, as "a%00b" above shows.
    StringBuffer sb("a%20b%00c+d");
    ASSERT_TRUE(urlDecodeInPlace(sb));
    EXPECT_EQ(str(sb), "a b");
    StringBuffer sb2("%41%42");
    ASSERT_TRUE(urlDecodeInPlace(sb2));
    EXPECT_EQ(str(sb2), "AB");
}
