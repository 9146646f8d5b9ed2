// ECDH against the Wycheproof ecdh_* files: the peer key read from the test's
// SubjectPublicKeyInfo DER by loadAnyEccAsn, the private scalar on the group's curve, then
// sharedSecret. Valid cases give the file's secret; invalid ones are refused (at the load, at
// the curve comparison or in sharedSecret); acceptable ones as asserted per flag below. The
// same files again with the peer key written as PEM and read through the key container's PEM
// path: a sample of the keys loads as from DER, and of the cases gives the same outcome.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "EcTestUtil.h"
#include "support/Pem.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Wycheproof.h"

using zvtest::Bytes;

namespace {

enum class Outcome { Secret, Refused, WrongSecret };

// The peer key from the DER, or from the DER written as PEM through the PEM path.
bool loadPeer(const Bytes& pub, bool pem, zavora::_zvEccKey& peer) {
    zavora::LogNull log;
    if (pem) {
        zavora::XString text;
        zavora::_zvPublicKey container;
        return text.setFromUtf8(zvtest::pemOf("PUBLIC KEY", pub).c_str()) &&
               container.loadPem(false, text, log) && container.m_ecc != nullptr &&
               peer.copyFrom(*container.m_ecc);
    }
    uint32_t consumed = 0;
    zavora::Asn1* root = zavora::DecodeToAsn(pub.data(), static_cast<uint32_t>(pub.size()),
                                             consumed, log);
    const bool loaded = root != nullptr && peer.loadAnyEccAsn(*root, log);
    if (root != nullptr) {
        root->decRefCount();
    }
    return loaded;
}

Outcome runOne(const zvtest::WycheproofTest& t, const char* curve, bool pem) {
    zavora::LogNull log;
    zavora::_zvEccKey peer;
    if (!loadPeer(t.hex("public"), pem, peer)) {
        return Outcome::Refused;
    }
    EXPECT_EQ(peer.m_keyType, 0) << t.describe();
    zavora::_zvEccKey mine;
    ectest::setPrivateKey(mine, curve, t.hex("private"));
    zavora::DataBuffer secret;
    if (!mine.sharedSecret(peer, secret, log)) {
        EXPECT_EQ(secret.getSize(), 0u) << t.describe();
        return Outcome::Refused;
    }
    const Bytes got(secret.getData(), secret.getData() + secret.getSize());
    return got == t.hex("shared") ? Outcome::Secret : Outcome::WrongSecret;
}

void runFile(const char* file, const char* curve, bool pem = false) {
    zvtest::WycheproofFile wf;
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath(file), wf, &error)) << error;
    size_t ran = 0;
    size_t failures = 0;
    std::map<std::string, int> acceptedAsn;
    for (const zvtest::WycheproofGroup& g : wf.groups) {
        ASSERT_EQ(g.str("curve"), curve);
        for (const zvtest::WycheproofTest& t : g.tests) {
            ++ran;
            if (pem && ran % 4 != 0) {
                continue;
            }
            if (pem && ran % 32 != 0) {
                // A peer key (one case in four) loads from PEM exactly when it loads from DER,
                // to the same point; the secret is computed for one case in 32.
                zavora::_zvEccKey fromDer;
                zavora::_zvEccKey fromPem;
                const bool derLoaded = loadPeer(t.hex("public"), false, fromDer);
                EXPECT_EQ(loadPeer(t.hex("public"), true, fromPem), derLoaded) << t.describe();
                if (derLoaded) {
                    EXPECT_EQ(fromPem.m_point.x.compareMagnitude(fromDer.m_point.x), 0);
                    EXPECT_EQ(fromPem.m_point.y.compareMagnitude(fromDer.m_point.y), 0);
                }
                continue;
            }
            const Outcome o = runOne(t, curve, pem);
            bool ok = false;
            if (t.isValid()) {
                ok = o == Outcome::Secret;
            } else if (t.isInvalid()) {
                ok = o == Outcome::Refused;
            } else if (t.hasFlag("CompressedPublic") || t.hasFlag("UnnamedCurve")) {
                // Compressed points are not read; explicit parameters that differ from the
                // named curve in any way (cofactor, generator, order, coefficients) or that
                // leave out the cofactor are refused.
                ok = o == Outcome::Refused;
            } else if (t.hasFlag("InvalidAsn")) {
                // BER the decoder reads leniently may load; it must then give the secret.
                ok = o != Outcome::WrongSecret;
                acceptedAsn[o == Outcome::Secret ? "loaded" : "refused"]++;
            } else {
                ADD_FAILURE() << "acceptable case without an expectation: " << t.describe();
            }
            if (!ok) {
                ++failures;
                ADD_FAILURE() << file << " " << t.describe() << " outcome "
                              << static_cast<int>(o);
            }
        }
    }
    EXPECT_EQ(ran, wf.testCount());
    EXPECT_EQ(failures, 0u);
    for (const auto& [what, count] : acceptedAsn) {
        ::testing::Test::RecordProperty("InvalidAsn_" + what, count);
    }
}

}  // namespace

TEST(EcdhSpkiWycheproof, Secp256r1) { runFile("ecdh_secp256r1_test.json", "secp256r1"); }
TEST(EcdhSpkiWycheproof, Secp384r1) { runFile("ecdh_secp384r1_test.json", "secp384r1"); }
TEST(EcdhSpkiWycheproof, Secp521r1) { runFile("ecdh_secp521r1_test.json", "secp521r1"); }
TEST(EcdhSpkiWycheproof, Secp256k1) { runFile("ecdh_secp256k1_test.json", "secp256k1"); }
TEST(EcdhSpkiWycheproof, BrainpoolP256r1) {
    runFile("ecdh_brainpoolP256r1_test.json", "brainpoolP256r1");
}

TEST(EcdhSpkiWycheproof, PeerKeysFromPem) {
    for (const char* curve :
         {"secp256r1", "secp384r1", "secp521r1", "secp256k1", "brainpoolP256r1"}) {
        SCOPED_TRACE(curve);
        runFile(("ecdh_" + std::string(curve) + "_test.json").c_str(), curve, true);
    }
}
