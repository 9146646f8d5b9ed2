// Key export: the PEM labels and DER forms of every kind read back by openssl, traditional
// encrypted PEM (RSA and DSA, with ASCII and Latin-1 passwords, and keys whose ciphertext fills
// whole base64 lines) opened by openssl rsa|dsa -passin, the key derivation against python's
// MD5, and the refusals of Ed25519 and public keys.

#include <gtest/gtest.h>

#include <string>

#include "SshKeyTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/zvEd25519.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using sshkeytest::keyNumbers;
using sshkeytest::pythonKeyNumbers;
using sshkeytest::run;
using zavora::_zvPublicKey;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zavora::XString;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Passes the size explicitly, because DER contains zero bytes at which a plain C string would end.
std::string dbString(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// Loads a PKCS #8 PEM file through its DER body.
void loadPemFile(const std::string& path, _zvPublicKey& key) {
    DataBuffer der;
    ASSERT_TRUE(sshkeytest::pemBody(zvtest::TempDir::read(path), der));
    zvtest::RecordingLog log;
    ASSERT_TRUE(key.loadAnyDer(der, log)) << log.text();
}

// Gives each test its own temporary directory and skips it when openssl is absent. The derivation
// and refusal tests below are plain TESTs because they do not call openssl.
class KeyExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::haveCommand("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }
    // RSA and DSA keys are copied from the fixtures, but any other kind gets a new P-384 key on
    // each call, written over the same file name. Reference numbers therefore have to be read from
    // the file of the same call.
    std::string keyFile(const std::string& kind) {
        const std::string f = dir.file(kind + ".pem");
        if (kind == "rsa") {
            run(std::string("cp ") + zvtest::testDataDir() + "/crypto/rsakey/rsa1024.pkcs8.pem " +
                f);
        } else if (kind == "dsa") {
            run(std::string("cp ") + zvtest::testDataDir() +
                "/crypto/dsakey/dsa1024_160.pkcs8.pem " + f);
        } else {
            run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + f);
        }
        return f;
    }
    zvtest::TempDir dir;
};

