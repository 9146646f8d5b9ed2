// PBES1, PBES2 and PBEWithMD5AndTripleDES: encrypted private keys written by
// openssl pkcs8 (parameters read back with openssl asn1parse) decrypt to exactly
// the key's DER; our PBES2 output opens with openssl enc under the key python's
// hashlib derives; the JKS scheme against a python re-derivation and openssl enc.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/CipherTestUtil.h"
#include "crypto/hash/Pkcs5.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Runs the password-based encryption schemes in both directions and settles the results with
// outside tools. One way, openssl encrypts a private key made once for the suite, the parameters
// are read out of its asn1parse text, and decryption must return the original DER. The other way,
// python derives the key and openssl opens or reproduces the ciphertext. Tests on the fixture are
// skipped when openssl or the key is missing. The plain tests near the end need no tools and cover
// argument checks and damaged input.
const std::string kLegacy = "-provider legacy -provider default";
// The blank means shell commands must quote it. It goes unescaped into single-quoted shell and
// python text, so it must not contain a quote or a backslash.
const char* const kPassword = "Pa55 w0rd";

Bytes toBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }

// Sized exactly (a first append would reserve far more), so that the sanitizers
// see any read past the bytes.
void load(DataBuffer& db, const Bytes& b) {
    // Some tests load the same buffer several times; storage left from a longer earlier value
    // would defeat the exact sizing below.
    db.clearAndFree();
    (void)db.ensureCapacity(static_cast<uint32_t>(b.size()));
    (void)db.append(b.data(), static_cast<uint32_t>(b.size()));
}

// Adds 1 to block bytes, each holding the number added: 45 bytes with a block of 16 gain three
// bytes of 03, and 48 would gain a full sixteen of 10 hex. The openssl comparisons need it because
// they work on data with the padding still in place.
Bytes withPkcs7(Bytes data, size_t block) {
    size_t n = block - data.size() % block;
    data.resize(data.size() + n, static_cast<uint8_t>(n));
    return data;
}

// One line of `openssl asn1parse`: depth, type and the value after the colon.
struct Asn1Line {
    // 0 is the outer SEQUENCE and 1 its direct members; readEncrypted uses this to tell the
    // ciphertext from the parameters.
    int depth = 0;
    std::string type;
    std::string value;
    bool hexDump = false;  // value is hex; otherwise the printable bytes themselves
};

std::vector<Asn1Line> asn1parse(const std::string& derPath) {
    bool ok = false;
    std::string text = runCommand("openssl asn1parse -inform DER -in " + derPath, &ok);
    EXPECT_TRUE(ok) << text;
    std::vector<Asn1Line> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t d = line.find("d=");
        size_t kind = line.find("prim:");
        if (kind == std::string::npos) {
            kind = line.find("cons:");
        }
        // Output without both markers, such as a warning from openssl, is no ASN.1 element and is
        // passed over.
        if (d == std::string::npos || kind == std::string::npos) {
            continue;
        }
        Asn1Line l;
        // Conversion stops at the first character that is not a digit, so the rest of the line
        // does no harm.
        l.depth = std::stoi(line.substr(d + 2));
        // "prim: OCTET STRING      [HEX DUMP]:2C12...": the type ends at the
        // first double blank or colon, the value follows the colon.
        std::string rest = line.substr(kind + 6);
        // Only the first colon separates type from value; later ones belong to a printable value
        // and are kept.
        size_t colon = rest.find(':');
        // A failed find gives npos, the largest size, so min picks whichever end exists. If
        // neither does, the whole rest is the type.
        l.type = rest.substr(0, std::min(colon, rest.find("  ")));
        if (colon != std::string::npos) {
            // A printable OCTET STRING (a random salt can be one) comes as
            // its own text, which may end in a blank: only hex is trimmed.
            l.hexDump = colon >= 10 && rest.compare(colon - 10, 10, "[HEX DUMP]") == 0;
            l.value = rest.substr(colon + 1);
            // For a value with nothing to keep, find_last_not_of gives npos, and adding 1 wraps to
            // 0, so the whole value is erased.
            l.value.erase(l.value.find_last_not_of(l.hexDump ? " \r" : "\r") + 1);
        }
        lines.push_back(l);
    }
    return lines;
}

