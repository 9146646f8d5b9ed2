// Poly1305: the RFC 8439 vectors fed whole, byte by byte and in pieces,
// OpenSSL's POLY1305 MAC on random keys and lengths, the wide steps against
// the portable one, every length and split to 1100 bytes, and the argument
// rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cipher/Poly1305Core.h"
#include "crypto/cipher/zvPoly1305.h"
#include "support/Hex.h"
#include "support/KnownAnswer.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// The tag of msg fed in pieces of the given sizes (cycled; 0 = all at once).
std::string tagOf(const Bytes& key, const Bytes& msg, const std::vector<size_t>& pieces) {
    _zvPoly1305 p;
    EXPECT_TRUE(p.init(key.data()));
    size_t pos = 0;
    size_t k = 0;
    while (pos < msg.size()) {
        size_t want = pieces[k++ % pieces.size()];
        size_t n = want == 0 ? msg.size() - pos : std::min(want, msg.size() - pos);
        EXPECT_TRUE(p.update(msg.data() + pos, static_cast<uint32_t>(n)));
        pos += n;
    }
    uint8_t tag[16];
    EXPECT_TRUE(p.finish(tag));
    return toHex(tag, 16);
}

// Whole, byte by byte, 15 + 19 (cycled), 16-byte blocks with an odd head,
// and from a misaligned copy: all must give the expected tag.
void checkAllWays(const Bytes& key, const Bytes& msg, const std::string& expected) {
    for (auto pieces : {std::vector<size_t>{0}, {1}, {15, 19}, {3, 16}, {64, 7}}) {
        EXPECT_EQ(tagOf(key, msg, pieces), expected) << "pieces " << pieces[0];
    }
    Bytes shifted(msg.size() + 1);
    std::copy(msg.begin(), msg.end(), shifted.begin() + 1);
    _zvPoly1305 p;
    ASSERT_TRUE(p.init(key.data()));
    p.update(shifted.data() + 1, static_cast<uint32_t>(msg.size()));
    uint8_t tag[16];
    ASSERT_TRUE(p.finish(tag));
    EXPECT_EQ(toHex(tag, 16), expected) << "misaligned";
}

TEST(Poly1305Test, Rfc8439Section252) {
    Bytes key = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    checkAllWays(key, bytesOf("Cryptographic Forum Research Group"),
                 "a8061dc1305136c6c22b8baf0c0127a9");
}

// RFC 8439 appendix A.3, as the python3-cryptography-vectors package carries
// it; the vectors include the limb edge cases (h reaching p, carries
// through every limb, s additions that wrap).
TEST(Poly1305Test, Rfc8439AppendixVectors) {
    KnownAnswerFile f = loadKnownAnswers(cryptographyVectorsDir() + "/poly1305/rfc7539.txt");
    ASSERT_GE(f.blocks.size(), 11u);
    for (const KnownAnswer& v : f.blocks) {
        SCOPED_TRACE(v.describe());
        checkAllWays(v.bytes("KEY"), v.bytes("MSG"), toHex(v.bytes("TAG")));
    }
}

TEST(Poly1305Test, MatchesOpensslMacOnRandomKeysAndLengths) {
    TempDir dir;
    const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 255, 256, 1000, 4099};
    for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); ++i) {
        Bytes key = randomBytes(32, 7000 + i);
        if (i % 3 == 1) {
            // All-ones r (clamped) and s, and an all-ones message: the
            // largest limbs and a wrapping s addition.
            key.assign(32, 0xff);
        }
        Bytes msg = randomBytes(lengths[i], 8000 + i);
        if (i % 3 == 1) {
            msg.assign(lengths[i], 0xff);
        }
        std::string file = dir.write("m" + std::to_string(i), std::string(msg.begin(), msg.end()));
        bool ok = false;
        std::string out = runCommand(
            "openssl mac -macopt hexkey:" + toHex(key) + " -in " + file + " POLY1305", &ok);
        ASSERT_TRUE(ok) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        SCOPED_TRACE("length " + std::to_string(lengths[i]));
        checkAllWays(key, msg, toHex(fromHex(out)));
    }
}

