// The key container: kinds, deep copies, private-key and size queries, the strict DigestInfo
// reader, and TLS 1.3 CertificateVerify signatures made by openssl (RSA-PSS, ECDSA on P-256
// and P-384) over the content the TLS engine builds.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DsaTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/EcTestUtil.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvEd25519.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::_zvPublicKey;
using zavora::DataBuffer;
using zvtest::Bytes;

namespace {

// The cd is joined with &&, so nothing runs when the directory cannot be entered, and relative
// file names in cmd resolve inside dir.
std::string runIn(const std::string& dir, const std::string& cmd) {
    return zvtest::runCommand("cd '" + dir + "' && " + cmd + " 2>&1");
}

Bytes readFile(const std::string& path) {
    const std::string s = zvtest::TempDir::read(path);
    return Bytes(s.begin(), s.end());
}

// Replaces the content instead of adding to it, so one buffer can serve several inputs, as sig
// does in the TLS test. A failed ASSERT here returns from put, not from its caller.
void put(DataBuffer& db, const Bytes& b) {
    db.clear();
    ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
}

// One private key of each kind.
void fillKind(_zvPublicKey& k, int kind) {
    zavora::LogNull quiet;
    // The cases below write through the member that belongs to the kind, so it has to exist first.
    // On a container that already holds a key this call replaces it, which KindsAndQueries uses
    // when it refills pub.
    ASSERT_TRUE(k.initNewKey(kind));
    switch (kind) {
        case 1: {
            DataBuffer der;
            put(der, readFile(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.pkcs1.der"));
            ASSERT_TRUE(k.m_rsa->loadRsaDer(der, quiet));
            break;
        }
        case 2:
            ASSERT_TRUE(
                dsatest::loadDer(dsatest::fixtureDer("dsa1024_160.pkcs8.pem"), *k.m_dsa, quiet));
            break;
        case 3:
            ectest::setPrivateKey(*k.m_ecc, "secp256r1", zvtest::randomBytes(32, 11));
            // The public point is computed from the scalar, so this has to follow setPrivateKey;
            // describe reads the x coordinate afterwards.
            ASSERT_TRUE(k.m_ecc->genPubKey(quiet));
            break;
        default:
            // Stands for kind 5. The two halves are filled independently, not derived from one
            // another, which is enough for copies and queries but not for making signatures.
            put(k.m_ed25519->m_pubKey, zvtest::randomBytes(32, 1));
            put(k.m_ed25519->m_privKey, zvtest::randomBytes(32, 2));
            break;
    }
}

// A text naming the held key's numbers, to compare two containers.
std::string describe(const _zvPublicKey& k) {
    // RSA and DSA keys are compared through their private-key DER and reach the return at the end;
    // the other two kinds return the hex of their fields directly. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    zavora::LogNull quiet;
    DataBuffer der;
    if (k.m_rsa != nullptr) {
        EXPECT_TRUE(k.m_rsa->toRsaPkcs1PrivateKeyDer(der, quiet));
    } else if (k.m_dsa != nullptr) {
        EXPECT_TRUE(k.m_dsa->toDsaPkcs1PrivateKeyDer(der, quiet));
    } else if (k.m_ecc != nullptr) {
        // The curve name is part of the text, so equal numbers on different curves still differ.
        return k.m_ecc->m_curve.m_name.getString() +
               zvtest::toHex(ectest::fixedBytes(k.m_ecc->m_scalar, 32)) +
               zvtest::toHex(ectest::fixedBytes(k.m_ecc->m_point.x, 32));
    } else if (k.m_ed25519 != nullptr) {
        return zvtest::toHex(k.m_ed25519->m_pubKey.getData(), k.m_ed25519->m_pubKey.getSize()) +
               zvtest::toHex(k.m_ed25519->m_privKey.getData(), k.m_ed25519->m_privKey.getSize());
    }
    return zvtest::toHex(der.getData(), der.getSize());
}

// Changes the held key's secret.
void alter(_zvPublicKey& k) {
    // Writes through the container's own pointers, so if a copy shared its key object with the
    // source, the source would change as well. CopyFromIsDeep depends on that.
    if (k.m_rsa != nullptr) {
        k.m_rsa->d.setDigit(7);
    } else if (k.m_dsa != nullptr) {
        k.m_dsa->x.setDigit(7);
    } else if (k.m_ecc != nullptr) {
        k.m_ecc->m_scalar.setDigit(7);
    } else {
        k.m_ed25519->m_privKey.clear();
        ASSERT_TRUE(k.m_ed25519->m_privKey.appendByte(7));
    }
}

}  // namespace

// Checks what the container reports for each kind, first when the key is just created and then
// when it is filled, followed by public keys and refused kinds. Ed25519 reports a bit length of 0.
TEST(KeyContainer, KindsAndQueries) {
    const struct {
        int kind;
        int bits;
    } kinds[] = {{1, 1024}, {2, 1024}, {3, 256}, {5, 0}};
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.kind);
        _zvPublicKey k;
        ASSERT_TRUE(k.initNewKey(c.kind));
        // No numbers are loaded yet, so these queries have to answer from the kind alone.
        EXPECT_EQ(k.isRsa(), c.kind == 1);
        EXPECT_EQ(k.isDsa(), c.kind == 2);
        EXPECT_EQ(k.isEcc(), c.kind == 3);
        EXPECT_EQ(k.getEd25519Key() != nullptr, c.kind == 5);
        fillKind(k, c.kind);
        EXPECT_TRUE(k.isPrivateKey());
        EXPECT_EQ(k.getBitLength(), c.bits);
    }
    // Public forms of each kind.
    _zvPublicKey pub;
    fillKind(pub, 1);
    // For RSA the answer follows m_keyType: the private numbers loaded by fillKind are still in
    // place, yet the key now counts as public.
    pub.m_rsa->m_keyType = 0;
    EXPECT_FALSE(pub.isPrivateKey());
    fillKind(pub, 5);
    // For Ed25519 it is enough that the private bytes are gone; the public half stays.
    pub.m_ed25519->m_privKey.clear();
    EXPECT_FALSE(pub.isPrivateKey());

