// Differential tests of the word-array integer against python's integers: seeded random values
// of 1 to 8,200 bits (lengths next to multiples of 8 and 32, leading zero bytes, zero) through
// every conversion, comparison, shift and bit operation.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/MpIntTestUtil.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/bignum/mp_int.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::DataBuffer;
using zavora::mp_int;
using zavora::StringBuffer;
using zavora::ZavoraBignum;
using zvtest::Bytes;
using zvtest::expectSame;
using zvtest::fromHex;
using zvtest::NumberSource;
using zvtest::pythonEval;
using zvtest::RecordingLog;
using zvtest::toHex;

namespace {

using Cases = std::vector<std::vector<std::string>>;

// Python helpers: B the shortest big-endian bytes (00 for zero), S the SSH mpint body written
// the way RFC 4251 counts its length, L the bit length (1 for zero), P the prefixed form.
const char* kPrelude =
    "def L(v):\n"
    "    return max(v.bit_length(), 1)\n"
    "def B(v):\n"
    "    return v.to_bytes((L(v) + 7) // 8, 'big').hex()\n"
    "def S(v):\n"
    "    return '-' if v == 0 else v.to_bytes(v.bit_length() // 8 + 1, 'big').hex()\n"
    "def P(v):\n"
    "    return L(v).to_bytes(2, 'big').hex() + B(v)\n";

// Big-endian bytes of a hex value with `zeros` extra leading zero bytes.
Bytes bytesOf(const std::string& hex, int zeros) {
    // Pads to whole bytes, then adds two '0' characters per extra byte: "abc" with zeros = 1
    // becomes "000abc", the bytes 00 0a bc.
    std::string even = (hex.size() % 2 != 0 ? "0" : "") + hex;
    return fromHex(std::string(static_cast<size_t>(zeros) * 2, '0') + even);
}

// The value "0" arrives as one zero byte, not as an empty buffer, which fromBigEndian refuses. A
// failed assertion leaves this helper but not the test that called it.
void loadHex(ZavoraBignum& b, const std::string& hex, int zeros) {
    Bytes bytes = bytesOf(hex, zeros);
    ASSERT_TRUE(b.fromBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size()))) << hex;
}

std::string beHex(const ZavoraBignum& b) {
    DataBuffer out;
    if (!b.toBigEndian(out)) {
        // A refusal becomes text, so it shows up as a differing line together with the operands.
        return "E";
    }
    return toHex(out.getData(), out.getSize());
}

