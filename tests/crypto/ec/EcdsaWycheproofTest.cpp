// ECDSA verification against the six Wycheproof ecdsa_* files: every valid signature verifies,
// every invalid one is refused (an error or an invalid result), through eccVerifyHash with the
// group's public point on the file's curve.

#include <gtest/gtest.h>

#include <string>

#include "EcTestUtil.h"
#include "core/log/LogNull.h"
#include "crypto/ec/zvEccKey.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

void runFile(const char* file, const char* curve) {
    zvtest::WycheproofFile wf;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath(file), wf, &error)) << error;
    // Every message's digest first (SHA-224 comes from one python run).
    std::vector<Bytes> msgs;
    for (const zvtest::WycheproofGroup& g : wf.groups) {
        for (const zvtest::WycheproofTest& t : g.tests) {
            msgs.push_back(t.hex("msg"));
        }
    }
    const std::vector<Bytes> hashes = ectest::digests(wf.groups.at(0).str("sha"), msgs);
    size_t ran = 0;
    size_t failures = 0;
    for (const zvtest::WycheproofGroup& g : wf.groups) {
        ASSERT_EQ(g.str("sha"), wf.groups[0].str("sha"));
        ASSERT_EQ(g.str("publicKey.curve"), curve);
        zavora::_zvEccKey key;
        ectest::setPublicKey(key, curve, g.hex("publicKey.wx"), g.hex("publicKey.wy"));
        for (const zvtest::WycheproofTest& t : g.tests) {
            const Bytes& hash = hashes.at(ran);
            const Bytes sig = t.hex("sig");
            bool valid = true;
            zavora::LogNull log;
            const bool ok = key.eccVerifyHash(sig.empty() ? nullptr : sig.data(),
                                              static_cast<uint32_t>(sig.size()), hash.data(),
                                              static_cast<uint32_t>(hash.size()), valid, log);
            ++ran;
            if (!ok) {
                EXPECT_FALSE(valid) << t.describe();
            }
            if (t.isAcceptable()) {
                continue;
            }
            if ((ok && valid) != t.isValid()) {
                ++failures;
                ADD_FAILURE() << file << " " << t.describe();
            }
        }
    }
    EXPECT_EQ(ran, wf.testCount());
    EXPECT_EQ(failures, 0u);
}

}  // namespace

TEST(EcdsaWycheproof, Secp224r1Sha224) { runFile("ecdsa_secp224r1_sha224_test.json", "secp224r1"); }
TEST(EcdsaWycheproof, Secp256r1Sha256) { runFile("ecdsa_secp256r1_sha256_test.json", "secp256r1"); }
TEST(EcdsaWycheproof, Secp384r1Sha384) { runFile("ecdsa_secp384r1_sha384_test.json", "secp384r1"); }
TEST(EcdsaWycheproof, Secp521r1Sha512) { runFile("ecdsa_secp521r1_sha512_test.json", "secp521r1"); }
TEST(EcdsaWycheproof, Secp256k1Sha256) { runFile("ecdsa_secp256k1_sha256_test.json", "secp256k1"); }
TEST(EcdsaWycheproof, BrainpoolP256r1Sha256) {
    runFile("ecdsa_brainpoolP256r1_sha256_test.json", "brainpoolP256r1");
}
