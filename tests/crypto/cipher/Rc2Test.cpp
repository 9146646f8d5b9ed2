// RC2: the RFC 2268 section 5 vectors, openssl enc on random cases (legacy
// provider), and the rules for key length and effective key bits.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/cipher/zvCryptRc2.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

// ECB encryption of one block.
std::string rc2Block(int keyBits, int effectiveBits, const Bytes& key, const std::string& block) {
    // The empty braces are the IV, which ECB does not use. keyBits travels apart from the key's
    // own size, so callers can make the two disagree on purpose.
    CipherSpec spec{cipher::kRc2, cipher::kModeEcb, keyBits, key, {}, effectiveBits};
    return toHex(cipherPieces(spec, true, fromHex(block), {8}));
}

// The length of the key in bits is not stored, because the test takes it from the hex string: 14
// digits are 7 bytes, so 56 bits. effectiveBits is a separate limit and may be larger than that,
// as the 64 beside the one-byte key shows.
struct Rfc2268Case {
    const char* key;
    int effectiveBits;
    const char* plain;
    const char* cipherText;
};

// RFC 2268 section 5.
const Rfc2268Case kRfc2268[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(Rc2Test, Rfc2268Vectors) {
    for (const Rfc2268Case& c : kRfc2268) {
        SCOPED_TRACE(std::string(c.key) + " / " + std::to_string(c.effectiveBits));
        Bytes key = fromHex(c.key);
        _zvCryptRc2 rc2;
        _zvSymSettings s;
        // The stated length follows the key of each row, from 8 bits for the one-byte key to 264
        // for the 33-byte one.
        s.keyLengthBits = static_cast<int32_t>(key.size() * 8);
        s.rc2EffectiveBits = c.effectiveBits;
        (void)s.secretKey.append(key.data(), static_cast<uint32_t>(key.size()));
        LogNull log;
        // The object is set up for encryption and yet decrypts below, so one key setup has to
        // serve both directions of the block functions.
        ASSERT_TRUE(rc2.initCrypt(true, s, nullptr, log));
        uint8_t block[8];
        // The temporary from fromHex lives until the end of this statement, so its data pointer
        // stays valid during the call.
        rc2.encryptBlock(fromHex(c.plain).data(), block);
        EXPECT_EQ(toHex(block, 8), c.cipherText);
        // In place, back to the plain text.
        rc2.decryptBlock(block, block);
        EXPECT_EQ(toHex(block, 8), c.plain);
    }
}

struct OpensslRc2 {
    const char* name;
    int mode;
    size_t keyLen;
    int effectiveBits;
};

// Each row has to state the key size and effective bits that openssl ties to the cipher name, or
// the two sides would key RC2 differently. In these rows the effective bits equal the key length,
// for example 5 bytes and 40 bits.
const OpensslRc2 kOpensslRc2[] = {
    {"rc2-ecb", cipher::kModeEcb, 16, 128},
    {"rc2-cbc", cipher::kModeCbc, 16, 128},
    {"rc2-40-cbc", cipher::kModeCbc, 5, 40},
    {"rc2-64-cbc", cipher::kModeCbc, 8, 64},
};

TEST(Rc2Test, RandomCasesAgainstOpensslEnc) {
    if (!haveCommand("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    // Every buffer takes the next seed, so no two share one: the first ECB case uses 100 and 101,
    // and the first CBC case, which also needs an IV, uses 104 to 106.
    uint64_t seed = 100;
    for (const OpensslRc2& c : kOpensslRc2) {
        for (size_t blocks : {1, 33}) {
            SCOPED_TRACE(std::string(c.name) + " blocks " + std::to_string(blocks));
            Bytes key = randomBytes(c.keyLen, seed++);
            Bytes iv = c.mode == cipher::kModeEcb ? Bytes() : randomBytes(8, seed++);
            Bytes data = randomBytes(8 * blocks, seed++);
            CipherSpec spec{cipher::kRc2, c.mode, static_cast<int>(c.keyLen * 8),
                            key,          iv,     c.effectiveBits};
            // OpenSSL 3 keeps RC2 in its legacy provider. Naming a provider stops the default one
            // from being loaded by itself, so both are named.
            const char* legacy = "-provider legacy -provider default";
            EXPECT_EQ(toHex(cipherPieces(spec, true, data, {8, 16})),
                      toHex(opensslEnc(c.name, true, key, iv, data, nullptr, legacy)));
            // What is decrypted here is the random data, not the ciphertext from above, so
            // decryption is compared with openssl independently of the encryption result.
            EXPECT_EQ(toHex(cipherPieces(spec, false, data, {data.size()})),
                      toHex(opensslEnc(c.name, false, key, iv, data, nullptr, legacy)));
        }
    }
}

TEST(Rc2Test, KeyLengthIsBroughtIntoRange) {
    // The buffer is longer than any length asked for below, so the key length setting decides how
    // many of its bytes count.
    const Bytes key = randomBytes(200, 5);
    const std::string pt = "0123456789abcdef";
    // 0 bits (and less) use one key byte.
    EXPECT_EQ(rc2Block(0, 64, key, pt), rc2Block(8, 64, Bytes(key.begin(), key.begin() + 1), pt));
    // Both sides get the whole buffer here, so the stated length is the one thing that differs.
    EXPECT_EQ(rc2Block(-64, 64, key, pt), rc2Block(8, 64, key, pt));
    // 2048 bits use 128 key bytes.
    EXPECT_EQ(rc2Block(2048, 1024, key, pt),
              rc2Block(1024, 1024, Bytes(key.begin(), key.begin() + 128), pt));
    // 1016 bits are 127 bytes. Leaving out the last byte has to change the result, which shows
    // that byte 128 really takes part.
    EXPECT_NE(rc2Block(1024, 1024, key, pt), rc2Block(1016, 1024, key, pt));
    // A key buffer shorter than the key length is zero-extended.
    Bytes five(key.begin(), key.begin() + 5);
    Bytes padded = five;
    padded.resize(16, 0);
    EXPECT_EQ(rc2Block(128, 128, five, pt), rc2Block(128, 128, padded, pt));
    // The extreme case of the same rule: with no key bytes at all, the key is sixteen zero bytes.
    EXPECT_EQ(rc2Block(128, 128, {}, pt), rc2Block(128, 128, Bytes(16, 0), pt));
}

TEST(Rc2Test, EffectiveBitsOutOfRangeMeanAll) {
    const Bytes key = randomBytes(16, 6);
    const std::string pt = "fedcba9876543210";
    // 1024 is the largest effective length RC2 defines, so this is the result with no reduction of
    // the key and serves as the reference below.
    const std::string all = rc2Block(128, 1024, key, pt);
    EXPECT_EQ(rc2Block(128, 0, key, pt), all);
    EXPECT_EQ(rc2Block(128, 2000, key, pt), all);
    EXPECT_EQ(rc2Block(128, -5, key, pt), all);
    // Values within the range must still reduce the key. Without these two checks, code that
    // ignored the setting would pass.
    EXPECT_NE(rc2Block(128, 1000, key, pt), all);
    EXPECT_NE(rc2Block(128, 128, key, pt), all);
}

TEST(Rc2Test, FactoryAndLogContext) {
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipher::kRc2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->algorithmId, cipher::kRc2);
    EXPECT_STREQ(c->algorithmName.getString(), "rc2");
    EXPECT_EQ(c->blockSize, 8u);
    _zvSymSettings s;
    EXPECT_EQ(s.rc2EffectiveBits, 128);
    RecordingLog log;
    // No key was put into the settings, and setup still succeeds without an error in the log, in
    // contrast to Twofish, which refuses short key material.
    EXPECT_TRUE(c->initCrypt(true, s, nullptr, log));
    EXPECT_EQ(log.text(), "enter: initCrypt_rc2\nleave");
    ZavoraObject::deleteObject(c);
}

TEST(Rc2Test, CounterModeAndChainedModesRoundTrip) {
    Bytes key = randomBytes(16, 8);
    Bytes iv = randomBytes(8, 9);
    Bytes data = randomBytes(64, 10);
    for (int mode : {cipher::kModeCbc, cipher::kModeCfb, cipher::kModeOfb, cipher::kModeCtr}) {
        SCOPED_TRACE(mode);
        CipherSpec spec{cipher::kRc2, mode, 128, key, iv, 128};
        // Encryption and decryption cut the data differently, though at multiples of the 8-byte
        // block, so the chaining state or counter has to carry over correctly from piece to piece.
        Bytes ct = cipherPieces(spec, true, data, {16, 8});
        EXPECT_NE(ct, data);
        EXPECT_EQ(toHex(cipherPieces(spec, false, ct, {24, 8})), toHex(data));
    }
}

}  // namespace
