// The Wycheproof RSA files through the library's entry points: PKCS #1 v1.5
// and PSS signatures through verifyHash (and verifyRsaPss), OAEP and v1.5
// decryption through decryptAndUnpad. Keys come from the files' DER, and
// again through the key container's PEM path (the DER written as PEM here,
// and the file's own PEM, which must give the same key).

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvPublicKey.h"
#include "core/text/XString.h"
#include "support/Pem.h"
#include "support/Wycheproof.h"

using zavora::DataBuffer;
using zavora::HashAlgorithmId;
using zavora::rsa_key;
using zvtest::Bytes;

namespace {

// Returns false if either the append or the DER parse fails. The kind of key is not checked here,
// so a caller that needs a private key must test isPrivate itself.
bool loadKey(const Bytes& der, rsa_key& key) {
    DataBuffer db;
    zavora::LogNull quiet;
    return db.append(der.data(), static_cast<uint32_t>(der.size())) && key.loadRsaDer(db, quiet);
}

// Succeeds only if the text converts, the container parses it, the result is an RSA key, and that
// key is of the kind asked for. The order matters: m_rsa is tested for null before it is
// dereferenced. The key is copied out because the container is local and ends with this call.
bool loadPem(const std::string& pem, bool wantPrivate, rsa_key& key) {
    zavora::XString text;
    zavora::_zvPublicKey container;
    zavora::LogNull quiet;
    return text.setFromUtf8(pem.c_str()) && container.loadPem(wantPrivate, text, quiet) &&
           container.m_rsa != nullptr && key.copyFrom(*container.m_rsa) &&
           key.isPrivate() == wantPrivate;
}

// The group's key from its DER field, or through the PEM path from that DER
// as PEM; then the file's own PEM (pemField) must give the same key.
void loadGroupKey(const zvtest::WycheproofGroup& group, const char* derField,
                  const char* pemField, bool pem, rsa_key& key) {
    // rfind with position 0 is a prefix test: "privateKeyPkcs8" gives true, "publicKeyDer" gives
    // false. The field name therefore decides both the PEM label and the kind of key demanded.
    const bool isPrivate = std::string(derField).rfind("private", 0) == 0;
    const Bytes der = group.hex(derField);
    if (!pem) {
        // A failed ASSERT returns from this helper only, not from its caller, which is why each
        // caller tests HasFatalFailure straight after the call.
        ASSERT_TRUE(loadKey(der, key));
        return;
    }
    ASSERT_TRUE(loadPem(zvtest::pemOf(isPrivate ? "PRIVATE KEY" : "PUBLIC KEY", der), isPrivate,
                        key));
    rsa_key fromFile;
    // The file's own PEM goes into a separate key, so the caller keeps the one built from
    // derField.
    ASSERT_TRUE(loadPem(group.str(pemField), isPrivate, fromFile)) << group.str(pemField);
    DataBuffer a;
    DataBuffer b;
    zavora::LogNull quiet;
    // Both keys are compared by their PKCS #1 public encoding, that is modulus and exponent. This
    // holds for private keys too, whose private numbers are not part of the comparison.
    ASSERT_TRUE(key.toRsaPkcs1PublicKeyDer(a, quiet));
    ASSERT_TRUE(fromFile.toRsaPkcs1PublicKeyDer(b, quiet));
    EXPECT_TRUE(a.equals(b));
}

// The verify functions take a digest and not the message, so each test's msg is hashed here first
// with the group's hash.
Bytes digestOf(const Bytes& msg, HashAlgorithmId id) {
    DataBuffer out;
    zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), id, out);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

// Maps the file's hash names to the library's ids, which do not follow digest size: SHA-256 is 7
// while SHA-384 is 2. An unknown name records a non-fatal failure and returns 0, so the test is
// marked failed but the caller runs on.
HashAlgorithmId hashIdOf(const std::string& name) {
    if (name == "SHA-1") return 1;
    if (name == "SHA-256") return 7;
    if (name == "SHA-384") return 2;
    if (name == "SHA-512") return 3;
    ADD_FAILURE() << "hash " << name;
    return 0;
}

// data() of an empty vector may be null, so an empty input gets the address of a static byte
// instead, and callers pass its length as 0. For other input the pointer is valid only as long as
// b lives unchanged.
const uint8_t* ptr(const Bytes& b) {
    static const uint8_t kEmpty = 0;
    return b.empty() ? &kEmpty : b.data();
}

void loadFile(const std::string& name, zvtest::WycheproofFile& file) {
    std::string error;
    ASSERT_TRUE(zvtest::loadWycheproof(zvtest::wycheproofPath(name), file, &error)) << error;
    // The parsed count must match the total the file declares, so tests lost in parsing cannot go
    // unnoticed. A failure here returns only from loadFile; the callers stop at the
    // HasFatalFailure check in their first group.
    ASSERT_EQ(file.testCount(), static_cast<size_t>(file.numberOfTests));
}