// The parameters of an EncryptedPrivateKeyInfo as asn1parse shows them.
struct Encrypted {
    std::string scheme;  // PBES1 algorithm name or "PBES2"
    Bytes salt;
    // Zero also means "not read yet" to readEncrypted, which takes the first INTEGER as the count.
    int32_t count = 0;
    int32_t keyLength = 0;     // PBKDF2 keyLength, 0 when absent
    std::string prf = "sha1";  // PBKDF2 PRF
    std::string cipherName;    // PBES2 encryption scheme
    int32_t rc2Version = 0;
    Bytes iv;
    Bytes data;
};

// Fields are recognised by their order in the DER. PBES1 has scheme, salt, count and data. PBES2
// has the scheme, then PBKDF2 with salt, count, optional key length and optional PRF, then the
// cipher with its parameters, and last the data. Reading the lines in another order would mix up
// the fields.
Encrypted readEncrypted(const std::string& derPath) {
    Encrypted e;
    std::vector<Asn1Line> lines = asn1parse(derPath);
    int objects = 0;
    for (const Asn1Line& l : lines) {
        if (l.type == "OBJECT") {
            ++objects;
            if (objects == 1) {
                e.scheme = l.value;
            } else if (l.value.rfind("hmacWith", 0) == 0) {
                // Drops the 8 letters of "hmacWith", so "hmacWithSHA256" leaves "SHA256". When no
                // such object appears, the default sha1 stays, as the standard prescribes for an
                // absent PRF.
                e.prf = l.value.substr(8);
            } else if (l.value != "PBKDF2") {
                e.cipherName = l.value;
            }
        } else if (l.type == "OCTET STRING") {
            Bytes b = l.hexDump ? fromHex(l.value) : Bytes(l.value.begin(), l.value.end());
            // The ciphertext sits directly in the outer SEQUENCE, while salt and IV are nested
            // deeper. Among those two the salt comes first, so an empty salt field means this one
            // is the salt.
            if (l.depth == 1) {
                e.data = b;
            } else if (e.salt.empty()) {
                e.salt = b;
            } else {
                e.iv = b;
            }
        } else if (l.type == "INTEGER") {
            // asn1parse prints integers in hex: an iteration count of 1000 appears as 03E8.
            int32_t v = static_cast<int32_t>(std::stol(l.value, nullptr, 16));
            // The position decides the meaning. After the count, an integer before the cipher's
            // name is the PBKDF2 key length, and one after it is the RC2 version. For rc2-40 these
            // are 5 and A0, which is 160.
            if (e.count == 0) {
                e.count = v;
            } else if (e.cipherName.empty()) {
                e.keyLength = v;
            } else {
                e.rc2Version = v;
            }
        }
    }
    return e;
}

// RFC 8018 appendix B.2.3: the RC2 parameter version of an effective key length.
int32_t rc2EffectiveBits(int32_t version) {
    switch (version) {
        case 160:
            return 40;
        case 120:
            return 64;
        case 58:
            return 128;
        default:
            // Other numbers are returned unchanged; in the RFC, versions of 256 and above are the
            // bit count itself.
            return version;
    }
}

// The key pair is generated once and shared read-only by the tests; each test writes its own
// encrypted file beside it in the temporary directory.
class Pkcs5PbesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!haveCommand("openssl")) {
            // Leaves s_dir null, which SetUp turns into a skip for each test of the suite.
            return;
        }
        s_dir = new TempDir();
        bool ok = false;
        // An Ed25519 key has only the PKCS#8 form, so `openssl pkey -outform DER`
        // writes exactly the PrivateKeyInfo the encrypted form holds.
        runCommand("openssl genpkey -algorithm ED25519 -out " + s_dir->file("key.pem") + " 2>&1",
                   &ok);
        runCommand("openssl pkey -in " + s_dir->file("key.pem") + " -outform DER -out " +
                       s_dir->file("key.der"),
                   &ok);
        // An empty result is not reported here; SetUp checks for it and skips.
        std::string der = TempDir::read(s_dir->file("key.der"));
        s_keyDer = Bytes(der.begin(), der.end());
    }
    static void TearDownTestSuite() {
        // Also correct when openssl was missing, since deleting a null pointer does nothing.
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        if (s_dir == nullptr || s_keyDer.empty()) {
            GTEST_SKIP() << "openssl not available";
        }
    }

    // openssl pkcs8 -topk8 with the given scheme options; the parsed result.
    static Encrypted pkcs8(const std::string& options, const std::string& name) {
        // The name becomes the file name, so callers pass a different one for each blob.
        std::string out = s_dir->file(name + ".der");
        bool ok = false;
        std::string msg = runCommand("openssl pkcs8 -topk8 -in " + s_dir->file("key.pem") +
                                         " -passout pass:'" + kPassword + "' " + options + " " +
                                         kLegacy + " -outform DER -out " + out + " 2>&1",
                                     &ok);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed command is
        // recorded here and the caller's check of the scheme stops the test.
        EXPECT_TRUE(ok) << options << "\n" << msg;
        return readEncrypted(out);
    }

    static TempDir* s_dir;
    static Bytes s_keyDer;
};