// Exports each kind in both forms and compares key numbers, not encoded text, with those of the
// source file. Public DER, public PEM and XML are then checked on the same key.
TEST_F(KeyExport, PemAndDerFormsAreReadByOpenssl) {
    struct Form {
        bool pkcs1;
        const char* rsaLabel;
        const char* dsaLabel;
        const char* ecLabel;
    };
    const Form forms[] = {{true, "RSA PRIVATE KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY"},
                          {false, "PRIVATE KEY", "PRIVATE KEY", "PRIVATE KEY"}};
    for (const char* kind : {"rsa", "dsa", "ec"}) {
        SCOPED_TRACE(kind);
        const std::string src = keyFile(kind);
        // The reference for the whole iteration: PEM output is read back with the same helper, so
        // both sides are in the same form.
        const std::string priv = pythonKeyNumbers(src, true);
        _zvPublicKey key;
        loadPemFile(src, key);
        for (const Form& f : forms) {
            SCOPED_TRACE(f.pkcs1);
            zvtest::RecordingLog log;
            StringBuffer pem;
            ASSERT_TRUE(key.toPem(f.pkcs1, pem, log)) << log.text();
            const std::string label = std::string(kind) == "rsa"   ? f.rsaLabel
                                      : std::string(kind) == "dsa" ? f.dsaLabel
                                                                   : f.ecLabel;
            // The label depends on the kind only in the traditional form; with the flag off, all
            // three kinds use the same one. Lines end in CRLF.
            EXPECT_TRUE(contains(pem.getString(), "-----BEGIN " + label + "-----\r\n"));
            EXPECT_TRUE(contains(log.text(), "enter: toPrivateKeyPem"));
            const std::string out = dir.write("out.pem", pem.getString());
            EXPECT_EQ(pythonKeyNumbers(out, true), priv);

            DataBuffer der;
            ASSERT_TRUE(key.toPrivKeyDer(f.pkcs1, der, log));
            // The export itself marks the buffer as secure, since the caller passed in a plain
            // one.
            EXPECT_TRUE(der.m_secure);
            const std::string derFile = dir.write("out.der", dbString(der));
            run("openssl pkey -inform DER -in " + derFile + " -noout");

            DataBuffer pub;
            ASSERT_TRUE(key.toPubKeyDer(f.pkcs1, pub, log));
            const std::string pubFile = dir.write("pub.der", dbString(pub));
            // With the flag, an RSA public key is the bare PKCS #1 structure, which openssl reads
            // only through rsa -RSAPublicKey_in. The remaining combinations are read by pkey
            // -pubin.
            const bool rsaPkcs1 = std::string(kind) == "rsa" && f.pkcs1;
            // An EC key without the flag has explicit parameters: openssl writes both sides so.
            const std::string ecEnc =
                std::string(kind) == "ec" && !f.pkcs1 ? " -ec_param_enc explicit" : "";
            // Holds the SHA-256 of the complete public key after openssl has read and rewritten
            // it. The expected side goes through the same writer from the source file, so equal
            // hashes mean equal keys.
            const std::string modulus =
                run(std::string("openssl ") + (rsaPkcs1 ? "rsa -RSAPublicKey_in" : "pkey -pubin") +
                    " -inform DER -in " + pubFile + ecEnc + " -outform DER | openssl sha256");
            const std::string expected =
                run(std::string("openssl ") + (rsaPkcs1 ? "rsa" : "pkey") + " -in " + src +
                    " -pubout" + ecEnc + " -outform DER | openssl sha256");
            EXPECT_EQ(modulus, expected);
        }
        // A public key writes its public PEM.
        DataBuffer spki;
        zavora::LogNull quiet;
        // Going through the public DER gives a container without the private part, so toPem has to
        // choose the public form by itself, as the log line below confirms.
        ASSERT_TRUE(key.toPubKeyDer(false, spki, quiet));
        _zvPublicKey pubKey;
        ASSERT_TRUE(pubKey.loadAnyDer(spki, quiet));
        StringBuffer pubPem;
        zvtest::RecordingLog plog;
        ASSERT_TRUE(pubKey.toPem(false, pubPem, plog));
        EXPECT_TRUE(contains(pubPem.getString(), "-----BEGIN PUBLIC KEY-----"));
        EXPECT_TRUE(contains(plog.text(), "enter: toPublicKeyPem"));
        // XML round trip.
        StringBuffer xml;
        ASSERT_TRUE(key.toPrivKeyXml(xml, quiet));
        _zvPublicKey back;
        ASSERT_TRUE(back.loadAnyXml(xml, quiet));
        // Here keyNumbers reads the container directly, and its text has to match what python read
        // from the source file.
        EXPECT_EQ(keyNumbers(back, true), priv);
    }
}

// Encrypts each key under both passwords, checks the headers and line layout, then lets openssl
// decrypt the file and compares the private numbers with the source.
TEST_F(KeyExport, TraditionalEncryptedPemOpensWithOpenssl) {
    // openssl gets the Latin-1 password as its code page 1252 bytes.
    struct Pw {
        const char* utf8;
        std::string bytes;
    };
    // The second password has the letter U+00E4, which is the two bytes c3 a4 in UTF-8 but the
    // single byte e4 in code page 1252. The key derivation has to work on the latter for openssl
    // to open the file.
    const Pw passwords[] = {{"s3cret pass", "s3cret pass"}, {"p\xc3\xa4sse", "p\xe4sse"}};
    for (const char* kind : {"rsa", "dsa"}) {
        SCOPED_TRACE(kind);
        const std::string src = keyFile(kind);
        const std::string priv = pythonKeyNumbers(src, true);
        _zvPublicKey key;
        loadPemFile(src, key);
        for (const Pw& pw : passwords) {
            XString password;
            (void)password.appendUtf8(pw.utf8);
            StringBuffer pem;
            zvtest::RecordingLog log;
            ASSERT_TRUE(key.toPrivateKeyEncryptedPem(true, password, 0, 0, 0, pem, log))
                << log.text();
            const std::string text = pem.getString();
            const std::string upper = std::string(kind) == "rsa" ? "RSA" : "DSA";
            // rfind with position 0 looks at the start of the text alone, so this is a prefix
            // test. The IV after the comma is left out of the comparison.
            EXPECT_EQ(text.rfind("-----BEGIN " + upper +
                                     " PRIVATE KEY-----\r\nProc-Type: "
                                     "4,ENCRYPTED\r\nDEK-Info: DES-EDE3-CBC,",
                                 0),
                      0u);
            // A blank line has to separate the headers from the base64 body, but there must not be
            // another one just before the END line.
            EXPECT_TRUE(contains(text, "\r\n\r\n"));
            EXPECT_FALSE(contains(text, "\r\n\r\n-----END"));
            const std::string f = dir.write("enc.pem", text);
            // The password goes through a file so that the raw byte e4 reaches openssl without
            // passing through the shell.
            const std::string pwFile = dir.write("pw", pw.bytes);
            const std::string clear = dir.file("clear.pem");
            run("openssl " + std::string(kind) + " -in " + f + " -passin file:" + pwFile +
                " -out " + clear);
            EXPECT_EQ(pythonKeyNumbers(clear, true), priv);
        }
    }
}