// PKCS #1 v1.5 signatures through verifyHash and verifyHashDefault: valid ones
// verify, invalid ones do not; the one acceptable case (DigestInfo without NULL
// parameters) is accepted.
void runSignatureFile(const std::string& name, bool pem = false) {
    zvtest::WycheproofFile file;
    loadFile(name, file);
    // Both outcomes are counted so that the checks at the end can reject a run that exercised only
    // one of them, or no tests at all.
    size_t accepted = 0;
    size_t refused = 0;
    for (const auto& group : file.groups) {
        rsa_key key;
        loadGroupKey(group, "publicKeyDer", "publicKeyPem", pem, key);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << name;
        const HashAlgorithmId id = hashIdOf(group.str("sha"));
        for (const auto& t : group.tests) {
            const Bytes sig = t.hex("sig");
            const Bytes hash = digestOf(t.hex("msg"), id);
            bool verified = false;
            zavora::LogNull quiet;
            const bool ran = zavora::verifyHash(ptr(sig), static_cast<uint32_t>(sig.size()),
                                                hash.data(), static_cast<uint32_t>(hash.size()),
                                                id, 1, id, verified, key, 0, quiet);
            // The call can fail outright or run and leave verified false; either one counts as a
            // refusal.
            const bool ok = ran && verified;
            // The TLS engine's entry gives the same answer.
            bool viaDefault = false;
            const bool ranDefault = zavora::verifyHashDefault(
                ptr(sig), static_cast<uint32_t>(sig.size()), hash.data(),
                static_cast<uint32_t>(hash.size()), id, 1, id, viaDefault, key, 0, quiet);
            // Compared with ok and not with the file's verdict, so a disagreement between the two
            // entry points shows up even where the expected result is wrong.
            EXPECT_EQ(ranDefault && viaDefault, ok) << t.describe();
            if (t.isValid()) {
                EXPECT_TRUE(ok) << name << " " << t.describe();
            } else if (t.isInvalid()) {
                EXPECT_FALSE(ok) << name << " " << t.describe();
            } else {
                // Only results that are neither valid nor invalid get here. Requiring the flag
                // makes an acceptable case of some other kind fail instead of being let through.
                EXPECT_TRUE(t.hasFlag("MissingNull")) << t.describe();
                EXPECT_TRUE(ok) << name << " " << t.describe();
            }
            (ok ? accepted : refused) += 1;
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

// PSS signatures through both entry points. The lenient verifiers recover the
// salt length from the block and take no expected length, so the file's sound
// signatures made with another salt length ("s_len changed to ...") verify:
// asserted, and counted. With the salt length fixed they do not.
void runPssFile(const std::string& name, bool pem = false) {
    zvtest::WycheproofFile file;
    loadFile(name, file);
    size_t valid = 0;
    size_t otherSalt = 0;
    for (const auto& group : file.groups) {
        rsa_key key;
        loadGroupKey(group, "publicKeyDer", "publicKeyPem", pem, key);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << name;
        const HashAlgorithmId id = hashIdOf(group.str("sha"));
        const HashAlgorithmId mgf = hashIdOf(group.str("mgfSha"));
        // The salt length is read as text; std::stoi throws if it is not a number, which ends the
        // test as failed.
        const auto saltLen = static_cast<int32_t>(std::stoi(group.str("sLen")));
        for (const auto& t : group.tests) {
            const Bytes sig = t.hex("sig");
            const Bytes hash = digestOf(t.hex("msg"), id);
            zavora::LogNull quiet;
            const bool pss = zavora::verifyRsaPss(ptr(sig), static_cast<uint32_t>(sig.size()),
                                                  hash.data(), static_cast<uint32_t>(hash.size()),
                                                  id, mgf, key, quiet);
            bool verified = false;
            const bool ran = zavora::verifyHash(ptr(sig), static_cast<uint32_t>(sig.size()),
                                                hash.data(), static_cast<uint32_t>(hash.size()),
                                                id, 3, mgf, verified, key, 0, quiet);
            // For PSS the return value and verified must agree: a refused signature is reported as
            // a failed call, not as success with verified false.
            EXPECT_EQ(ran, verified) << t.describe();
            // With the file's salt length fixed, as protocols fix it, only
            // the valid signatures verify.
            const bool strict = zavora::verifyRsaPss(
                ptr(sig), static_cast<uint32_t>(sig.size()), hash.data(),
                static_cast<uint32_t>(hash.size()), id, mgf, saltLen, key, quiet);
            EXPECT_EQ(strict, t.isValid()) << name << " fixed salt " << t.describe();
            EXPECT_FALSE(t.isAcceptable()) << t.describe();
            // Example: an invalid test whose comment starts with "s_len changed" gives expected
            // true, so pss and verifyHash must accept it while strict must be false, and otherSalt
            // grows by 1. Any other invalid test gives expected false.
            const bool expected = t.isValid() || t.comment.rfind("s_len changed", 0) == 0;
            EXPECT_EQ(pss, expected) << name << " verifyRsaPss " << t.describe();
            EXPECT_EQ(ran && verified, expected) << name << " verifyHash " << t.describe();
            valid += t.isValid() ? 1 : 0;
            otherSalt += expected && !t.isValid() ? 1 : 0;
        }
    }
    EXPECT_GT(valid, 0u);
    // An exact count, applied to each PSS file run here. It keeps the comment-prefix exception
    // above from silently covering more or fewer cases; a data file with a different number of
    // them needs this value changed.
    EXPECT_EQ(otherSalt, 6u);
}

// Decryption: valid ciphertexts give the message, invalid ones fail.
void runDecryptFile(const std::string& name, int32_t padding, bool pem = false) {
    zvtest::WycheproofFile file;
    loadFile(name, file);
    size_t valid = 0;
    for (const auto& group : file.groups) {
        rsa_key key;
        loadGroupKey(group, "privateKeyPkcs8", "privateKeyPem", pem, key);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << name;
        // Needed for the DER path, since loadKey accepts either kind of key; loadPem has already
        // checked it.
        ASSERT_TRUE(key.isPrivate());
        HashAlgorithmId id = 1;
        HashAlgorithmId mgf = 1;
        // Only OAEP (padding 2) reads the hash names from the group. For v1.5 decryption both ids
        // keep their initial 1.
        if (padding == 2) {
            id = hashIdOf(group.str("sha"));
            mgf = hashIdOf(group.str("mgfSha"));
        }
        for (const auto& t : group.tests) {
            const Bytes ct = t.hex("ct");
            // An empty label is passed on as a null pointer with length 0, unlike the ciphertext,
            // which goes through ptr and is never null.
            const Bytes label = padding == 2 ? t.hex("label") : Bytes();
            DataBuffer out;
            zavora::LogNull quiet;
            const bool ok = zavora::decryptAndUnpad(
                ptr(ct), static_cast<uint32_t>(ct.size()), label.empty() ? nullptr : label.data(),
                static_cast<uint32_t>(label.size()), id, mgf, padding, false, key, 1, true, out,
                quiet);
            EXPECT_FALSE(t.isAcceptable()) << t.describe();
            if (t.isValid()) {
                // Fatal, because the plaintext comparison below means nothing after a failed
                // decryption. It also skips the rest of this file's tests.
                ASSERT_TRUE(ok) << name << " " << t.describe();
                // Compared as hex so that a mismatch prints readable text for both sides.
                EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()), zvtest::toHex(t.hex("msg")))
                    << t.describe();
                ++valid;
            } else {
                EXPECT_FALSE(ok) << name << " " << t.describe();
                // A refused ciphertext must also leave the output empty, so no partial plaintext
                // reaches the caller.
                EXPECT_EQ(out.getSize(), 0u) << t.describe();
            }
        }
    }
    EXPECT_GT(valid, 0u);
}

}  // namespace

