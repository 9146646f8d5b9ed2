// ClsRsa and ClsPrivateKey: the signature of "abc" under SHA-256 equals openssl dgst -sign's
// (reversed with the little-endian flag); an EC key is refused at import; a PVK written by
// openssl loads with its password; LoadRsaDer takes base64 text; the cipher names of
// encrypted PEM output.

#include <gtest/gtest.h>

#include <string>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "crypto/pk/ClsRsa.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using sshkeytest::keyNumbers;
using sshkeytest::pythonKeyNumbers;
using sshkeytest::run;
using zavora::ClsPrivateKey;
using zavora::ClsRsa;
using zavora::DataBuffer;
using zavora::XString;

namespace {

// Loads keys from bytes into ClsPrivateKey, then either inspects the key or hands it to ClsRsa
// through ImportPrivateKeyObj, which has to succeed before hashAndSign can sign. Expected
// signatures and key files are produced at run time by the openssl command from the one PEM file
// named here, and the tests that need it are skipped where it is not installed. Results are
// checked both by value and by the log lines the calls leave.
const std::string kRsaPem = zvtest::testDataDir() + "/crypto/rsakey/rsa1024.pkcs8.pem";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Owns one reference of a public object.
template <typename T>
struct Owned {
    T* p = T::createNewCls();
    // Gives back the reference from createNewCls even when an ASSERT leaves the test early. An
    // Owned must not be copied, since both copies would release the same reference.
    ~Owned() { p->decRefCountChecked(); }
};

// Clears first, so a reused buffer holds only s. The size is passed explicitly, which keeps zero
// bytes in binary input such as a PVK file.
void setBytes(DataBuffer& db, const std::string& s) {
    db.clear();
    EXPECT_TRUE(db.append(s.data(), static_cast<uint32_t>(s.size())));
}

TEST(ClsRsa, HashAndSignMatchesOpenssl) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    zvtest::TempDir dir;
    const std::string msg = dir.write("msg", "abc");
    const std::string sigFile = dir.file("sig");
    // openssl dgst signs with PKCS #1 v1.5 padding by default, which has no random part, so the
    // signature can be compared byte for byte.
    run(std::string("openssl dgst -sha256 -sign ") + kRsaPem + " -out " + sigFile + " " + msg);
    const std::string expected = zvtest::TempDir::read(sigFile);

    // The private key object loads the PKCS #1 DER as base64 text (LoadRsaDer's base64 road).
    const std::string der =
        run(std::string("openssl rsa -in ") + kRsaPem + " -traditional -outform DER | base64 -w0");
    Owned<ClsPrivateKey> key;
    DataBuffer input;
    setBytes(input, der);
    ASSERT_TRUE(key.p->LoadRsaDer(input));
    // The flag is checked on the caller's own buffer: loading a private key must leave it set
    // there.
    EXPECT_TRUE(input.m_secure);
    EXPECT_TRUE(key.p->m_key.isRsa());

    Owned<ClsRsa> rsa;
    ASSERT_TRUE(rsa.p->ImportPrivateKeyObj(*key.p));
    DataBuffer data;
    setBytes(data, "abc");
    // The same ClsRsa object signs in both orders, so the property has to take effect on each call
    // and not only at import.
    for (bool little : {false, true}) {
        SCOPED_TRACE(little);
        rsa.p->put_LittleEndian(little);
        DataBuffer sig;
        zvtest::RecordingLog log;
        log.m_verboseLogging = true;
        ASSERT_TRUE(rsa.p->hashAndSign("sha256", data, sig, log)) << log.text();
        std::string want = expected;
        if (little) {
            // Little-endian output is the whole signature reversed: bytes 01 02 03 would become 03
            // 02 01.
            want.assign(expected.rbegin(), expected.rend());
        }
        EXPECT_EQ(zvtest::toHex(sig.getData(), sig.getSize()),
                  zvtest::toHex(zvtest::bytesOf(want)));
        EXPECT_TRUE(contains(
            log.text(), little ? "data: byteOrder = LittleEndian" : "data: byteOrder = BigEndian"));
        EXPECT_TRUE(contains(log.text(), "data: modulus_bitlen = 1024"));
    }
}