std::string mpHex(const mp_int& m) {
    StringBuffer sb;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(m.appendRadixText(sb, 16), 0);
    std::string s = sb.getString();
    for (char& c : s) {
        // Python prints lower-case hex. The cast to unsigned char keeps the argument in the range
        // tolower accepts.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Hex of a value of `bits` bits (at least 1) in one of a few shapes: random, all ones, a lone
// top bit, or sparse bits.
std::string valueHex(NumberSource& rnd, int bits) {
    // Whatever the shape, the top bit stays set and the bit length is exactly `bits`. Shapes 3 to
    // 5 keep the random value as drawn.
    std::string hex = rnd.hexBits(bits);
    int shape = static_cast<int>(rnd.next() % 6);
    // Bits used in the first nibble, 1 to 4. For 6 bits the text has 2 nibbles and topBits is 2,
    // so shape 0 gives "3f" and shape 1 gives "20".
    int topBits = bits - static_cast<int>(hex.size() - 1) * 4;
    const char* kHex = "0123456789abcdef";
    if (shape == 0) {
        hex.assign(hex.size(), 'f');
        hex[0] = kHex[(1 << topBits) - 1];
    } else if (shape == 1) {
        hex.assign(hex.size(), '0');
        hex[0] = kHex[1 << (topBits - 1)];
    } else if (shape == 2) {
        // Starts after the first nibble, which carries the top bit. About one nibble in five keeps
        // its random digit and the rest become 0.
        for (size_t i = 1; i < hex.size(); ++i) {
            hex[i] = rnd.next() % 5 == 0 ? hex[i] : '0';
        }
    }
    return hex;
}

// Bit lengths 1 to 70, both sides of multiples of 8 and 32 up to 8,200, and random ones.
std::vector<int> bitLengths(NumberSource& rnd) {
    std::vector<int> lengths;
    for (int b = 1; b <= 70; ++b) {
        lengths.push_back(b);
    }
    // Steps by 8 up to 512 and then by 504, still a multiple of 8, which keeps the number of long
    // cases small.
    for (int m = 72; m <= 8200; m += m < 512 ? 8 : 504) {
        lengths.push_back(m - 1);
        lengths.push_back(m);
        lengths.push_back(m + 1);
    }
    for (int m : {1024, 2048, 3072, 4096, 6144, 8192}) {
        // 33 is one more than a word, so around these multiples of 32 the lengths reach just past
        // the word boundary on either side.
        for (int d = -33; d <= 33; d += 11) {
            lengths.push_back(m + d);
        }
    }
    lengths.push_back(8200);
    for (int i = 0; i < 150; ++i) {
        lengths.push_back(1 + static_cast<int>(rnd.next() % 8200));
    }
    return lengths;
}

}  // namespace

TEST(ZavoraBignumPython, ConversionsAndQueries) {
    // The fixed seed repeats the same cases in every run, so a reported case index can be looked
    // up again.
    NumberSource rnd(2801);
    Cases cases;
    std::vector<int> zeros;
    for (int bits : bitLengths(rnd)) {
        cases.push_back({valueHex(rnd, bits)});
        // About one value in three gets 1 to 5 extra zero bytes, enough to add a whole zero word.
        // The counts stay out of the python operands because they must not change a result.
        zeros.push_back(rnd.next() % 3 == 0 ? 1 + static_cast<int>(rnd.next() % 5) : 0);
    }
    // Zero written in 1 to 6 bytes, so both within one word and across two.
    for (int z = 0; z < 6; ++z) {
        cases.push_back({"0"});
        zeros.push_back(z);
    }
    std::vector<std::string> ours;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& hex = cases[i][0];
        ZavoraBignum b;
        loadHex(b, hex, zeros[i]);
        std::string line = beHex(b);
        DataBuffer ssh;
        EXPECT_TRUE(b.toSshMpintBody(ssh));
        // The body of zero is empty; the "-" stands in for it, as S does in the prelude, and keeps
        // the field visible in the line.
        line += " " + (ssh.getSize() == 0 ? std::string("-") : toHex(ssh.getData(), ssh.getSize()));
        line += " " + std::to_string(b.bitLength());
        DataBuffer pre;
        RecordingLog log;
        EXPECT_TRUE(b.toBitLenPrefixed(pre, log));
        line += " " + toHex(pre.getData(), pre.getSize());
        // Byte length of the value. bitLength() is at least 1, even for zero, so n is at least 1
        // and n - 1 below cannot wrap.
        uint32_t n = (b.bitLength() + 7) / 8;
        // The two lowest bytes, the top byte, and two positions past the value, where zero is
        // expected.
        for (uint32_t idx : {0u, 1u, n - 1, n, n + 7}) {
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%02x", b.getByte(idx));
            line += std::string(" ") + buf;
        }
        // Into mp_int, read back as its hex text.
        mp_int m;
        line += " " + (b.toMpInt(m) ? mpHex(m) : std::string("E"));
        // From mp_int set from the hex text.
        mp_int src;
        EXPECT_TRUE(src.loadRadixText(hex.c_str(), 16));
        ZavoraBignum fromMp;
        // fromMpInt refuses zero, so "E" is the right answer there, and the python expression asks
        // for it when a[0] is 0.
        line += " " + (fromMp.fromMpInt(src) ? beHex(fromMp) : std::string("E"));
        // The prefixed form read back.
        ZavoraBignum back;
        line += " " + (back.fromBitLenPrefixed(pre.getData(), pre.getSize()) ? beHex(back)
                                                                             : std::string("E"));
        ours.push_back(line);
    }
    // The fields follow the order in which `line` was built: big-endian, SSH body, bit length,
    // prefixed form, five bytes, mp_int text, the value taken from mp_int, and the prefixed form
    // read back. A field added on one side must be added in the same place on the other.
    auto expected =
        pythonEval(cases,
                   "' '.join([B(a[0]), S(a[0]), str(L(a[0])), P(a[0])] + "
                   "['%02x' % ((a[0] >> (8 * i)) & 255) for i in "
                   "[0, 1, (L(a[0]) + 7) // 8 - 1, (L(a[0]) + 7) // 8, (L(a[0]) + 7) // 8 + 7]] + "
                   "[X(a[0]), 'E' if a[0] == 0 else B(a[0]), B(a[0])])",
                   kPrelude);
    expectSame(cases, ours, expected, "conversions");
}