TEST(RsaWycheproof, Signature2048Sha256) { runSignatureFile("rsa_signature_2048_sha256_test.json"); }
TEST(RsaWycheproof, Signature3072Sha256) { runSignatureFile("rsa_signature_3072_sha256_test.json"); }
TEST(RsaWycheproof, Signature4096Sha512) { runSignatureFile("rsa_signature_4096_sha512_test.json"); }
TEST(RsaWycheproof, Pss2048Sha256Mgf1Sha256Salt32) {
    runPssFile("rsa_pss_2048_sha256_mgf1_32_test.json");
}
TEST(RsaWycheproof, Pss2048Sha1Mgf1Sha1Salt20) { runPssFile("rsa_pss_2048_sha1_mgf1_20_test.json"); }
TEST(RsaWycheproof, Oaep2048Sha1Mgf1Sha1) {
    runDecryptFile("rsa_oaep_2048_sha1_mgf1sha1_test.json", 2);
}
TEST(RsaWycheproof, Oaep2048Sha256Mgf1Sha256) {
    runDecryptFile("rsa_oaep_2048_sha256_mgf1sha256_test.json", 2);
}
TEST(RsaWycheproof, Pkcs1Decrypt2048) { runDecryptFile("rsa_pkcs1_2048_test.json", 1); }

// Every file again with its keys read from PEM.
TEST(RsaWycheproof, KeysFromPem) {
    for (const char* f : {"rsa_signature_2048_sha256_test.json",
                          "rsa_signature_3072_sha256_test.json",
                          "rsa_signature_4096_sha512_test.json"}) {
        // Names the file in every failure raised inside the helper, including those that print
        // only t.describe(). All files share one test here, so after a fatal failure
        // HasFatalFailure stays true and each later run stops at its first group.
        SCOPED_TRACE(f);
        runSignatureFile(f, true);
    }
    for (const char* f :
         {"rsa_pss_2048_sha256_mgf1_32_test.json", "rsa_pss_2048_sha1_mgf1_20_test.json"}) {
        SCOPED_TRACE(f);
        runPssFile(f, true);
    }
    for (const char* f : {"rsa_oaep_2048_sha1_mgf1sha1_test.json",
                          "rsa_oaep_2048_sha256_mgf1sha256_test.json"}) {
        SCOPED_TRACE(f);
        runDecryptFile(f, 2, true);
    }
    runDecryptFile("rsa_pkcs1_2048_test.json", 1, true);
}
