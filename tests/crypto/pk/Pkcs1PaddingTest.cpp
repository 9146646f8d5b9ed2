// The PKCS #1 encodings on their own: the v1.5 decoder's lengths, leading
// zero and padding rules, the PSS salt-length cap, and hostile blocks (bit
// flips and truncations of valid ones) through every decoder.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/Pkcs1Padding.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::DataBuffer;
using zavora::LogNull;
using zvtest::Bytes;

namespace {

Bytes dbBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// 00 BT PS 00 M for k bytes, PS of 0xFF (type 1) or 0x5A (type 2).
Bytes block(uint32_t k, uint8_t type, const Bytes& msg) {
    Bytes b = {0x00, type};
    // Three bytes are fixed: the leading zero, the type and the separator. With k = 64 and the 7
    // bytes of "payload" that leaves 54 for padding. The subtraction is unsigned, so msg may have
    // at most k - 3 bytes.
    b.insert(b.end(), k - 3 - msg.size(), type == 1 ? 0xFF : 0x5A);
    b.push_back(0x00);
    b.insert(b.end(), msg.begin(), msg.end());
    return b;
}

// Gives the k - 1 byte form of a block, as it looks once its leading zero has been lost in a
// conversion from an integer. The input must not be empty.
Bytes dropFirst(const Bytes& b) { return Bytes(b.begin() + 1, b.end()); }

}  // namespace