    // The container holds a DSA key beforehand, so these cases also show that a refused kind drops
    // the old key. The value 4 lies in the gap between the accepted 3 and 5.
    for (int bad : {0, 4, 6, -1}) {
        _zvPublicKey k;
        fillKind(k, 2);
        EXPECT_FALSE(k.initNewKey(bad)) << bad;
        EXPECT_TRUE(k.isEmpty());
        EXPECT_FALSE(k.isPrivateKey());
        EXPECT_EQ(k.getBitLength(), 0);
    }
}

TEST(KeyContainer, CopyFromIsDeep) {
    for (int kind : {1, 2, 3, 5}) {
        SCOPED_TRACE(kind);
        _zvPublicKey original;
        fillKind(original, kind);
        // Taken before the copy is made, so it can serve as the reference for both containers
        // after one of them is altered.
        const std::string before = describe(original);
        std::unique_ptr<_zvPublicKey> copy(_zvPublicKey::createNewObject());
        ASSERT_NE(copy, nullptr);
        fillKind(*copy, kind == 1 ? 2 : 1);  // a key of another kind, replaced
        ASSERT_TRUE(copy->copyFrom(original));
        EXPECT_EQ(describe(*copy), before);
        EXPECT_EQ(copy->isPrivateKey(), original.isPrivateKey());
        EXPECT_EQ(copy->getBitLength(), original.getBitLength());
        // Changes the copy alone. Its text must then differ from the reference while the
        // original's text stays equal to it; a shared key object would fail the second check.
        alter(*copy);
        EXPECT_NE(describe(*copy), before);
        EXPECT_EQ(describe(original), before);
    }
    _zvPublicKey empty;
    _zvPublicKey k;
    fillKind(k, 3);
    // Copying from an empty container is a success, and it removes the EC key that k held.
    EXPECT_TRUE(k.copyFrom(empty));
    EXPECT_TRUE(k.isEmpty());

    std::unique_ptr<zavora::UnshroudedKey2> unshrouded(zavora::UnshroudedKey2::createNewObject());
    ASSERT_NE(unshrouded, nullptr);
    EXPECT_TRUE(unshrouded->m_key.isEmpty());
    EXPECT_FALSE(unshrouded->m_attributes.hasAny());
    // k has been empty since the copy above, so this checks that an empty key can be copied into
    // an empty one.
    ASSERT_TRUE(unshrouded->m_key.copyFrom(k));
}

