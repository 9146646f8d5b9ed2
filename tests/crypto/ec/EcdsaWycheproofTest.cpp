// ECDSA verification against the six Wycheproof ecdsa_* files: every valid signature verifies,
// every invalid one is refused (an error or an invalid result), through eccVerifyHash with the
// group's public point on the file's curve, and again with the key read from the group's
// SubjectPublicKeyInfo (publicKeyDer) by loadAnyEccAsn.

#include <gtest/gtest.h>

#include <string>

#include "EcTestUtil.h"
#include "core/log/LogNull.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/ec/zvEccKey.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

// The group's key from its publicKeyDer; it must load on the file's curve with the group's
// point.
void loadDerKey(const zvtest::WycheproofGroup& g, const char* curve, zavora::_zvEccKey& key) {
    const Bytes der = g.hex("publicKeyDer");
    zavora::LogNull log;
    uint32_t consumed = 0;
    zavora::Asn1* root =
        zavora::DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log);
    ASSERT_NE(root, nullptr);
    const bool ok = key.loadAnyEccAsn(*root, log);
    root->decRefCount();
    ASSERT_TRUE(ok);
    zavora::_zvEccCurve want;
    ASSERT_TRUE(want.loadCurveByName(curve, log));
    EXPECT_TRUE(key.m_curve.m_name.equalsSb(want.m_name));
    zavora::mp_int x;
    ectest::loadBytes(x, g.hex("publicKey.wx"));
    EXPECT_EQ(key.m_point.x.compareMagnitude(x), 0);
}

void runFile(const char* file, const char* curve, bool fromDer) {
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
        if (fromDer) {
            loadDerKey(g, curve, key);
        } else {
            ectest::setPublicKey(key, curve, g.hex("publicKey.wx"), g.hex("publicKey.wy"));
        }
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

struct EcdsaFile {
    const char* file;
    const char* curve;
};

constexpr EcdsaFile kFiles[] = {
    {"ecdsa_secp224r1_sha224_test.json", "secp224r1"},
    {"ecdsa_secp256r1_sha256_test.json", "secp256r1"},
    {"ecdsa_secp384r1_sha384_test.json", "secp384r1"},
    {"ecdsa_secp521r1_sha512_test.json", "secp521r1"},
    {"ecdsa_secp256k1_sha256_test.json", "secp256k1"},
    {"ecdsa_brainpoolP256r1_sha256_test.json", "brainpoolP256r1"},
};

TEST(EcdsaWycheproof, Secp224r1Sha224) { runFile(kFiles[0].file, kFiles[0].curve, false); }
TEST(EcdsaWycheproof, Secp256r1Sha256) { runFile(kFiles[1].file, kFiles[1].curve, false); }
TEST(EcdsaWycheproof, Secp384r1Sha384) { runFile(kFiles[2].file, kFiles[2].curve, false); }
TEST(EcdsaWycheproof, Secp521r1Sha512) { runFile(kFiles[3].file, kFiles[3].curve, false); }
TEST(EcdsaWycheproof, Secp256k1Sha256) { runFile(kFiles[4].file, kFiles[4].curve, false); }
TEST(EcdsaWycheproof, BrainpoolP256r1Sha256) { runFile(kFiles[5].file, kFiles[5].curve, false); }

// The same files with every group's key read from its SubjectPublicKeyInfo.
TEST(EcdsaWycheproof, KeysFromPublicKeyDer) {
    for (const EcdsaFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        runFile(f.file, f.curve, true);
    }
}
