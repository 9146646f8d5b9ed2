// The DER element reader in its plain and strict forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "pki/x509/DerTlv.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

// Exact-size heap copy so that AddressSanitizer sees any read past the end.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& b) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), p.get());
    return p;
}

}  // namespace

TEST(DerTlv, StrictFormRefusesTheLengthsDerForbids) {
    const std::string c128(256, 'c');  // 128 content bytes in hex
    struct Case {
        std::string hex;
        bool plain;
        bool strict;
        uint32_t length;  // of the content, when read
    } cases[] = {
        {"0400", true, true, 0},
        {"0403616263", true, true, 3},
        {"04037f", false, false, 0},            // content cut short
        {"048103616263", true, false, 3},       // long form for a short length
        {"04820003616263", true, false, 3},     // long form led by a zero byte
        {"048180" + c128, true, true, 128},     // shortest long form
        {"04820080" + c128, true, false, 128},  // ... with a zero byte before it
        {"0480", false, false, 0},              // indefinite length
        {"04850000000001ff", false, false, 0},  // five length bytes
        {"1f0100", false, false, 0},            // multi-byte tag
        {"04", false, false, 0},
        {"0482ff", false, false, 0},  // length bytes cut short
    };
    for (const Case& c : cases) {
        const Bytes b = fromHex(c.hex);
        auto copy = exactCopy(b);
        const uint8_t* end = copy.get() + b.size();
        DerTlv plain;
        DerTlv strict;
        EXPECT_EQ(readDerTlv(copy.get(), end, plain), c.plain) << c.hex;
        EXPECT_EQ(readStrictDerTlv(copy.get(), end, strict), c.strict) << c.hex;
        if (c.strict) {
            EXPECT_EQ(strict.tag, 0x04) << c.hex;
            EXPECT_EQ(strict.start, copy.get());
            EXPECT_EQ(strict.length, c.length) << c.hex;
            EXPECT_EQ(strict.end(), end) << c.hex;
            EXPECT_EQ(strict.total, b.size()) << c.hex;
        }
        if (c.plain) {
            EXPECT_EQ(plain.length, c.length) << c.hex;
            EXPECT_EQ(plain.end(), end) << c.hex;
        }
    }
}