// Looks for the length at which the last base64 line is exactly full, where a writer that ends
// each full line and then ends the body again would leave an empty line before END.
TEST_F(KeyExport, CiphertextFillingWholeLinesHasNoEmptyLine) {
    // RSA keys of growing size until two PKCS #1 DERs pad to a multiple of 48 bytes: their
    // base64 fills whole 64-character lines.
    XString password;
    (void)password.appendUtf8("pw");
    int found = 0;
    // Stops after two hits. The DER size also depends on the random numbers in the key, so no
    // fixed bit length is sure to give a match.
    for (int bits = 512; bits <= 1536 && found < 2; bits += 8) {
        const std::string f = dir.file("k.pem");
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
            " -out " + f);
        _zvPublicKey key;
        loadPemFile(f, key);
        DataBuffer der;
        zavora::LogNull quiet;
        ASSERT_TRUE(key.toPrivKeyDer(true, der, quiet));
        // Padding to 8-byte blocks adds 1 to 8 bytes, so a full last block gains another one. A
        // DER of 620 bytes becomes (77 + 1) * 8 = 624 = 13 * 48 and is used, giving 13 lines of 64
        // characters; 600 becomes 608 and is skipped.
        if ((der.getSize() / 8 + 1) * 8 % 48 != 0) {
            continue;
        }
        ++found;
        StringBuffer pem;
        ASSERT_TRUE(key.toPrivateKeyEncryptedPem(true, password, 0, 0, 0, pem, quiet));
        EXPECT_FALSE(contains(pem.getString(), "\r\n\r\n-----END")) << pem.getString();
        const std::string enc = dir.write("enc.pem", pem.getString());
        run("openssl rsa -in " + enc + " -passin pass:pw -noout");
    }
    // Fails the test if no size matched, since the checks inside the loop would then never have
    // run.
    EXPECT_GT(found, 0);
}

// Compares setOpenSshPassword with the same derivation written in python, for an empty, an ASCII
// and a non-ASCII password, then checks an IV that is too short.
TEST(KeyExportDerivation, MatchesPythonMd5) {
    // Ten bytes on purpose: the python side uses the first eight as salt, so the test fails if the
    // last two enter the derivation.
    const zvtest::Bytes iv = zvtest::fromHex("0011223344556677aabb");
    DataBuffer ivDb;
    ASSERT_TRUE(ivDb.append(iv.data(), static_cast<uint32_t>(iv.size())));
    for (const char* pw : {"", "password", "p\xc3\xa4sse"}) {
        SCOPED_TRACE(pw);
        XString password;
        (void)password.appendUtf8(pw);
        DataBuffer key;
        zvtest::RecordingLog log;
        ASSERT_TRUE(_zvPublicKey::setOpenSshPassword(password, key, ivDb, log));
        EXPECT_TRUE(key.m_secure);
        bool ok = false;
        // The first MD5 covers password and salt, the second covers the first digest, password and
        // salt; joined they give 32 bytes. The password is pasted between single quotes, so a new
        // one must not contain a quote or a backslash.
        const std::string program =
            "import hashlib\n"
            "pw = '" +
            std::string(pw) +
            "'.encode('utf-8').decode('utf-8').encode('cp1252')\n"
            "s = bytes.fromhex('0011223344556677')\n"
            "d1 = hashlib.md5(pw + s).digest()\n"
            "print((d1 + hashlib.md5(d1 + pw + s).digest()).hex())\n";
        std::string want = zvtest::runPython(program, &ok);
        ASSERT_TRUE(ok) << want;
        // print ends its output with a newline, which has to go before the hex strings are
        // compared.
        want.erase(want.find_last_not_of("\r\n") + 1);
        EXPECT_EQ(zvtest::toHex(key.getData(), key.getSize()), want);
    }
    DataBuffer shortIv;
    // Seven bytes are one short of the eight needed. The password is empty here, which the loop
    // above showed to be accepted, so the refusal is due to the IV.
    ASSERT_TRUE(shortIv.append(iv.data(), 7));
    XString password;
    DataBuffer key;
    zvtest::RecordingLog log;
    EXPECT_FALSE(_zvPublicKey::setOpenSshPassword(password, key, shortIv, log));
    EXPECT_TRUE(contains(log.text(), "error: No IV found in DEK-Info header."));
}