TempDir* Pkcs5PbesTest::s_dir = nullptr;
Bytes Pkcs5PbesTest::s_keyDer;

TEST_F(Pkcs5PbesTest, Pbes1BlobsFromOpensslDecryptToTheKey) {
    struct Case {
        const char* option;
        const char* oidName;
        const char* hash;
        CipherAlgorithmId cipherId;
    };
    const Case cases[] = {
        {"PBE-MD5-DES", "pbeWithMD5AndDES-CBC", "md5", cipher::kDes},
        {"PBE-SHA1-DES", "pbeWithSHA1AndDES-CBC", "sha1", cipher::kDes},
        {"PBE-SHA1-RC2-64", "pbeWithSHA1AndRC2-CBC", "sha1", cipher::kRc2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Encrypted e = pkcs8(std::string("-v1 ") + c.option, c.option);
        // Confirms that openssl really used the intended scheme and that the parser found it,
        // before its parameters are trusted for decryption.
        ASSERT_EQ(e.scheme, c.oidName);
        ASSERT_EQ(e.salt.size(), 8u);
        DataBuffer salt;
        DataBuffer in;
        DataBuffer out;
        load(salt, e.salt);
        load(in, e.data);
        RecordingLog log;
        ASSERT_TRUE(Pkcs5::pbes1Decrypt(kPassword, c.hash, c.cipherId, salt, e.count, in, out, log))
            << log.text();
        EXPECT_EQ(toHex(toBytes(out)), toHex(s_keyDer));
        EXPECT_TRUE(out.m_secure);
        // Decryption must leave the input at its full length, because the wrong-password call
        // below uses it again.
        EXPECT_EQ(in.getSize(), e.data.size());

        // A wrong password mostly leaves bad padding and fails with nothing
        // out; when the padding happens to be good its bytes are not the key.
        log.reset();
        if (Pkcs5::pbes1Decrypt("wrong", c.hash, c.cipherId, salt, e.count, in, out, log)) {
            EXPECT_NE(toBytes(out), s_keyDer);
        } else {
            EXPECT_EQ(out.getSize(), 0u);
            EXPECT_NE(log.text().find("error: Invalid padding."), std::string::npos) << log.text();
        }
    }
}

// The blob is RC2 but the id passed says AES. Success shows that an id other than DES leads to RC2
// here, and the first log line must say so.
TEST_F(Pkcs5PbesTest, Pbes1WithAnotherCipherIdUsesRc2) {
    Encrypted e = pkcs8("-v1 PBE-SHA1-RC2-64", "rc2-any-id");
    DataBuffer salt;
    DataBuffer in;
    DataBuffer out;
    load(salt, e.salt);
    load(in, e.data);
    RecordingLog log;
    ASSERT_TRUE(Pkcs5::pbes1Decrypt(kPassword, "sha1", cipher::kAes, salt, e.count, in, out, log));
    EXPECT_EQ(toHex(toBytes(out)), toHex(s_keyDer));
    EXPECT_EQ(log.lines.at(0),
              "info: Using RC2.  Underlying decryption algorithm for PBES1 must be either DES or "
              "RC2.");
}

// Key sizes count the DES parity bits, so des-cbc is 64 and des3 is 192, matching the 8 and 24 key
// bytes to derive.
struct Pbes2Cipher {
    const char* option;
    const char* oidName;
    CipherAlgorithmId id;
    int32_t keyBits;  // 0: from the PBKDF2 key length
};

const Pbes2Cipher kPbes2Ciphers[] = {
    {"-v2 aes-256-cbc -v2prf hmacWithSHA256", "aes-256-cbc", cipher::kAes, 256},
    {"-v2 des3", "des-ede3-cbc", cipher::kTripleDes, 192},
    {"-v2 des-cbc -v2prf hmacWithSHA1", "des-cbc", cipher::kDes, 64},
    {"-v2 rc2-40-cbc -iter 1000", "rc2-cbc", cipher::kRc2, 0},
};

TEST_F(Pkcs5PbesTest, Pbes2BlobsFromOpensslDecryptToTheKey) {
    int n = 0;
    for (const Pbes2Cipher& c : kPbes2Ciphers) {
        SCOPED_TRACE(c.option);
        // The counter gives each blob its own file name.
        Encrypted e = pkcs8(c.option, "pbes2-" + std::to_string(n++));
        ASSERT_EQ(e.scheme, "PBES2");
        ASSERT_EQ(e.cipherName, c.oidName);
        // RC2 has no fixed key size, so it comes from the blob: a keyLength of 5 bytes gives 40
        // bits. The effective bits are a separate parameter, taken from the version number, and
        // are 0 for the other ciphers.
        int32_t keyBits = c.keyBits != 0 ? c.keyBits : 8 * e.keyLength;
        int32_t rc2Bits = c.id == cipher::kRc2 ? rc2EffectiveBits(e.rc2Version) : 0;
        if (c.id == cipher::kRc2) {
            EXPECT_EQ(keyBits, 40);
            EXPECT_EQ(rc2Bits, 40);
        }
        DataBuffer salt;
        DataBuffer iv;
        DataBuffer in;
        DataBuffer out;
        load(salt, e.salt);
        load(iv, e.iv);
        load(in, e.data);
        RecordingLog log;
        // PRF and count come from the parsed blob, not from the table, since some rows leave them
        // to openssl's defaults.
        ASSERT_TRUE(Pkcs5::pbes2Decrypt(kPassword, e.prf.c_str(), c.id, keyBits, rc2Bits, salt,
                                        e.count, iv, in, out, log))
            << log.text();
        EXPECT_EQ(toHex(toBytes(out)), toHex(s_keyDer));
        EXPECT_TRUE(out.m_secure);
    }
}

// The bytes of the one hex line a python program prints.
Bytes pythonHex(const std::string& program) {
    bool ok = false;
    std::vector<std::string> lines = splitLines(runPython(program, &ok));
    // Exactly one line is required; anything else is recorded as a failure and gives empty bytes,
    // so lines[0] is never read from an empty list.
    EXPECT_TRUE(ok && lines.size() == 1) << program;
    return lines.size() == 1 ? fromHex(lines[0]) : Bytes();
}

// The key python's hashlib derives, for openssl enc.
Bytes hashlibPbkdf2(const std::string& prf, const Bytes& salt, int32_t count, size_t keyLen) {
    return pythonHex("import hashlib\nprint(hashlib.pbkdf2_hmac('" + prf + "', b'" + kPassword +
                     "', bytes.fromhex('" + toHex(salt) + "'), " + std::to_string(count) + ", " +
                     std::to_string(keyLen) + ").hex())\n");
}

TEST_F(Pkcs5PbesTest, Pbes2EncryptOpensWithOpensslEnc) {
    struct Case {
        const char* prf;
        const char* enc;
        CipherAlgorithmId id;
        int32_t keyBits;
        int32_t rc2Bits;
        size_t blockSize;
    };
    const Case cases[] = {
        {"sha256", "aes-256-cbc", cipher::kAes, 256, 0, 16},
        {"sha1", "des-ede3-cbc", cipher::kTripleDes, 192, 0, 8},
        {"sha512", "des-cbc", cipher::kDes, 64, 0, 8},
        {"sha384", "rc2-40-cbc", cipher::kRc2, 40, 40, 8},
    };
    // Three draws per case, so the four cases use seeds 50 to 61 and share no salt, IV or text.
    uint64_t seed = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enc);
        Bytes saltBytes = randomBytes(16, seed++);
        Bytes ivBytes = randomBytes(c.blockSize, seed++);
        // 45 is a multiple of neither block size; it needs three bytes of padding with blocks of
        // 16 and with blocks of 8.
        Bytes plain = randomBytes(45, seed++);
        DataBuffer salt;
        DataBuffer iv;
        DataBuffer in;
        DataBuffer out;
        load(salt, saltBytes);
        load(iv, ivBytes);
        load(in, plain);
        LogNull log;
        ASSERT_TRUE(Pkcs5::pbes2Encrypt(kPassword, c.prf, c.id, c.keyBits, c.rc2Bits, salt, 1500,
                                        iv, in, out, log));
        EXPECT_EQ(toBytes(in), plain);
        // Sizes are in bits here and in bytes for python: 192 becomes 24 and 40 becomes 5.
        Bytes key = hashlibPbkdf2(c.prf, saltBytes, 1500, static_cast<size_t>(c.keyBits / 8));
        // The padding is still on what openssl returns, so the comparison checks our padding bytes
        // too. No status is requested; a failed command shows up as a mismatch.
        Bytes opened = opensslEnc(c.enc, false, key, ivBytes, toBytes(out), nullptr, kLegacy);
        EXPECT_EQ(toHex(opened), toHex(withPkcs7(plain, c.blockSize)));

        // And back through pbes2Decrypt.
        DataBuffer back;
        ASSERT_TRUE(Pkcs5::pbes2Decrypt(kPassword, c.prf, c.id, c.keyBits, c.rc2Bits, salt, 1500,
                                        iv, out, back, log));
        EXPECT_EQ(toBytes(back), plain);
    }
}

