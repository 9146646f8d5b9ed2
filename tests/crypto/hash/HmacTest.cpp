// HMAC against RFC 2202 / RFC 4231 and openssl mac.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "crypto/hash/Hmac.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using namespace zavora;
using zvtest::Bytes;
using zvtest::bytesOf;
using zvtest::fromHex;
using zvtest::toHex;

// The byte value comes first and the count second. Both are integers, so swapped arguments would
// still compile.
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// Both ends are included: counting(1, 25) gives the 25 bytes 0x01 to 0x19. The loop variable is an
// int, so a range ending at 255 also stops, where a uint8_t would wrap to 0.
Bytes counting(uint8_t from, uint8_t to) {
    Bytes b;
    for (int v = from; v <= to; ++v) {
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

// Common path for the expected-value checks. It takes the key before the data, but hmacRaw wants
// the data first, so the order is turned round here. The hex text has hashLength(id) bytes, which
// is 12 for id 15 even though the raw buffer is larger.
std::string hmacHex(HashAlgorithmId id, const Bytes& key, const Bytes& data) {
    uint8_t out[kMaxHashLen];
    // EXPECT is used because the helper returns a string, and the ASSERT macros work only in
    // functions returning void. After a failure the test goes on and the comparison in the caller
    // reports as well.
    EXPECT_TRUE(Hmac::hmacRaw(data.data(), static_cast<uint32_t>(data.size()), key.data(),
                              static_cast<uint32_t>(key.size()), id, out));
    return toHex(out, hashLength(id));
}

TEST(HmacVectors, Rfc2202AndRfc4231) {
    // 131 bytes is longer than the 128-byte block of SHA-384 and SHA-512, so the key is hashed
    // first for these as well as for SHA-256. The 80-byte key does the same for MD5 and SHA-1,
    // whose blocks are 64 bytes.
    const Bytes big = repeat(0xaa, 131);
    const Bytes big80 = repeat(0xaa, 80);
    const std::string large1 = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string large2 =
        "This is a test using a larger than block-size key and a larger than block-size data. "
        "The key needs to be hashed before being used by the HMAC algorithm.";
    const struct {
        HashAlgorithmId id;
        Bytes key;
        Bytes data;
        const char* want;
    } cases[] = {
        // RFC 2202, HMAC-MD5
        {5, repeat(0x0b, 16), bytesOf("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {5, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {5, repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {5, counting(1, 25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {5, repeat(0x0c, 16), bytesOf("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {5, big80, bytesOf(large1), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {5, big80,
         bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // RFC 2202, HMAC-SHA-1
        {1, repeat(0x0b, 20), bytesOf("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {1, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {1, repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {1, counting(1, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {1, repeat(0x0c, 20), bytesOf("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {1, big80, bytesOf(large1), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {1, big80,
         bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        // RFC 4231, HMAC-SHA-256 / 384 / 512 (cases 1-4, 6, 7)
        {7, repeat(0x0b, 20), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, repeat(0x0b, 20), bytesOf("Hi There"),
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2"
         "fa9cb6"},
        {3, repeat(0x0b, 20), bytesOf("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "e"
         "a3f4e4be9d914eeb61f1702e696c203a126854"},
        {7, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {2, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "a"
         "b21649"},
        {3, bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8"
         "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {7, repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {2, repeat(0xaa, 20), repeat(0xdd, 50),
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e10"
         "1"
         "a34f27"},
        {3, repeat(0xaa, 20), repeat(0xdd, 50),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
         "e"
         "67c807b946a337bee8942674278859e13292fb"},
        {7, counting(1, 25), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {2, counting(1, 25), repeat(0xcd, 50),
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c"
         "6"
         "74cffb"},
        {3, counting(1, 25), repeat(0xcd, 50),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
         "5"
         "788063a5f19741120c4f2de2adebeb10a298dd"},
        {7, big, bytesOf(large1),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {2, big, bytesOf(large1),
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3"
         "f44952"},
        {3, big, bytesOf(large1),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d"
         "6a1e5295e64f73f63f0aec8b915a985d786598"},
        {7, big, bytesOf(large2),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {2, big, bytesOf(large2),
         "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110"
         "c"
         "46523e"},
        {3, big, bytesOf(large2),
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
         "3"
         "e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmacHex(c.id, c.key, c.data), c.want) << "id " << c.id << " key " << c.key.size();
    }
    // The fixed-algorithm forms take the key first.
    uint8_t out[48];
    Bytes key = bytesOf("Jefe");
    Bytes data = bytesOf("what do ya want for nothing?");
    // Here the key and its length come before the data, the reverse of hmacRaw. Both pairs can
    // have the same types, so a swap would compile and only show up as a wrong MAC.
    ASSERT_TRUE(Hmac::hmacMd5(key.data(), 4, data.data(), 28, out));
    EXPECT_EQ(toHex(out, 16), "750c783e6ab0b503eaa86e310a5db738");
    ASSERT_TRUE(Hmac::hmacSha1(key.data(), 4, data.data(), 28, out));
    EXPECT_EQ(toHex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    ASSERT_TRUE(Hmac::hmacSha256(key.data(), 4, data.data(), 28, out));
    EXPECT_EQ(toHex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The 48 bytes of SHA-384 are the longest result in this group and fill out completely.
    ASSERT_TRUE(Hmac::hmacSha384(key.data(), 4, data.data(), 28, out));
    EXPECT_EQ(toHex(out, 48),
              "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b"
              "3239ecfab21649");
}

class HmacOpensslTest : public zvtest::TempDirTest {};

// Every id openssl knows, with keys of 0, B-1, B, B+1 and 131 bytes.
TEST_F(HmacOpensslTest, EveryIdAndKeyLengthMatchesOpensslMac) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    const struct {
        HashAlgorithmId id;
        const char* name;
    } ids[] = {{1, "SHA1"},   {2, "SHA384"}, {3, "SHA512"},    {5, "MD5"},
               {7, "SHA256"}, {8, "MD4"},    {10, "RIPEMD160"}};
    Bytes data = zvtest::randomBytes(201, 42);
    std::string path = tmp.write("data.bin", std::string(data.begin(), data.end()));
    uint64_t seed = 1000;
    for (const auto& c : ids) {
        // The key lengths are built around the block length because HMAC pads a key of up to one
        // block with zeros and hashes a longer one first. With 64-byte blocks this gives 63, 64
        // and 65; with 128-byte blocks it gives 127, 128 and 129. The fixed 131 is above both.
        uint32_t b = hashBlockLength(c.id);
        for (uint32_t keyLen : {0u, b - 1, b, b + 1, 131u}) {
            Bytes key = zvtest::randomBytes(keyLen, seed++);
            bool ok = false;
            // The key is passed as hex so that any byte value survives the shell, and the data is
            // read from the file. For the empty key nothing follows "hexkey:".
            std::string out = zvtest::runCommand(
                "openssl mac -provider legacy -provider default -digest " + std::string(c.name) +
                    " -macopt hexkey:" + toHex(key) + " -in " + path + " HMAC 2>/dev/null",
                &ok);
            // The skip leaves the whole test, not just this id. The two ids that need the legacy
            // provider stand last in the table, so the others have been compared by the time one
            // of them stops the run.
            if (!ok) {
                // MD4 and RIPEMD-160 need openssl's legacy provider.
                GTEST_SKIP() << "openssl mac cannot compute HMAC-" << c.name;
            }
            std::string want;
            // Keeps only hex digits and lowers their case, which drops the line end and makes the
            // text comparable with toHex.
            for (char ch : out) {
                if (std::isxdigit(static_cast<unsigned char>(ch))) {
                    want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
                }
            }
            EXPECT_EQ(hmacHex(c.id, key, data), want) << c.name << " key " << keyLen;
        }
    }
}

// HMAC-MD2 uses a 64-byte block, not MD2's 16: check against RFC 2104's formula.
TEST(HmacForms, Md2UsesSixtyFourByteBlock) {
    Bytes key = zvtest::randomBytes(20, 5);
    Bytes data = zvtest::randomBytes(77, 6);
    // The 20-byte key is shorter than a block, so it is padded with zeros and not hashed. The 64
    // is the block length this test pins down; padding to 16 is not even possible for a key of
    // this size.
    Bytes k0 = key;
    k0.resize(64, 0);
    Bytes inner(64), outer(64);
    // Both pads come from the same padded key, with 0x36 for the inner hash and 0x5c for the outer
    // one. Padding bytes are zero, so from index 20 on they hold the plain constants.
    for (int i = 0; i < 64; ++i) {
        inner[i] = k0[i] ^ 0x36;
        outer[i] = k0[i] ^ 0x5c;
    }
    // The inner hash covers 64 + 77 = 141 bytes. Its 16-byte MD2 digest then follows the outer
    // pad, so the second hash covers 80 bytes.
    inner.insert(inner.end(), data.begin(), data.end());
    uint8_t ih[kMaxHashLen];
    hashBytesRaw(inner.data(), static_cast<uint32_t>(inner.size()), 4, ih);
    outer.insert(outer.end(), ih, ih + 16);
    uint8_t want[kMaxHashLen];
    hashBytesRaw(outer.data(), static_cast<uint32_t>(outer.size()), 4, want);
    EXPECT_EQ(hmacHex(4, key, data), toHex(want, 16));
}

TEST(HmacForms, GatherListEqualsContiguous) {
    // The caller leaves slot 0 empty for HMAC's own use and counts it in the number of pieces, so
    // the message starts at slot 1 and the list has one entry more than the message has parts.
    const uint8_t* pieces[3] = {nullptr, reinterpret_cast<const uint8_t*>("abc"),
                                reinterpret_cast<const uint8_t*>("def")};
    uint32_t lens[3] = {0, 3, 3};
    Bytes key = bytesOf("key");
    uint8_t gathered[kMaxHashLen];
    ASSERT_TRUE(Hmac::hmacPiecesRaw(pieces, lens, 3, key.data(), 3, 7, gathered));
    EXPECT_EQ(toHex(gathered, 32), hmacHex(7, key, bytesOf("abcdef")));
    EXPECT_EQ(pieces[0], nullptr);  // slot 0 does not keep pointing at HMAC's stack

    // Every digest id, keys around the block size, message cut into four pieces.
    Bytes msg = zvtest::randomBytes(250, 8);
    // Id 18 is left out because its HMAC fails, as the failure test shows. Id 99 stands for an
    // unknown id, which must still give the same result through the gathered and the flat forms.
    for (HashAlgorithmId id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 15, 17, 99}) {
        // 63, 64 and 65 lie around the 64-byte block, and 129 is just above the 128-byte block of
        // SHA-384 and SHA-512.
        for (uint32_t keyLen : {0u, 63u, 64u, 65u, 129u}) {
            Bytes k = zvtest::randomBytes(keyLen, keyLen + 3);
            const uint8_t* p[5] = {nullptr, msg.data(), msg.data() + 10, msg.data() + 10,
                                   msg.data() + 200};
            // The parts 10 + 0 + 190 + 50 add up to the 250 bytes of msg. The empty part starts
            // where the next one does, so it must add nothing and must not end the list.
            uint32_t l[5] = {0, 10, 0, 190, 50};
            DataBuffer out;
            // The two bytes already in the buffer show that the MAC is appended: it has to start
            // at offset 2, and the size must grow by exactly hashLength(id).
            ASSERT_TRUE(out.append("zz", 2));
            ASSERT_TRUE(Hmac::hmacPiecesAppend(p, l, 5, k.data(), keyLen, id, out));
            ASSERT_EQ(out.getSize(), 2 + hashLength(id));
            EXPECT_EQ(toHex(out.getData() + 2, hashLength(id)), hmacHex(id, k, msg))
                << "id " << id << " key " << keyLen;
            DataBuffer flat;
            // The same message in one piece, starting from an empty buffer, so the append form is
            // checked against hmacRaw without the gather list.
            ASSERT_TRUE(Hmac::hmacAppend(msg.data(), 250, k.data(), keyLen, id, flat));
            EXPECT_EQ(toHex(flat.getData(), flat.getSize()), hmacHex(id, k, msg));
        }
    }
}

TEST(HmacForms, Failures) {
    Bytes key = bytesOf("k");
    // With no place for the result the call must return false, even though key, data and id are
    // valid.
    EXPECT_FALSE(Hmac::hmacRaw("x", 1, key.data(), 1, 7, nullptr));
    // The tree combine takes only whole digests: 64 + 1 bytes of inner input is refused,
    // and the failure is reported rather than a made-up MAC.
    uint8_t out[kMaxHashLen];
    EXPECT_FALSE(Hmac::hmacRaw("x", 1, key.data(), 1, 18, out));
    DataBuffer db;
    // A failed append must leave the buffer as it was, here empty, so that a caller does not find
    // a partial MAC in it.
    EXPECT_FALSE(Hmac::hmacAppend("x", 1, key.data(), 1, 18, db));
    EXPECT_EQ(db.getSize(), 0u);
    // A null key is an empty key.
    EXPECT_EQ(hmacHex(1, Bytes(), bytesOf("abc")), [] {
        // The lambda lets the null-key call run inside the comparison. It returns a string, so it
        // uses EXPECT_TRUE, and its result must equal the MAC made with an empty Bytes key.
        uint8_t o[20];
        EXPECT_TRUE(Hmac::hmacRaw("abc", 3, nullptr, 0, 1, o));
        return toHex(o, 20);
    }());
}

}  // namespace