// Checks that unsupported exports return false and what they log. The output buffers are shared
// between the calls because their content is not examined.
TEST(KeyExportRefusals, Ed25519PublicAndEmptyKeys) {
    _zvPublicKey ed;
    ASSERT_TRUE(ed.initNewKey(5));
    // The same bytes serve as both halves; the refusals depend on the kind of key, so the halves
    // need not match.
    const zvtest::Bytes b = zvtest::randomBytes(32, 3);
    ASSERT_TRUE(ed.getEd25519Key()->m_pubKey.append(b.data(), 32));
    ASSERT_TRUE(ed.getEd25519Key()->m_privKey.append(b.data(), 32));
    // Establishes that the container does hold a private key, so the later message about a missing
    // one comes from the kind being unsupported for export.
    ASSERT_TRUE(ed.isPrivateKey());

    DataBuffer rsaDer;
    const std::string s =
        zvtest::TempDir::read(zvtest::testDataDir() + "/crypto/rsakey/rsa1024.spki.der");
    ASSERT_TRUE(rsaDer.append(s.data(), static_cast<uint32_t>(s.size())));
    _zvPublicKey rsaPub;
    zavora::LogNull quiet;
    ASSERT_TRUE(rsaPub.loadAnyDer(rsaDer, quiet));

    StringBuffer text;
    DataBuffer der;
    XString pw;
    // A null error means the call has to fail without logging any error line. The export runs
    // while the arguments are evaluated, before this body, so the log passed by reference is
    // already filled.
    auto check = [](const char* what, bool ok, const zvtest::RecordingLog& log, const char* error) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(ok);
        if (error != nullptr) {
            EXPECT_TRUE(contains(log.text(), error)) << log.text();
        } else {
            EXPECT_FALSE(contains(log.text(), "error:")) << log.text();
        }
    };
    {
        // Each case has its own log, so a message left by an earlier call cannot satisfy the
        // check.
        zvtest::RecordingLog log;
        check("ed toPem", ed.toPem(false, text, log), log, "error: No public key.");
    }
    {
        zvtest::RecordingLog log;
        check("ed toPubKeyDer", ed.toPubKeyDer(false, der, log), log, "error: No public key.");
    }
    {
        zvtest::RecordingLog log;
        check("ed toPrivKeyDer", ed.toPrivKeyDer(false, der, log), log, "error: No private key.");
    }
    {
        zvtest::RecordingLog log;
        // Refused without an error line, because verbose logging is not switched on here; the next
        // case repeats the call with it on and expects the message.
        check("public toPrivKeyDer", rsaPub.toPrivKeyDer(true, der, log), log, nullptr);
    }
    {
        zvtest::RecordingLog log;
        log.m_verboseLogging = true;
        check("public toPrivKeyDer verbose", rsaPub.toPrivKeyDer(true, der, log), log,
              "error: This is a public key, not a private key.");
    }
    {
        zvtest::RecordingLog log;
        check("public encrypted", rsaPub.toPrivateKeyEncryptedPem(true, pw, 0, 0, 0, text, log),
              log, "error: Not a private key.");
    }
    {
        zvtest::RecordingLog log;
        // A container that never had a key gives the same message as the Ed25519 one.
        check("empty toPem", _zvPublicKey().toPem(true, text, log), log, "error: No public key.");
    }
}

}  // namespace
