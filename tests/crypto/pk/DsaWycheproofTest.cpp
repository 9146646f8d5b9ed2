// DSA verification against the Wycheproof dsa_2048_224_sha256 and dsa_2048_256_sha256 files:
// each group's key loaded from publicKeyDer through loadDsaPkcs8Asn, each signature checked
// with dsaVerifyDerSig over the SHA-256 digest of the message (cut to q's bits).

#include <gtest/gtest.h>

#include <string>

#include "DsaTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DsaVerify.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

// Runs one vector file; qBits is the size q must have in each group's key. It returns void because
// the ASSERT macros leave the function with a bare return.
void runFile(const char* file, int qBits) {
    zvtest::WycheproofFile wf;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath(file), wf, &error)) << error;
    size_t ran = 0;
    size_t failures = 0;
    size_t acceptable = 0;
    for (const zvtest::WycheproofGroup& g : wf.groups) {
        ASSERT_EQ(g.str("sha"), "SHA-256");
        zavora::dsa_key key;
        zavora::LogNull quiet;
        ASSERT_TRUE(dsatest::loadDer(g.hex("publicKeyDer"), key, quiet));
        ASSERT_FALSE(key.isPrivate());
        ASSERT_EQ(key.q.bitCount(), qBits);
        Bytes y = g.hex("publicKey.y");
        // The hex may start with zero bytes that numberBytes does not give, so 00 8f is cut to 8f
        // before the comparison.
        while (!y.empty() && y[0] == 0) {
            y.erase(y.begin());
        }
        ASSERT_EQ(zvtest::toHex(dsatest::numberBytes(key.y)), zvtest::toHex(y));
        for (const zvtest::WycheproofTest& t : g.tests) {
            const Bytes msg = t.hex("msg");
            const Bytes sig = t.hex("sig");
            zavora::DataBuffer hash;
            // The digest is handed over whole, 32 bytes even when q has 224 bits; cutting it is
            // left to the verifier.
            zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), 7, hash);
            // Starts as true so that a call that fails has to clear it, which the check after the
            // call demands.
            bool valid = true;
            const bool ok = zavora::dsaVerifyDerSig(
                sig.empty() ? nullptr : sig.data(), static_cast<uint32_t>(sig.size()),
                hash.getData(), hash.getSize(), key, valid, quiet);
            ++ran;
            if (!ok) {
                EXPECT_FALSE(valid) << t.describe();
            }
            if (t.isAcceptable()) {
                // The only acceptable case is a negative INTEGER (MissingZero): the strict
                // reader refuses it.
                ++acceptable;
                EXPECT_TRUE(t.hasFlag("MissingZero")) << t.describe();
                EXPECT_FALSE(ok) << t.describe();
                continue;
            }
            // A signature counts as accepted when the call succeeded and also left valid true.
            // Accepting an invalid one and refusing a valid one are both failures.
            if ((ok && valid) != t.isValid()) {
                ++failures;
                ADD_FAILURE() << file << " " << t.describe();
            }
        }
    }
    // Without this count, a loop that skipped tests would still pass.
    EXPECT_EQ(ran, wf.testCount());
    EXPECT_EQ(acceptable, 1u);
    EXPECT_EQ(failures, 0u);
}

}  // namespace

TEST(DsaWycheproof, Dsa2048Q224Sha256) { runFile("dsa_2048_224_sha256_test.json", 224); }
TEST(DsaWycheproof, Dsa2048Q256Sha256) { runFile("dsa_2048_256_sha256_test.json", 256); }