TEST(ZavoraBignumPython, Compare) {
    NumberSource rnd(2802);
    Cases cases;
    std::vector<int> shapes;
    // Random pairs seldom share a length, so the four kinds force equal values, equal lengths and
    // nearby lengths besides unrelated ones.
    for (int i = 0; i < 600; ++i) {
        int bits = 1 + static_cast<int>(rnd.next() % 600);
        std::string a = valueHex(rnd, bits);
        int kind = static_cast<int>(rnd.next() % 4);
        std::string b;
        if (kind == 0) {
            b = a;  // equal, loaded with other leading zeros or built bit by bit
        } else if (kind == 1) {
            // Same length, one nibble below the top replaced.
            b = a;
            if (b.size() > 1) {
                // Position 0 is left out so that the length stays the same. The new digit may
                // equal the old one; python then reports the pair as equal too.
                b[1 + rnd.next() % (b.size() - 1)] = "0123456789abcdef"[rnd.next() % 16];
            }
        } else if (kind == 2) {
            // Between 32 bits shorter and 32 bits longer, so the word counts may be equal or
            // differ by one. Lengths below 1 are raised to 1.
            int other = bits + static_cast<int>(rnd.next() % 65) - 32;
            b = valueHex(rnd, other > 0 ? other : 1);
        } else {
            b = i % 8 == 3 ? "0" : valueHex(rnd, 1 + static_cast<int>(rnd.next() % 600));
        }
        cases.push_back({a, b});
        // How b is made: 0 loads it plainly, 1 loads it with three leading zero bytes, 2 builds it
        // from single bits.
        shapes.push_back(static_cast<int>(rnd.next() % 3));
    }
    // Zero against zero, where a comes from one zero byte and b is three zero words with no bit
    // set.
    cases.push_back({"0", "0"});
    shapes.push_back(2);
    std::vector<std::string> ours;
    for (size_t i = 0; i < cases.size(); ++i) {
        ZavoraBignum a;
        ZavoraBignum b;
        loadHex(a, cases[i][0], 0);
        if (shapes[i] == 2) {
            // Built with leading zero words, bit by bit.
            Bytes bytes = bytesOf(cases[i][1], 0);
            // Rounds the bytes up to words and adds two, so at least two leading zero words
            // remain: 5 bytes need 2 words and get 4.
            uint32_t words = static_cast<uint32_t>(bytes.size() + 3) / 4 + 2;
            EXPECT_TRUE(b.allocateWords(words));
            for (size_t k = 0; k < bytes.size() * 8; ++k) {
                // k counts from the least significant bit while the bytes are big-endian: k = 9 is
                // bit 1 of the last byte but one.
                if ((bytes[bytes.size() - 1 - k / 8] >> (k % 8)) & 1) {
                    EXPECT_TRUE(b.setBitValue(static_cast<uint32_t>(k), true));
                }
            }
        } else {
            loadHex(b, cases[i][1], shapes[i] * 3);
        }
        // Comparing both ways round checks that swapping the operands flips the sign. Python
        // yields exactly -1, 0 or 1, so another positive number would not pass for 1.
        ours.push_back(std::to_string(a.compare(b)) + " " + std::to_string(b.compare(a)));
    }
    auto expected = pythonEval(
        cases, "str((a[0] > a[1]) - (a[0] < a[1])) + ' ' + str((a[1] > a[0]) - (a[1] < a[0]))");
    expectSame(cases, ours, expected, "compare");
}

TEST(ZavoraBignumPython, ShiftRightByEveryCount) {
    NumberSource rnd(2803);
    Cases cases;
    // Lengths around one, two and three words, so the shifts move bits within a word, across words
    // and by whole words.
    for (int bits : {1, 2, 8, 31, 32, 33, 63, 64, 65, 96, 100, 257, 1000}) {
        std::string hex = valueHex(rnd, bits);
        for (int c = 0; c < bits; ++c) {
            char buf[16];
            // Written in hex because pythonEval reads every operand in base 16; the test parses it
            // back in the same base.
            std::snprintf(buf, sizeof(buf), "%x", c);
            cases.push_back({hex, buf});
        }
    }
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        ZavoraBignum v;
        // One leading zero byte, which must not affect the word count checked below.
        loadHex(v, c[0], 1);
        ZavoraBignum out;
        uint32_t count = static_cast<uint32_t>(std::stoul(c[1], nullptr, 16));
        bool ok = v.shiftRightInto(out, count);
        // The result must hold the fewest words that fit: 33 bits shifted by 0 need (33 + 31) / 32
        // = 2 words, shifted by 1 just 1.
        ours.push_back(ok ? beHex(out) + " " + std::to_string(out.wordCount()) : "E");
        // Counts from the bit length on are refused.
        EXPECT_FALSE(v.shiftRightInto(out, v.bitLength()));
    }
    auto expected =
        pythonEval(cases, "B(a[0] >> a[1]) + ' ' + str((L(a[0]) - a[1] + 31) // 32)", kPrelude);
    expectSame(cases, ours, expected, "shiftRightInto");
}