TEST_F(Pkcs5PbesTest, Pbes2KeyWrapMatchesOpensslAndRoundTrips) {
    Bytes saltBytes = randomBytes(8, 60);
    Bytes key32 = randomBytes(32, 61);
    DataBuffer salt;
    // Stays empty throughout: key wrap starts from a fixed integrity value and takes no IV.
    DataBuffer noIv;
    DataBuffer in;
    DataBuffer wrapped;
    load(salt, saltBytes);
    load(in, key32);
    LogNull log;
    ASSERT_TRUE(Pkcs5::pbes2Encrypt(kPassword, "sha256", Pkcs5::kAesKeyWrap, 256, 0, salt, 1000,
                                    noIv, in, wrapped, log));
    Bytes kek = hashlibPbkdf2("sha256", saltBytes, 1000, 32);
    // The value given to openssl is the default initial value of RFC 3394, so equality shows that
    // the library wraps with the same one. The wrapped key is 8 bytes longer than the input, 40
    // for 32.
    EXPECT_EQ(toHex(toBytes(wrapped)),
              toHex(opensslEnc("id-aes256-wrap", true, kek, fromHex("A6A6A6A6A6A6A6A6"), key32)));
    DataBuffer unwrapped;
    ASSERT_TRUE(Pkcs5::pbes2Decrypt(kPassword, "sha256", Pkcs5::kAesKeyWrap, 256, 0, salt, 1000,
                                    noIv, wrapped, unwrapped, log));
    EXPECT_EQ(toBytes(unwrapped), key32);
    EXPECT_TRUE(unwrapped.m_secure);

    // Under another password the integrity check fails and nothing is left.
    RecordingLog rec;
    // The output buffer still holds the key unwrapped above, so an empty one afterwards proves
    // that a failure clears it.
    EXPECT_FALSE(Pkcs5::pbes2Decrypt("other", "sha256", Pkcs5::kAesKeyWrap, 256, 0, salt, 1000,
                                     noIv, wrapped, unwrapped, rec));
    EXPECT_EQ(unwrapped.getSize(), 0u);
    EXPECT_NE(rec.text().find("error: KEK is not the correct key."), std::string::npos)
        << rec.text();
}