TEST(ClsRsa, EcKeyIsRefusedAndLeavesNoSignatureKey) {
    const zvtest::Bytes scalar = zvtest::randomBytes(32, 5);
    Owned<ClsPrivateKey> key;
    DataBuffer input;
    ASSERT_TRUE(input.append(scalar.data(), 32));
    // Despite its name, LoadRsaDer takes these 32 raw bytes as an EC private key. The next check
    // is an ASSERT because the refusal below would prove nothing with another kind of key.
    ASSERT_TRUE(key.p->LoadRsaDer(input));
    ASSERT_TRUE(key.p->m_key.isEcc());

    Owned<ClsRsa> rsa;
    EXPECT_FALSE(rsa.p->ImportPrivateKeyObj(*key.p));
    XString logText;
    // The import reports its error in the object's own log, whereas hashAndSign below writes to
    // the log passed to it.
    rsa.p->getErrorLogText(logText);
    EXPECT_TRUE(contains(logText.getUtf8(), "Was not an RSA key.")) << logText.getUtf8();
    DataBuffer sig;
    DataBuffer data;
    setBytes(data, "abc");
    zvtest::RecordingLog log;
    // After the refused import the object holds no key, so signing must fail with a message of its
    // own.
    EXPECT_FALSE(rsa.p->hashAndSign("sha256", data, sig, log));
    EXPECT_TRUE(contains(log.text(), "error: No signature key."));
}

TEST(ClsPrivateKey, PvkFromOpensslLoadsWithItsPassword) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    zvtest::TempDir dir;
    const std::string pvk = dir.file("k.pvk");
    // PVK password encryption uses RC4, which OpenSSL 3 keeps in its legacy provider. Naming a
    // provider stops the default one from loading by itself, so both are listed.
    run(std::string("openssl rsa -in ") + kRsaPem +
        " -outform PVK -passout pass:pvkpass -provider legacy -provider default -out " + pvk);
    Owned<ClsPrivateKey> key;
    DataBuffer bytes;
    setBytes(bytes, zvtest::TempDir::read(pvk));
    XString pw;
    (void)pw.appendUtf8("pvkpass");
    zvtest::RecordingLog log;
    ASSERT_TRUE(key.p->loadPrivateKey(bytes, pw, log)) << log.text();
    // Comparing the numbers with those of the source PEM shows that the password decrypted the
    // right key, not merely that the load returned true.
    EXPECT_EQ(keyNumbers(key.p->m_key, true), pythonKeyNumbers(kRsaPem, true));
}

TEST(ClsPrivateKey, ParseCipherName) {
    struct Case {
        const char* name;
        int alg;
        int bits;
        int iv;
    };
    // Case and surrounding spaces are ignored, but the spelling must match: "aes-256", with its
    // hyphen, is not recognised and gives the same 7, 192, 8 as "des3" and the empty name.
    const Case cases[] = {
        {"aes128", 2, 128, 16}, {"  AES256 ", 2, 256, 16}, {"Aes192", 2, 192, 16},
        {"aes-256", 7, 192, 8}, {"des3", 7, 192, 8},       {"3des", 7, 192, 8},
        {"", 7, 192, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XString name;
        (void)name.appendUtf8(c.name);
        // Zero appears in no expected row, so an output that parseCipherName leaves unset fails
        // the checks.
        int32_t alg = 0;
        int32_t bits = 0;
        int32_t iv = 0;
        ClsPrivateKey::parseCipherName(name, alg, bits, iv);
        EXPECT_EQ(alg, c.alg);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(iv, c.iv);
    }
}

}  // namespace
