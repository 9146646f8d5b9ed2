// The DER element reader in its plain and strict forms, and the two readings
// of the directory string types against python's codecs.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pki/x509/DerTlv.h"
#include "pki/x509/DirectoryString.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

// Exact-size heap copy so that AddressSanitizer sees any read past the end.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& b) {
    // An empty input still gets a one-byte block, but callers take the length from the original
    // bytes and so pass 0. For other sizes the block ends exactly where the input ends.
    std::unique_ptr<uint8_t[]> p(new uint8_t[b.empty() ? 1 : b.size()]);
    std::copy(b.begin(), b.end(), p.get());
    return p;
}

}  // namespace

// Each row runs through both readers. A row that is true for strict is also true for plain, and
// the rows that differ are the ones whose length is written in more bytes than it needs.
TEST(DerTlv, StrictFormRefusesTheLengthsDerForbids) {
    // 128 is the first length that does not fit the short form, which ends at 127. It is written
    // as 81 80: one length byte follows, and its value is 0x80.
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
        // For 0403616263 this means tag 04, start at the first byte, length 3, end just after 63
        // and total 5, which counts the header as well as the content.
        if (c.strict) {
            EXPECT_EQ(strict.tag, 0x04) << c.hex;
            EXPECT_EQ(strict.start, copy.get());
            EXPECT_EQ(strict.length, c.length) << c.hex;
            EXPECT_EQ(strict.end(), end) << c.hex;
            EXPECT_EQ(strict.total, b.size()) << c.hex;
        }
        // Checks that a wasteful length is still read correctly: 048103616263 has length 3 and
        // ends at the last byte, just like its short form.
        if (c.plain) {
            EXPECT_EQ(plain.length, c.length) << c.hex;
            EXPECT_EQ(plain.end(), end) << c.hex;
        }
    }
}