TEST_F(Pkcs5PbesTest, Pbes2RefusesAnUnknownCipherId) {
    DataBuffer salt;
    DataBuffer iv;
    DataBuffer in;
    DataBuffer out;
    load(salt, bytesOf("saltsalt"));
    load(in, bytesOf("some text"));
    (void)out.append("stale", 5);
    RecordingLog log;
    // 99 is the id that must be unknown in both directions; the two messages differ only in their
    // last word, which shows which call refused it.
    EXPECT_FALSE(Pkcs5::pbes2Decrypt(kPassword, "sha1", 99, 128, 0, salt, 1, iv, in, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(log.lines.back(), "error: Encryption algorithm ID is invalid for PBES2 decrypt");
    EXPECT_FALSE(Pkcs5::pbes2Encrypt(kPassword, "sha1", 99, 128, 0, salt, 1, iv, in, out, log));
    EXPECT_EQ(log.lines.back(), "error: Encryption algorithm ID is invalid for PBES2 encrypt");
    EXPECT_EQ(toBytes(in), bytesOf("some text"));
}

// PBEWithMD5AndTripleDES key and IV by python: for each salt half, `count` rounds
// of T = MD5(T || password).
Bytes jksKeyAndIv(const Bytes& salt, int32_t count) {
    // Each 4-byte half of the salt yields one 16-byte MD5 result, and the two are joined to 32
    // bytes: 24 for the key and 8 for the IV.
    return pythonHex(
        "import hashlib\n"
        "salt = bytes.fromhex('" +
        toHex(salt) +
        "')\n"
        "out = b''\n"
        "for h in (salt[:4], salt[4:]):\n"
        "    t = h\n"
        "    for _ in range(" +
        std::to_string(count) +
        "):\n"
        "        t = hashlib.md5(t + b'" +
        kPassword +
        "').digest()\n"
        "    out += t\n"
        "print(out.hex())\n");
}

TEST_F(Pkcs5PbesTest, PbeWithMd5AndTripleDesAgainstPythonAndOpenssl) {
    struct Case {
        const char* salt;
        // Differs from salt only in the row with equal halves. There 01 02 03 04 becomes 04 01 02
        // 04 while the second half stays as it is, so python needs no rule for this itself.
        const char* derivedFrom;  // the salt python derives from
        int32_t count;
    };
    const Case cases[] = {
        {"a1b2c3d4e5f60718", "a1b2c3d4e5f60718", 20},
        {"0001020300010204", "0001020300010204", 1},
        // Equal halves: the first becomes b3 b0 b1 b3.
        {"0102030401020304", "0401020401020304", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.salt);
        Bytes derived = jksKeyAndIv(fromHex(c.derivedFrom), c.count);
        // Stops on a failed python run, whose empty result would make the ranges below invalid.
        ASSERT_EQ(derived.size(), 32u);
        Bytes key(derived.begin(), derived.begin() + 24);
        Bytes iv(derived.begin() + 24, derived.end());
        Bytes plain = randomBytes(37, static_cast<uint64_t>(c.count));
        Bytes expected = opensslEnc("des-ede3-cbc", true, key, iv, withPkcs7(plain, 8));

        DataBuffer salt;
        DataBuffer in;
        DataBuffer out;
        load(salt, fromHex(c.salt));
        load(in, plain);
        RecordingLog log;
        // The first argument selects the direction: true encrypts, in spite of the method's name.
        ASSERT_TRUE(
            Pkcs5::PBEWithMD5AndTripleDES_decrypt(true, kPassword, salt, c.count, in, out, log));
        EXPECT_EQ(toHex(toBytes(out)), toHex(expected));
        EXPECT_EQ(log.lines.front(), "enter: PBEWithMD5AndTripleDES_decrypt");
        // With equal halves the derivation works from an altered salt, so this shows that the
        // change stays out of the caller's buffer, which the decryption below uses again.
        EXPECT_EQ(toBytes(salt), fromHex(c.salt)) << "the caller's salt is not changed";

        DataBuffer back;
        // Decrypts openssl's ciphertext, not our own, so an error shared by both directions could
        // not cancel out.
        load(in, expected);
        ASSERT_TRUE(
            Pkcs5::PBEWithMD5AndTripleDES_decrypt(false, kPassword, salt, c.count, in, back, log));
        EXPECT_EQ(toBytes(back), plain);
        EXPECT_TRUE(back.m_secure);
    }
}

// Uses no fixture, so it also runs where openssl is missing.
TEST(Pkcs5JksTest, SaltAndCountAreChecked) {
    struct Case {
        const char* salt;
        int32_t count;
        const char* error;
    };
    const Case cases[] = {
        {"01020304050607", 10, "Salt must be 8 bytes."},
        {"010203040506070809", 10, "Salt must be 8 bytes."},
        {"", 10, "Salt must be 8 bytes."},
        {"0102030405060708", 0, "Iteration count must be at least 1."},
        {"0102030405060708", -3, "Iteration count must be at least 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.salt) + " / " + std::to_string(c.count));
        DataBuffer salt;
        DataBuffer in;
        DataBuffer out;
        load(salt, fromHex(c.salt));
        // 16 bytes are two whole DES blocks, so the length of the input gives decryption no reason
        // of its own to fail.
        load(in, bytesOf("0123456789abcdef"));
        (void)out.append("stale", 5);
        for (bool encrypt : {true, false}) {
            RecordingLog log;
            EXPECT_FALSE(Pkcs5::PBEWithMD5AndTripleDES_decrypt(encrypt, kPassword, salt, c.count,
                                                               in, out, log));
            EXPECT_EQ(out.getSize(), 0u);
            // Comparing the complete log shows that the bad argument is the one error reported and
            // that the log context is closed on this path too.
            EXPECT_EQ(log.text(), std::string("enter: PBEWithMD5AndTripleDES_decrypt\nerror: ") +
                                      c.error + "\nleave");
        }
    }
}

}  // namespace

namespace {

// PBES2 in one direction or the other with a fixed cipher and key length.
template <CipherAlgorithmId Id, int32_t KeyBits>
bool pbes2Run(bool encrypt, DataBuffer& salt, DataBuffer& iv, DataBuffer& in, DataBuffer& out,
              LogBase& log) {
    // Cipher and key size are template parameters so that each combination is a plain function
    // whose address fits the table of schemes. Two rounds keep the many derivations quick.
    return encrypt
               ? Pkcs5::pbes2Encrypt(kPassword, "sha1", Id, KeyBits, 0, salt, 2, iv, in, out, log)
               : Pkcs5::pbes2Decrypt(kPassword, "sha1", Id, KeyBits, 0, salt, 2, iv, in, out, log);
}

// Decryption of damaged ciphertexts: every truncation and single-bit flip of a
// valid ciphertext either fails with nothing in the output or gives bytes; no
// crash or read past the input under the sanitizers.
TEST(Pkcs5DamagedTest, DamagedCiphertextsAreHandled) {
    DataBuffer salt;
    DataBuffer iv;
    DataBuffer in;
    DataBuffer ct;
    load(salt, fromHex("0011223344556677"));
    // Eight bytes match the triple DES block; the JKS entry ignores this argument because its IV
    // comes from the password.
    load(iv, fromHex("8899aabbccddeeff"));
    load(in, randomBytes(27, 90));
    LogNull log;
    // Each scheme in one direction or the other, with fixed parameters.
    using SchemeRun = bool (*)(bool, DataBuffer&, DataBuffer&, DataBuffer&, DataBuffer&, LogBase&);
    struct Scheme {
        const char* name;
        size_t plainLen;
        SchemeRun run;
    };
    // Key wrap works on whole 8-byte units, hence 24 bytes; the 27 of the others force padding.
    // All three ciphertexts are 32 bytes long: 27 plus 5 of padding, or 24 plus 8 for the
    // integrity value.
    const Scheme schemes[] = {
        {"pbes2 des3", 27, pbes2Run<cipher::kTripleDes, 192>},
        {"pbes2 key wrap", 24, pbes2Run<Pkcs5::kAesKeyWrap, 128>},
        {"jks", 27,
         [](bool e, DataBuffer& s, DataBuffer&, DataBuffer& i, DataBuffer& o, LogBase& l) {
             return Pkcs5::PBEWithMD5AndTripleDES_decrypt(e, kPassword, s, 2, i, o, l);
         }},
    };
    for (const Scheme& sc : schemes) {
        SCOPED_TRACE(sc.name);
        load(in, randomBytes(sc.plainLen, 90));
        ASSERT_TRUE(sc.run(true, salt, iv, in, ct, log));
        const Bytes valid = toBytes(ct);
        std::vector<Bytes> damaged;
        // Runs from the empty input up to one byte short; the intact ciphertext is not in the
        // list.
        for (size_t n = 0; n < valid.size(); ++n) {
            damaged.emplace_back(valid.begin(), valid.begin() + n);
        }
        // Takes every fifth bit. A 32-byte ciphertext has 256 bits, so this gives 52 flips, from
        // bit 0 to bit 255, and since 5 and 8 share no factor each bit position within a byte is
        // reached.
        for (size_t bit = 0; bit < valid.size() * 8; bit += 5) {
            Bytes b = valid;
            // Bit 35, for example, is in byte 4 at position 3, so the mask is 08.
            b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            damaged.push_back(b);
        }
        for (const Bytes& d : damaged) {
            DataBuffer c;
            DataBuffer out;
            load(c, d);
            (void)out.append("stale", 5);
            // Success is accepted without a look at the bytes, because damage can leave valid
            // padding by chance; only a failure has a fixed result, an empty output.
            if (!sc.run(false, salt, iv, c, out, log)) {
                EXPECT_EQ(out.getSize(), 0u) << toHex(d);
            }
            EXPECT_EQ(c.getSize(), d.size());
        }
    }
}

}  // namespace