// Feeds unpackCertVerifyAsn accepted and refused blocks. An accepted block must give exactly its
// digest, and a refused one must leave its expected message in the log.
TEST(KeyContainer, UnpackCertVerifyAsnTakesOnlyADigestInfo) {
    // Two hex digits make a byte, so this is a 32-byte digest and h20 a 20-byte one. The case with
    // another length uses h32.substr(2), which leaves 31 bytes.
    const std::string h32(64, 'a');
    const std::string h20(40, 'b');
    const struct {
        const char* label;
        std::string hex;
        // Naming the message keeps a case from passing because it was refused for some other
        // reason.
        const char* error;  // null: accepted
    } cases[] = {
        {"SHA-256 with NULL", "3031300d060960864801650304020105000420" + h32, nullptr},
        {"SHA-256 without parameters",
         "302f300b0609608648016503040201"
         "0420" +
             h32,
         nullptr},
        {"SHA-1", "3021300906052b0e03021a05000414" + h20, nullptr},
        {"trailing byte", "3031300d060960864801650304020105000420" + h32 + "00",
         "ASN.1 has additional data."},
        {"parameters other than NULL", "3033300f06096086480165030402010402dead0420" + h32,
         "The DigestInfo is not well formed."},
        {"digest of another length", "3030300d06096086480165030402010500041f" + h32.substr(2),
         "The DigestInfo is not well formed."},
        {"unknown hash OID", "3031300d060960864801650304020f05000420" + h32,
         "The DigestInfo is not well formed."},
        {"long-form length", "308131300d060960864801650304020105000420" + h32,
         "The DigestInfo is not well formed."},
        {"three elements",
         "3033300d0609608648016503040201050004"
         "20" +
             h32 + "0500",
         "The DigestInfo is not well formed."},
        {"not ASN.1", "ff", "Failed to decode digest ASN.1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DataBuffer block;
        put(block, zvtest::fromHex(c.hex));
        DataBuffer digest;
        // A byte left in the buffer shows whether the digest replaces old content. If it were
        // appended, the result for SHA-256 would be 33 bytes starting with 01, and the comparisons
        // below would fail.
        ASSERT_TRUE(digest.appendByte(1));
        zvtest::RecordingLog log;
        const bool ok = _zvPublicKey::unpackCertVerifyAsn(block, digest, log);
        EXPECT_EQ(ok, c.error == nullptr) << log.text();
        if (c.error == nullptr) {
            const std::string digestHex = zvtest::toHex(digest.getData(), digest.getSize());
            // The digest is the tail of an accepted block, so the expected text is the end of the
            // input: for the first case the last 64 of 102 characters. An empty digest would match
            // an empty tail, which the next check rules out.
            EXPECT_EQ(digestHex, c.hex.substr(c.hex.size() - digestHex.size()));
            EXPECT_TRUE(digestHex == h32 || digestHex == h20);
        } else {
            EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
        }
    }
}

// Signatures made by openssl over a server CertificateVerify content verify, and fail once a
// bit of the signature or of the content changes; v1.5 on an RSA key and any DSA key are
// refused with their messages.
TEST(KeyContainer, Tls13CertificateVerifyAgainstOpenssl) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    zvtest::TempDir dir;
    // The signed content is 64 spaces, the 33-character context string, a zero byte and 48
    // transcript bytes, 146 bytes together.
    std::string content(64, ' ');
    content += "TLS 1.3, server CertificateVerify";
    // Added on its own because appending a C string stops at its terminating zero, and the
    // separator would be lost.
    content.push_back('\0');
    // Random bytes take the place of a transcript hash. They are as long as a SHA-384 hash, and
    // the SHA-256 cases sign the same content.
    const Bytes transcript = zvtest::randomBytes(48, 13);
    content.append(transcript.begin(), transcript.end());
    const std::string contentFile = dir.write("content.bin", content);
    // The PSS salt is as long as the digest, 32 or 48 bytes, as TLS 1.3 requires. The commands are
    // chained with &&, so the final word is printed only if all of them succeeded.
    const std::string out =
        runIn(dir.path(),
              "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key && "
              "openssl pkey -in rsa.key -pubout -outform DER -out rsa.spki && "
              "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
              "-sign rsa.key -out rsa256.sig content.bin && "
              "openssl dgst -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48 "
              "-sign rsa.key -out rsa384.sig content.bin && "
              "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key && "
              "openssl dgst -sha256 -sign p256.key -out p256.sig content.bin && "
              "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.key && "
              "openssl dgst -sha384 -sign p384.key -out p384.sig content.bin && echo made");
    ASSERT_NE(out.find("made"), std::string::npos) << out;

    zavora::LogNull quiet;
    _zvPublicKey rsa;
    ASSERT_TRUE(rsa.initNewKey(1));
    DataBuffer spki;
    put(spki, readFile(dir.file("rsa.spki")));
    ASSERT_TRUE(rsa.m_rsa->loadRsaDer(spki, quiet));
    // Builds a public EC key from the text openssl prints. The checks inside are EXPECT because
    // the lambda returns a value.
    const auto ecKey = [&](const char* name, const char* curve) {
        auto k = std::make_unique<_zvPublicKey>();
        EXPECT_TRUE(k->initNewKey(3));
        const std::string text =
            runIn(dir.path(), std::string("openssl pkey -in ") + name + ".key -text -noout");
        const Bytes pub = ectest::opensslHexField(text, "pub");
        // An uncompressed point is one format byte followed by x and y of equal length: 65 bytes
        // give 32 per coordinate on P-256, and 97 give 48 on P-384.
        const size_t half = (pub.size() - 1) / 2;
        ectest::setPublicKey(*k->m_ecc, curve, Bytes(pub.begin() + 1, pub.begin() + 1 + half),
                             Bytes(pub.begin() + 1 + half, pub.end()));
        return k;
    };
    const std::unique_ptr<_zvPublicKey> p256 = ecKey("p256", "secp256r1");
    const std::unique_ptr<_zvPublicKey> p384 = ecKey("p384", "secp384r1");
    // As the labels show, padding 3 goes with PSS and 0 with ECDSA, while hash id 7 is SHA-256 and
    // 2 is SHA-384. The keys are references, so rsa, p256 and p384 have to outlive the table.
    const struct {
        const char* label;
        _zvPublicKey& key;
        int padding;
        int hashId;
        const char* sigFile;
    } cases[] = {
        {"RSA-PSS SHA-256", rsa, 3, 7, "rsa256.sig"},
        {"RSA-PSS SHA-384", rsa, 3, 2, "rsa384.sig"},
        {"ECDSA P-256", *p256, 0, 7, "p256.sig"},
        {"ECDSA P-384", *p384, 0, 2, "p384.sig"},
    };
    DataBuffer contentDb;
    put(contentDb, Bytes(content.begin(), content.end()));
    DataBuffer otherContent;
    put(otherContent, Bytes(content.begin(), content.end()));
    // Flips one bit in the last transcript byte, leaving the spaces and the context string as they
    // were.
    otherContent.getData()[otherContent.getSize() - 1] ^= 0x20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes sigBytes = readFile(dir.file(c.sigFile));
        DataBuffer sig;
        put(sig, sigBytes);
        bool verified = false;
        zvtest::RecordingLog log;
        EXPECT_TRUE(c.key.verifyTls13Signature(c.padding, c.hashId, contentDb, sig, verified, log))
            << log.text();
        EXPECT_TRUE(verified);
        // Another transcript, or the signature changed in its last byte.
        (void)c.key.verifyTls13Signature(c.padding, c.hashId, otherContent, sig, verified, quiet);
        // The flag was true after the good call above, so this shows that the failing call resets
        // it. The return value is ignored because these checks are about the flag.
        EXPECT_FALSE(verified);
        Bytes bad = sigBytes;
        // The last byte belongs to the signature's number, in ECDSA to s, so the DER structure
        // stays readable and the failure comes from the mathematics.
        bad.back() ^= 0x01;
        put(sig, bad);
        (void)c.key.verifyTls13Signature(c.padding, c.hashId, contentDb, sig, verified, quiet);
        EXPECT_FALSE(verified);
    }

    DataBuffer sig;
    // This PSS signature verified above for the same content and key, so the RSA refusal below is
    // due to padding 1 and not to a bad signature.
    put(sig, readFile(dir.file("rsa256.sig")));
    _zvPublicKey dsa;
    fillKind(dsa, 2);
    const struct {
        _zvPublicKey& key;
        int padding;
        const char* error;
    } refused[] = {
        {rsa, 1, "PKCS#1 v1.5 signatures are not allowed in TLS 1.3 CertificateVerify."},
        {dsa, 0, "Need to support non-RSA/ECC keys..."},
    };
    for (const auto& c : refused) {
        zvtest::RecordingLog log;
        // Starts as true, so a refusal has to clear it and not merely return false.
        bool verified = true;
        EXPECT_FALSE(c.key.verifyTls13Signature(c.padding, 7, contentDb, sig, verified, log));
        EXPECT_FALSE(verified);
        EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    }
}