TEST(ZavoraBignumPython, MaskPowerAndBits) {
    NumberSource rnd(2804);
    Cases cases;
    for (int bits : bitLengths(rnd)) {
        std::string hex = valueHex(rnd, bits);
        uint32_t words = static_cast<uint32_t>(bits + 31) / 32;
        // Bit positions stay inside the words the value loads into, as setBitValue does not grow
        // the array. For 33 bits they run from 0 to 63, so a set bit may land above the old top.
        uint32_t set = static_cast<uint32_t>(rnd.next() % (words * 32));
        uint32_t cleared = static_cast<uint32_t>(rnd.next() % (words * 32));
        if (rnd.next() % 4 == 0) {
            // Clearing the top bit can leave leading zeros that the output has to skip.
            cleared = static_cast<uint32_t>(bits - 1);  // the top bit
        }
        uint32_t power = static_cast<uint32_t>(rnd.next() % 8201);
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%x", set);
        std::string s = buf;
        std::snprintf(buf, sizeof(buf), "%x", cleared);
        std::string c = buf;
        std::snprintf(buf, sizeof(buf), "%x", power);
        cases.push_back({hex, s, c, buf});
    }
    // Sets and then clears bit 0 of zero. The loaded zero has one word, so the bit exists.
    cases.push_back({"0", "0", "0", "0"});
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        ZavoraBignum v;
        loadHex(v, c[0], 0);
        ZavoraBignum mask;
        // Taken before the bit changes below alter v.
        std::string line = mask.setBitMaskOf(v) ? beHex(mask) : "E";
        ZavoraBignum pow;
        uint32_t power = static_cast<uint32_t>(std::stoul(c[3], nullptr, 16));
        // Bit p lies in word p / 32, so p / 32 + 1 words are expected: 257 for p = 8200.
        line += " " + (pow.setPowerOfTwo(power) ? beHex(pow) + " " + std::to_string(pow.wordCount())
                                                : std::string("E"));
        // Set first, then clear, as in the python expression: when both positions are the same,
        // the bit ends up 0.
        bool ok = v.setBitValue(static_cast<uint32_t>(std::stoul(c[1], nullptr, 16)), true) &&
                  v.setBitValue(static_cast<uint32_t>(std::stoul(c[2], nullptr, 16)), false);
        line += " " + (ok ? beHex(v) : std::string("E"));
        ours.push_back(line);
    }
    auto expected = pythonEval(cases,
                               "' '.join([B((1 << L(a[0])) - 1 if a[0] else 0), B(1 << a[3]), "
                               "str(a[3] // 32 + 1), B((a[0] | (1 << a[1])) & ~(1 << a[2]))])",
                               kPrelude);
    expectSame(cases, ours, expected, "mask/power/bits");
}

TEST(ZavoraBignumPython, SshMpintBodiesOfRfc4251Examples) {
    // RFC 4251 section 5: the non-negative mpint examples, without their 4-byte length.
    const std::pair<const char*, const char*> examples[] = {
        {"00", ""},
        {"09a378f9b2e332a7", "09a378f9b2e332a7"},
        {"80", "0080"},
    };
    for (const auto& e : examples) {
        ZavoraBignum b;
        Bytes in = fromHex(e.first);
        ASSERT_TRUE(b.fromBigEndian(in.data(), static_cast<uint32_t>(in.size())));
        DataBuffer out;
        ASSERT_TRUE(b.toSshMpintBody(out));
        // Zero has an empty body, and 80 gains a zero byte because its high bit would otherwise
        // read as a minus sign.
        EXPECT_EQ(toHex(out.getData(), out.getSize()), e.second) << e.first;
    }
}

TEST(ZavoraBignumPython, SeventyThousandBitsThroughMpInt) {
    NumberSource rnd(2805);
    // 70000 is a multiple of 4, so the text has 17,500 nibbles with the first at least 8, and it
    // can be compared with mpHex unpadded.
    std::string hex = rnd.hexBits(70000);
    ZavoraBignum b;
    // The two extra zero bytes must not count towards the 70000 bits.
    loadHex(b, hex, 2);
    EXPECT_EQ(b.bitLength(), 70000u);
    mp_int m;
    ASSERT_TRUE(b.toMpInt(m));
    EXPECT_EQ(m.bitCount(), 70000);
    EXPECT_EQ(mpHex(m), hex);
    ZavoraBignum back;
    ASSERT_TRUE(back.fromMpInt(m));
    EXPECT_EQ(back.compare(b), 0);
    // Too long for the 16-bit prefix: refused, the other forms unaffected.
    DataBuffer pre;
    RecordingLog log;
    EXPECT_FALSE(b.toBitLenPrefixed(pre, log));
    EXPECT_EQ(pre.getSize(), 0u);
    EXPECT_EQ(log.text(), "error: Bignum too large for a bit-length prefix.");
}