// The wide steps against the portable one: random and extreme keys,
// accumulators and messages, block counts around each step's width (four,
// eight, and the 32 of the four-accumulator loop).
TEST(Poly1305Test, WideStepsMatchThePortableOne) {
    size_t count = 0;
    const poly1305::Kernel* steps = poly1305::kernels(&count);
    size_t ran = 0;
    for (size_t k = 0; k < count; ++k) {
        const poly1305::Kernel& step = steps[k];
        if (!step.available) {
            continue;
        }
        ++ran;
        SCOPED_TRACE(step.name);
        for (uint64_t i = 0; i < 40; ++i) {
            Bytes key = randomBytes(32, 600 + i);
            Bytes msg = randomBytes(16 * 104, 700 + i);
            if (i % 4 == 1) {
                key.assign(32, 0xff);
                msg.assign(msg.size(), 0xff);
            }
            poly1305::Limbs r = poly1305::loadR(key.data());
            poly1305::Powers pw{};
            step.prepare(r, pw);
            // A start value with limbs at and just above 2^26, as carries
            // leave them.
            poly1305::Limbs h0{};
            for (int k2 = 0; k2 < 5; ++k2) {
                h0.v[k2] =
                    i % 4 == 1 ? 0x3ffffff + (k2 == 1 ? 0x1ff : 0) : (key[k2] << 18) | key[k2 + 5];
            }
            for (size_t blocks : {4, 8, 12, 16, 20, 24, 32, 40, 48, 56, 64, 68, 72, 96, 104}) {
                if (blocks % step.stride != 0) {
                    continue;
                }
                poly1305::Limbs a = h0, b = h0;
                poly1305::blocksPortable(a, r, msg.data(), blocks, 1);
                step.blocks(b, pw, msg.data(), blocks);
                uint8_t ta[16], tb[16];
                poly1305::finish(a, key.data() + 16, ta);
                poly1305::finish(b, key.data() + 16, tb);
                EXPECT_EQ(toHex(tb, 16), toHex(ta, 16)) << "case " << i << " blocks " << blocks;
            }
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "no wide step on this processor";
    }
}

// Each wide step by name against the portable one on every block count it
// takes up to 160 (the two-accumulator loop starts at 16 and may leave one
// group of four) and on 16 KiB, from misaligned data.
TEST(Poly1305Test, WideStepsMatchThePortableOneOnEveryLength) {
    size_t count = 0;
    const poly1305::Kernel* steps = poly1305::kernels(&count);
    Bytes msg = randomBytes(16 * 1024 + 3, 41);
    for (size_t k = 0; k < count; ++k) {
        const poly1305::Kernel& step = steps[k];
        if (!step.available) {
            continue;
        }
        SCOPED_TRACE(step.name);
        for (uint64_t i = 0; i < 4; ++i) {
            Bytes key = randomBytes(32, 42 + i);
            if (i == 1) {
                key.assign(32, 0xff);
            }
            poly1305::Limbs r = poly1305::loadR(key.data());
            poly1305::Powers pw{};
            step.prepare(r, pw);
            std::vector<size_t> counts;
            for (size_t b = step.stride; b <= 160; b += step.stride) {
                counts.push_back(b);
            }
            counts.push_back(1024);
            for (size_t blocks : counts) {
                const uint8_t* data = msg.data() + 1 + i % 3;
                poly1305::Limbs a{}, b{};
                a.v[0] = b.v[0] = static_cast<uint32_t>(i * 12345);
                poly1305::blocksPortable(a, r, data, blocks, 1);
                step.blocks(b, pw, data, blocks);
                uint8_t ta[16], tb[16];
                poly1305::finish(a, key.data() + 16, ta);
                poly1305::finish(b, key.data() + 16, tb);
                ASSERT_EQ(toHex(tb, 16), toHex(ta, 16)) << "key " << i << " blocks " << blocks;
            }
        }
    }
}

// The process's own path (the wide step above 16 blocks, the portable one
// below and for the rest) against the portable step alone: every message
// length from 0 to 1100 bytes, and a 1100-byte message fed in two pieces
// split at every offset and in three with a 17-byte middle piece.
TEST(Poly1305Test, EveryLengthAndEverySplitGiveThePortableTag) {
    Bytes key = randomBytes(32, 51);
    Bytes msg = randomBytes(1100, 52);
    auto portableTag = [&](size_t len) {
        poly1305::Limbs r = poly1305::loadR(key.data());
        poly1305::Limbs h{};
        poly1305::blocksPortable(h, r, msg.data(), len / 16, 1);
        if (len % 16 != 0) {
            uint8_t last[16] = {};
            std::copy(msg.begin() + static_cast<std::ptrdiff_t>(len / 16 * 16),
                      msg.begin() + static_cast<std::ptrdiff_t>(len), last);
            last[len % 16] = 1;
            poly1305::blocksPortable(h, r, last, 1, 0);
        }
        uint8_t tag[16];
        poly1305::finish(h, key.data() + 16, tag);
        return toHex(tag, 16);
    };
    for (size_t len = 0; len <= msg.size(); ++len) {
        Bytes m(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
        ASSERT_EQ(tagOf(key, m, {0}), portableTag(len)) << len;
    }
    const std::string whole = portableTag(msg.size());
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
        _zvPoly1305 p;
        ASSERT_TRUE(p.init(key.data()));
        p.update(msg.data(), static_cast<uint32_t>(cut));
        p.update(msg.data() + cut, static_cast<uint32_t>(msg.size() - cut));
        uint8_t tag[16];
        ASSERT_TRUE(p.finish(tag));
        ASSERT_EQ(toHex(tag, 16), whole) << "cut at " << cut;
        if (cut + 17 <= msg.size()) {
            ASSERT_EQ(tagOf(key, msg, {cut, 17, msg.size()}), whole) << "pieces at " << cut;
        }
    }
}

TEST(Poly1305Test, EmptyMessageGivesS) {
    Bytes key = randomBytes(32, 5);
    EXPECT_EQ(tagOf(key, {}, {0}), toHex(key.data() + 16, 16));
}

TEST(Poly1305Test, ArgumentRules) {
    _zvPoly1305 p;
    EXPECT_FALSE(p.init(nullptr));
    Bytes key = randomBytes(32, 9);
    ASSERT_TRUE(p.init(key.data()));
    // A null pointer or a zero length feeds nothing.
    EXPECT_TRUE(p.update(nullptr, 5));
    EXPECT_TRUE(p.update(key.data(), 0));
    EXPECT_FALSE(p.finish(nullptr));
    uint8_t tag[16];
    ASSERT_TRUE(p.finish(tag));
    EXPECT_EQ(toHex(tag, 16), toHex(key.data() + 16, 16));
}

TEST(Poly1305Test, OneObjectServesMessageAfterMessage) {
    // The SSH transport keys one object per packet.
    Bytes k1 = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    Bytes m1 = bytesOf("Cryptographic Forum Research Group");
    _zvPoly1305 p;
    uint8_t tag[16];
    for (int round = 0; round < 3; ++round) {
        Bytes k2 = randomBytes(32, 100 + round);
        Bytes m2 = randomBytes(50 + round, 200 + round);
        ASSERT_TRUE(p.init(k2.data()));
        p.update(m2.data(), 7);  // left half-fed: init starts over
        ASSERT_TRUE(p.init(k1.data()));
        p.update(m1.data(), static_cast<uint32_t>(m1.size()));
        ASSERT_TRUE(p.finish(tag));
        EXPECT_EQ(toHex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");
    }
    // finish wiped the key material: without a new init the object holds
    // nothing of the last key (a second tag is all zeros, unusable).
    ASSERT_TRUE(p.finish(tag));
    EXPECT_EQ(toHex(tag, 16), std::string(32, '0'));
}

}  // namespace