// Each string type in both modes against python: the Units reading as code
// units put through 'surrogatepass', the Utf16 reading as python's strict
// UTF-16 and UTF-32 decoders.
TEST(DirectoryString, BothReadingsMatchPython) {
    struct Input {
        uint8_t tag;
        Bytes body;
    };
    std::vector<Input> inputs;
    // D83D and DE00 together make U+1F600, while DBFF and DFFF are the last high and low
    // surrogates. All strings of one, two and three units are built, 7 + 49 + 343 = 399, so pairs
    // occur in the right order, reversed, split and cut off.
    const uint16_t units16[] = {0x0041, 0x00E9, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, 0xFFFF};
    for (uint16_t a : units16) {
        inputs.push_back({0x1E, {uint8_t(a >> 8), uint8_t(a)}});
        for (uint16_t b : units16) {
            inputs.push_back({0x1E, {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b)}});
            for (uint16_t c : units16) {
                inputs.push_back({0x1E,
                                  {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 8), uint8_t(b),
                                   uint8_t(c >> 8), uint8_t(c)}});
            }
        }
    }
    inputs.push_back({0x1E, {}});
    // Three bytes are not a whole number of two-byte units.
    inputs.push_back({0x1E, {0x00, 0x41, 0x00}});
    // Includes both ends of the surrogate range, the last code point 0x10FFFF and the first value
    // beyond it.
    const uint32_t units32[] = {0x41, 0xE9, 0xD800, 0xDFFF, 0x1F600, 0x10FFFF, 0x110000};
    // Appends the value with its high byte first: 0x1F600 becomes 00 01 F6 00.
    const auto be32 = [](Bytes& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            out.push_back(static_cast<uint8_t>(v >> s));
        }
    };
    for (uint32_t a : units32) {
        Bytes one;
        be32(one, a);
        inputs.push_back({0x1C, one});
        for (uint32_t b : units32) {
            Bytes two = one;
            be32(two, b);
            inputs.push_back({0x1C, two});
        }
    }
    inputs.push_back({0x1C, {0x00, 0x00, 0x41}});
    // Hex of byte strings, among them plain ASCII, Latin-1 bytes that are not UTF-8, encoded
    // surrogates (eda080, edbfbf), an overlong form (c0af), a value past 0x10FFFF (f4908080) and a
    // sequence cut short (e282).
    const char* texts[] = {"",     "616263",   "e974e9",   "c3a9", "eda080", "edbfbf",
                           "c0af", "f4908080", "f09f9880", "e282", "ff",     "41204220"};
    // The last two tags, 0x04 and 0x12, are not handled by either python function, so both
    // readings must refuse them.
    for (uint8_t tag : {0x0C, 0x13, 0x14, 0x16, 0x1A, 0x04, 0x12}) {
        for (const char* t : texts) {
            inputs.push_back({tag, fromHex(t)});
        }
    }

    std::ostringstream prog;
    // The program prints one line per input with two fields, Units first and Utf16 second: '=' and
    // the hex of the result, or 'x' for a refusal. An empty result is therefore "=", distinct from
    // a refusal. The BMP body D83D DE00 shows the difference between the modes: Units gives
    // eda0bdedb880, Utf16 gives f09f9880.
    prog << "def units(tag, b):\n"
            "    if tag == 0x0c:\n"
            "        b.decode('utf-8', 'surrogatepass')\n"
            "        return b\n"
            "    if tag in (0x13, 0x14, 0x16, 0x1a):\n"
            "        return b.decode('latin-1').encode('utf-8')\n"
            "    if tag == 0x1e:\n"
            "        if len(b) % 2:\n"
            "            return None\n"
            "        cps = [int.from_bytes(b[i:i + 2], 'big') for i in range(0, len(b), 2)]\n"
            "    elif tag == 0x1c:\n"
            "        if len(b) % 4:\n"
            "            return None\n"
            "        cps = [int.from_bytes(b[i:i + 4], 'big') for i in range(0, len(b), 4)]\n"
            "    else:\n"
            "        return None\n"
            "    return ''.join(map(chr, cps)).encode('utf-8', 'surrogatepass')\n"
            "def utf16(tag, b):\n"
            "    if tag in (0x0c, 0x13, 0x16, 0x1a):\n"
            "        return b\n"
            "    if tag == 0x14:\n"
            "        return b.decode('latin-1').encode('utf-8')\n"
            "    if tag in (0x1e, 0x1c):\n"
            "        return b.decode('utf-16-be' if tag == 0x1e else 'utf-32-be').encode('utf-8')\n"
            "    return None\n"
            "def show(f, tag, b):\n"
            "    try:\n"
            "        r = f(tag, b)\n"
            "    except (UnicodeDecodeError, ValueError):\n"
            "        r = None\n"
            "    return 'x' if r is None else '=' + r.hex()\n"
            "for tag, h in [\n";
    for (const Input& in : inputs) {
        prog << "(" << int(in.tag) << ", '" << toHex(in.body) << "'),\n";
    }
    prog << "]:\n"
            "    b = bytes.fromhex(h)\n"
            "    print(show(units, tag, b), show(utf16, tag, b))\n";
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog.str(), &ok));
    // The line count must match as well, because lines[i] is indexed by the input number below.
    if (!ok || lines.size() != inputs.size()) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Input& in = inputs[i];
        auto copy = exactCopy(in.body);
        // The element is filled in by hand, so no header is parsed and only the string conversion
        // is under test.
        DerTlv v;
        v.tag = in.tag;
        v.content = copy.get();
        v.length = static_cast<uint32_t>(in.body.size());
        std::string got;
        // The modes must run in the order in which python prints its two fields, since the joined
        // text is compared as a whole.
        for (DirectoryStringMode mode : {DirectoryStringMode::Units, DirectoryStringMode::Utf16}) {
            // Old text in the output would show up in the hex if a successful reading appended to
            // it.
            std::string out = "stale";
            const bool read = directoryStringToUtf8(v, mode, out);
            if (!got.empty()) {
                got += ' ';
            }
            got += read ? "=" + toHex(out.data(), out.size()) : "x";
        }
        EXPECT_EQ(got, lines[i]) << "tag " << int(in.tag) << " body " << toHex(in.body);
    }
}
