#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "encoding/charset/Gsm7Bit.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

std::string toUtf8(const Bytes& septets) {
    LogNull log;
    DataBuffer out;
    EXPECT_TRUE(gsmToUtf8(septets.data(), static_cast<uint32_t>(septets.size()), out, log));
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

Bytes toGsm(const std::string& utf8) {
    LogNull log;
    DataBuffer out;
    EXPECT_TRUE(utf8ToGsm(utf8.data(), static_cast<uint32_t>(utf8.size()), out, log));
    return out.getSize() ? Bytes(out.getData(), out.getData() + out.getSize()) : Bytes();
}

}  // namespace

TEST(Gsm7Bit, ToUtf8) {
    struct Case {
        const char* septets;
        const char* utf8;
    } cases[] = {
        {"00 1b 65", "@\xE2\x82\xAC"},
        {"1b 0a", "\x0C"},
        {"1b", ""},
        {"80", ""},
        {"1b 41 42", "B"},  // an escaped septet without an entry is dropped with the escape
        {"01 02 10 11 24 40 5b 60 7f",
         "\xC2\xA3$\xCE\x94_\xC2\xA4\xC2\xA1\xC3\x84\xC2\xBF\xC3\xA0"},
        {"48 69 0a 0d 20 3f", "Hi\n\r ?"},
        {"1b 14 1b 28 1b 29 1b 2f 1b 3c 1b 3d 1b 3e 1b 40", "^{}\\[~]|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf8(fromHex(c.septets)), c.utf8) << c.septets;
    }
    LogNull log;
    DataBuffer out;
    EXPECT_TRUE(gsmToUtf8(nullptr, 4, out, log));
}

TEST(Gsm7Bit, FromUtf8) {
    struct Case {
        const char* utf8;
        const char* septets;
    } cases[] = {
        {"\xC3\xA9", "05"},
        {"\xC3\x89", "1f"},
        {"\xC3\xAA", "65"},  // e with circumflex becomes 'e'
        {"{", "1b 28"},
        {"\xE2\x82\xAC", "1b 65"},
        {"\t", ""},
        {"\x7F\x01", ""},
        {"$@_`", "02 00 11 60"},
        {"\x0C", "1b 0a"},
        {"\xC3"
         "A",
         "59"},               // C3 followed by ASCII gives 'Y', consuming both
        {"\xC3\xB7x", "78"},  // a division sign has no septet
        {"\xE2\x82x", "78"},  // E2 not followed by 82 AC is dropped byte by byte
        {"\xC3", ""},
        {"\xCE\xA9\xCE\xB1", "15"},  // Omega is in the alphabet, alpha is not
        {"\xC3\x90\xC3\x9E\xC3\xA7", "59 63 63"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(toGsm(c.utf8)), toHex(fromHex(c.septets))) << c.utf8;
    }
}

// Every septet of the default alphabet and every extension character comes
// back unchanged through UTF-8.
TEST(Gsm7Bit, WholeAlphabetRoundTrips) {
    for (uint32_t s = 0; s < 0x80; ++s) {
        if (s == 0x1B) {
            continue;
        }
        Bytes one = {static_cast<uint8_t>(s)};
        std::string utf8 = toUtf8(one);
        EXPECT_FALSE(utf8.empty()) << s;
        EXPECT_EQ(toGsm(utf8), one) << s;
    }
    for (uint8_t x : {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65}) {
        Bytes esc = {0x1B, x};
        EXPECT_EQ(toGsm(toUtf8(esc)), esc) << static_cast<int>(x);
    }
}