TEST(Pkcs1v15Decode, LengthsLeadingZeroAndPadding) {
    const Bytes msg = zvtest::bytesOf("payload");
    // Seven padding bytes, then the zero and a 54-byte message.
    const Bytes rest(54, 0x41);
    // 2 + 7 + 1 + 54 bytes make 64, the full k, so the length is in order and only the padding,
    // one byte below the minimum of 8, can cause the refusal.
    Bytes ps7type1 = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    ps7type1.insert(ps7type1.end(), rest.begin(), rest.end());
    Bytes ps7type2 = {0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x00};
    ps7type2.insert(ps7type2.end(), rest.begin(), rest.end());
    // A missing leading zero may be assumed only for a block that is short by one byte. This one
    // has all 64, so its first byte 02 stands where the zero should be and must not be read as the
    // type.
    Bytes k02 = block(64, 2, msg);
    k02[0] = 0x02;  // k bytes, first byte non-zero: no virtual zero
    k02[1] = 0x5A;
    struct Case {
        const char* name;
        Bytes in;
        int32_t type;
        bool ok;
        const char* message;  // on failure
    };
    // Two rows depend on the order of checks: 65 random bytes fail on length before their content
    // matters, and type 3 is refused although the block and the request agree on it.
    const Case cases[] = {
        {"type 1", block(64, 1, msg), 1, true, ""},
        {"type 1 without its leading zero", dropFirst(block(64, 1, msg)), 1, true, ""},
        {"type 2", block(64, 2, msg), 2, true, ""},
        {"type 2 without its leading zero", dropFirst(block(64, 2, msg)), 2, true, ""},
        {"type 2, empty message", block(64, 2, {}), 2, true, ""},
        {"type 1, empty message", block(64, 1, {}), 1, true, ""},
        {"type 1 block asked as type 2", block(64, 1, msg), 2, false,
         "Invalid PKCS v1.5 block type."},
        {"type 2 block asked as type 1", block(64, 2, msg), 1, false,
         "Invalid PKCS v1.5 block type."},
        {"k bytes starting 02", k02, 2, false, "Invalid PKCS v1.5 block type."},
        {"type 1, 7 padding bytes", ps7type1, 1, false, "ps_len is too short for PKCS1.5 padding."},
        {"type 2, 7 padding bytes", ps7type2, 2, false, "Invalid PKCS v1.5 PS length"},
        {"type 2 without separator", Bytes{0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2,
         false, "Invalid PKCS v1.5 PS length"},
        {"longer than k", zvtest::randomBytes(65, 1), 2, false, "Invalid PKCS v1.5 decode length"},
        {"block type 3", block(64, 3, msg), 3, false, "Invalid PKCS v1.5 block type."},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        DataBuffer out;
        // A marker byte put in beforehand. On success the message must follow it, which shows that
        // the decoder appends; on failure it must be all there is.
        ASSERT_TRUE(out.appendByte(0xEE));
        bool decoded = false;
        const bool ok = zavora::Pkcs1_5_decode(c.in.data(), static_cast<uint32_t>(c.in.size()),
                                               c.type, 512, out, decoded, log);
        EXPECT_EQ(ok, c.ok) << c.name << "\n" << log.text();
        EXPECT_EQ(decoded, c.ok) << c.name;
        if (c.ok) {
            // With an empty message the separator is the last byte of the block. "payload" ends in
            // a non-zero byte, so a final 00 tells the two apart.
            const bool empty = c.in.back() == 0x00;
            Bytes want = {0xEE};
            if (!empty) {
                want.insert(want.end(), msg.begin(), msg.end());
            }
            EXPECT_EQ(dbBytes(out), want) << c.name;
        } else {
            EXPECT_EQ(out.getSize(), 1u) << c.name;
            EXPECT_NE(log.text().find(std::string("error: ") + c.message), std::string::npos)
                << c.name << "\n" << log.text();
        }
    }
}

TEST(Pkcs1v15Encode, LayoutAndLimits) {
    LogNull quiet;
    DataBuffer out;
    const Bytes msg(53, 0x33);  // k - 11 for 512 bits
    ASSERT_TRUE(zavora::Pkcs1_5_encode(msg.data(), 53, 1, 512, out, quiet));
    // Type 1 padding is fixed, so the whole block can be compared. Type 2 padding is random, so
    // below only its layout is checked.
    EXPECT_EQ(dbBytes(out), block(64, 1, msg));
    ASSERT_TRUE(zavora::Pkcs1_5_encode(msg.data(), 53, 2, 512, out, quiet));
    // The buffer still held the first block, so 64 bytes and not 128 show that the encoder
    // replaces what is there, unlike the decoder above.
    ASSERT_EQ(out.getSize(), 64u);
    // 64 - 3 - 53 = 8 padding bytes, at indexes 2 to 9. None may be zero, because the decoder
    // takes the first zero as the separator.
    for (uint32_t i = 2; i < 10; ++i) {
        EXPECT_NE(out.byteAt(i), 0) << i;
    }
    EXPECT_EQ(out.byteAt(10), 0);
    // One more message byte would leave 7 for padding. The encoder refuses and leaves the buffer
    // empty, without the earlier block.
    EXPECT_FALSE(zavora::Pkcs1_5_encode(msg.data(), 54, 2, 512, out, quiet));
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(PssEncoding, SaltCapFollowsTheBlockLength) {
    struct Case {
        zavora::HashAlgorithmId hash;
        uint32_t bits;
        int32_t expected;
    };
    // The cap is the smaller of the hash length and emLen - hLen - 2. For 2048 bits that is 256 -
    // 32 - 2 = 222, so the hash length 32 wins; for 1032 bits 129 - 64 - 2 = 63 is below 64.
    const Case cases[] = {
        {3, 512, 64},     // k - hLen - 2 negative: the hash length
        {7, 2048, 32},    //
        {3, 1024, 62},    // 128 - 64 - 2
        {7, 2049, 32},    //
        {3, 1032, 63},    // emLen 129 for 1032 bits (129 bytes)
        {3, 1033, 63},    // emLen still 129 for 1033 bits (k = 130)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zavora::pssMaxSaltLen(c.hash, c.bits), c.expected) << c.hash << " " << c.bits;
    }
    // The block is ceil((modBits - 1) / 8) bytes: 256 for 2049 bits, with the
    // top bits of its first byte clear.
    LogNull quiet;
    const Bytes hash(32, 0x77);
    for (uint32_t bits : {2047u, 2048u, 2049u, 2050u}) {
        DataBuffer em;
        ASSERT_TRUE(zavora::pss_encode(hash.data(), 32, 7, -1, bits, em, quiet));
        EXPECT_EQ(em.getSize(), (bits - 1 + 7) / 8) << bits;
        // Shifts out the bits that are in use. For 2048 bits 2047 % 8 = 7, so just the top bit
        // must be clear; for 2050 it is 1, so seven must be. For 2049 the remainder is 0 and the
        // whole byte is in use, hence the shift by 8.
        EXPECT_EQ(em.byteAt(0) >> ((bits - 1) % 8 == 0 ? 8 : (bits - 1) % 8), 0) << bits;
        EXPECT_EQ(em.lastByte(), 0xBC);
        bool verified = false;
        // The return value and the verified flag are separate results, and a good block must give
        // both.
        EXPECT_TRUE(zavora::pss_decode(hash.data(), 32, 7, em.getData(), em.getSize(), 7, bits,
                                       verified, quiet));
        EXPECT_TRUE(verified) << bits;
    }
}

// Bit flips and truncations of valid blocks: no decoder crashes, reads out of
// bounds or accepts a changed PSS block.
TEST(Pkcs1Decoders, MutatedBlocks) {
    LogNull quiet;
    const Bytes msg = zvtest::bytesOf("mutation");
    const Bytes hash(32, 0x42);
    DataBuffer oaep;
    DataBuffer pss;
    ASSERT_TRUE(zavora::oaep_encode(msg.data(), 8, nullptr, 0, 1024, 7, 7, oaep, quiet));
    ASSERT_TRUE(zavora::pss_encode(hash.data(), 32, 7, 32, 1024, pss, quiet));
    const Bytes blocks[] = {block(128, 1, msg), block(128, 2, msg), dbBytes(oaep), dbBytes(pss)};
    for (int kind = 0; kind < 4; ++kind) {
        const Bytes& base = blocks[kind];
        // One counter runs through both kinds of change. For a 128-byte block, 0 to 1023 flip one
        // bit each, and 1024 to 1151 cut the block to 0 to 127 bytes.
        for (uint32_t i = 0; i < base.size() * 8 + base.size(); ++i) {
            Bytes m = base;
            if (i < base.size() * 8) {
                m[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
            } else {
                m.resize(i - base.size() * 8);
            }
            DataBuffer out;
            bool flag = false;
            // A vector cut to nothing is passed as a null pointer with length 0, so each decoder
            // also meets that input.
            const uint8_t* p = m.empty() ? nullptr : m.data();
            const uint32_t n = static_cast<uint32_t>(m.size());
            // The results of the first three kinds are ignored: a flip inside the message of a
            // v1.5 block, for one, still leaves a valid block. Kinds 0 and 1 become block types 1
            // and 2 through kind + 1.
            switch (kind) {
                case 0:
                case 1:
                    (void)zavora::Pkcs1_5_decode(p, n, kind + 1, 1024, out, flag, quiet);
                    break;
                case 2:
                    (void)zavora::oaep_decode(p, n, nullptr, 0, 1024, 7, 7, out, quiet);
                    break;
                default:
                    (void)zavora::pss_decode(hash.data(), 32, 7, p, n, 7, 1024, flag, quiet);
                    // No flipped bit may verify, not even i = 7, the top bit of the first byte,
                    // which lies outside the 1023 bits in use. Truncated blocks are left out of
                    // this check.
                    EXPECT_FALSE(flag && i < base.size() * 8) << i;
                    break;
            }
        }
    }
}
