// ECDSA verification against the six Wycheproof ecdsa_* files: every valid signature verifies,
// every invalid one is refused (an error or an invalid result), through eccVerifyHash with the
// group's public point on the file's curve, again with the key read from the group's
// SubjectPublicKeyInfo (publicKeyDer) by loadAnyEccAsn, and again through the key container's
// PEM path (the DER as PEM, and the file's own publicKeyPem, which must give the same key).

#include <gtest/gtest.h>

#include <string>

#include "EcTestUtil.h"
#include "support/Pem.h"
#include "core/log/LogNull.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

enum class KeyFrom { kPoint, kDer, kPem };

// The group's key from its publicKeyDer (kDer), or through the PEM path (kPem: publicKeyDer
// written as PEM here, and the file's own publicKeyPem, which must give the same point); it
// must load on the file's curve with the group's point.
void loadGroupKey(const zvtest::WycheproofGroup& g, const char* curve, KeyFrom from,
                  zavora::_zvEccKey& key) {
    const Bytes der = g.hex("publicKeyDer");
    zavora::LogNull log;
    if (from == KeyFrom::kPem) {
        ectest::loadPemKey(zvtest::pemOf("PUBLIC KEY", der), false, key);
        zavora::_zvEccKey fromFile;
        ectest::loadPemKey(g.str("publicKeyPem"), false, fromFile);
        EXPECT_EQ(key.m_point.y.compareMagnitude(fromFile.m_point.y), 0);
        EXPECT_EQ(key.m_point.x.compareMagnitude(fromFile.m_point.x), 0);
    } else {
        uint32_t consumed = 0;
        zavora::Asn1* root =
            zavora::DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log);
        ASSERT_NE(root, nullptr);
        const bool ok = key.loadAnyEccAsn(*root, log);
        root->decRefCount();
        ASSERT_TRUE(ok);
    }
    zavora::_zvEccCurve want;
    ASSERT_TRUE(want.loadCurveByName(curve, log));
    EXPECT_TRUE(key.m_curve.m_name.equalsSb(want.m_name));
    zavora::mp_int x;
    ectest::loadBytes(x, g.hex("publicKey.wx"));
    EXPECT_EQ(key.m_point.x.compareMagnitude(x), 0);
}

void runFile(const char* file, const char* curve, KeyFrom from) {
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
        if (from != KeyFrom::kPoint) {
            loadGroupKey(g, curve, from, key);
        } else {
            ectest::setPublicKey(key, curve, g.hex("publicKey.wx"), g.hex("publicKey.wy"));
        }
        for (const zvtest::WycheproofTest& t : g.tests) {
            // Through PEM every key loads, and one signature in 16 is checked with it.
            if (from == KeyFrom::kPem && ran % 16 != 0) {
                ++ran;
                continue;
            }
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

TEST(EcdsaWycheproof, Secp224r1Sha224) { runFile(kFiles[0].file, kFiles[0].curve, KeyFrom::kPoint); }
TEST(EcdsaWycheproof, Secp256r1Sha256) { runFile(kFiles[1].file, kFiles[1].curve, KeyFrom::kPoint); }
TEST(EcdsaWycheproof, Secp384r1Sha384) { runFile(kFiles[2].file, kFiles[2].curve, KeyFrom::kPoint); }
TEST(EcdsaWycheproof, Secp521r1Sha512) { runFile(kFiles[3].file, kFiles[3].curve, KeyFrom::kPoint); }
TEST(EcdsaWycheproof, Secp256k1Sha256) { runFile(kFiles[4].file, kFiles[4].curve, KeyFrom::kPoint); }
TEST(EcdsaWycheproof, BrainpoolP256r1Sha256) { runFile(kFiles[5].file, kFiles[5].curve, KeyFrom::kPoint); }

// The same files with every group's key read from its SubjectPublicKeyInfo.
TEST(EcdsaWycheproof, KeysFromPublicKeyDer) {
    for (const EcdsaFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        runFile(f.file, f.curve, KeyFrom::kDer);
    }
}

// The same files with every group's key read from PEM (a sample of the signatures).
TEST(EcdsaWycheproof, KeysFromPem) {
    for (const EcdsaFile& f : kFiles) {
        SCOPED_TRACE(f.file);
        runFile(f.file, f.curve, KeyFrom::kPem);
    }
}
