// PKCS #8 and PKCS #12 key protection against openssl and python3-cryptography:
// every EncryptedPrivateKeyInfo form openssl writes decrypts to its -nocrypt
// DER, the PKCS #12 key derivation equals openssl's PKCS12KDF, our own
// encrypted keys open with openssl, and the JKS key protector equals a python
// re-derivation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/Pkcs8.h"
#include "crypto/pk/zvPublicKey.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/x509/X509TestUtil.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

const std::string kPw8 = "pw8chars";
const std::string kPw40 = "a 40-character password, long enough!!!x";

std::string bytesOfDb(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// pkcs8_decrypt of DER bytes; the failure point and the decrypted bytes out.
bool decrypt(const std::string& der, const std::string& password, std::string& plain,
             _zvPublicKey* key, int& failPoint, LogBase& log) {
    uint32_t consumed = 0;
    AsnRef root(DecodeToAsn(reinterpret_cast<const uint8_t*>(der.data()),
                            static_cast<uint32_t>(der.size()), consumed, log));
    if (root.get() == nullptr) {
        failPoint = -1;
        return false;
    }
    XString pw(password.c_str());
    DataBuffer out;
    out.m_secure = true;
    const bool ok = Pkcs8::pkcs8_decrypt(*root.get(), pw, out, key, failPoint, log);
    plain = bytesOfDb(out);
    return ok;
}

class Pkcs8Openssl : public TempDirTest {
protected:
    void SetUp() override {
        tmp.write("key.der", certstoreBytes("leaf_key_pkcs1.der"));
        runIn(tmp.path(), "openssl pkcs8 -topk8 -nocrypt -inform DER -in key.der -outform DER "
                          "-out plain.der");
        plain = TempDir::read(tmp.file("plain.der"));
        ASSERT_FALSE(plain.empty());
    }
    std::string plain;
};

TEST_F(Pkcs8Openssl, EveryOpensslFormDecryptsAndLoads) {
    const std::vector<std::string> forms = {
        "-v2 aes-128-cbc -v2prf hmacWithSHA1",  "-v2 aes-192-cbc -v2prf hmacWithSHA256",
        "-v2 aes-256-cbc -v2prf hmacWithSHA512", "-v2 aes-128-cbc -v2prf hmacWithSHA512",
        "-v2 aes-256-cbc -v2prf hmacWithSHA1",  "-v2 des3 -v2prf hmacWithSHA1",
        "-v2 des3 -v2prf hmacWithSHA256",       "-v2 des3 -v2prf hmacWithSHA512",
        "-v2 aes-192-cbc -v2prf hmacWithSHA1",  "-v2 aes-256-cbc -v2prf hmacWithSHA256",
        "-v2 rc2-cbc -v2prf hmacWithSHA256 -provider legacy -provider default",
        "-v1 PBE-SHA1-3DES",  "-v1 PBE-SHA1-2DES",
        "-v1 PBE-SHA1-RC2-40 -provider legacy -provider default",
        "-v1 PBE-SHA1-RC2-128 -provider legacy -provider default",
        "-v1 PBE-SHA1-RC4-40 -provider legacy -provider default",
        "-v1 PBE-SHA1-RC4-128 -provider legacy -provider default",
        "-v1 PBE-MD5-DES -provider legacy -provider default",
        "-v1 PBE-SHA1-DES -provider legacy -provider default",
    };
    std::string script;
    int n = 0;
    for (const std::string& pw : {kPw8, kPw40}) {
        for (const std::string& f : forms) {
            script += "openssl pkcs8 -topk8 -inform DER -in key.der -outform DER " + f +
                      " -passout 'pass:" + pw + "' -out e" + std::to_string(n++) + ".der && ";
        }
    }
    runIn(tmp.path(), script + "true");
    n = 0;
    for (const std::string& pw : {kPw8, kPw40}) {
        for (const std::string& f : forms) {
            const std::string what = f + " / " + std::to_string(pw.size()) + " chars";
            const std::string der = TempDir::read(tmp.file("e" + std::to_string(n++) + ".der"));
            ASSERT_FALSE(der.empty()) << what;
            RecordingLog log;
            std::string out;
            int failPoint = 0;
            _zvPublicKey key;
            ASSERT_TRUE(decrypt(der, pw, out, &key, failPoint, log)) << what << "\n" << log.text();
            EXPECT_EQ(out, plain) << what;
            EXPECT_TRUE(key.isRsa() && key.isPrivateKey()) << what;
            // Without a key object the plaintext alone.
            EXPECT_TRUE(decrypt(der, pw, out, nullptr, failPoint, log)) << what;
            EXPECT_EQ(out, plain) << what;
        }
    }
}

TEST_F(Pkcs8Openssl, WrongPasswordFails) {
    runIn(tmp.path(),
          "openssl pkcs8 -topk8 -inform DER -in key.der -outform DER -v2 aes-256-cbc "
          "-passout pass:right -out v2.der && "
          "openssl pkcs8 -topk8 -inform DER -in key.der -outform DER -v1 PBE-SHA1-3DES "
          "-passout pass:right -out v1.der");
    const struct {
        const char* file;
        int failPoints[3];
    } cases[] = {{"v2.der", {46, 47, 64}}, {"v1.der", {60, 62, 63}}};
    for (const auto& c : cases) {
        RecordingLog log;
        std::string out;
        int failPoint = 0;
        _zvPublicKey key;
        EXPECT_FALSE(decrypt(TempDir::read(tmp.file(c.file)), "wrong", out, &key, failPoint, log))
            << c.file << " " << failPoint << "\n" << log.text();
        // A wrong key most often leaves bad padding; when the padding happens
        // to be good the bytes do not decode, or do not load as a key.
        EXPECT_TRUE(failPoint == c.failPoints[0] || failPoint == c.failPoints[1] ||
                    failPoint == c.failPoints[2])
            << c.file << " " << failPoint;
        if (failPoint == c.failPoints[2]) {
            EXPECT_NE(log.text().find("error: Password may be incorrect."), std::string::npos);
        }
        EXPECT_TRUE(key.isEmpty());
    }
}

TEST_F(Pkcs8Openssl, OurEncryptedKeysOpenWithOpenssl) {
    DataBuffer keyDer;
    (void)keyDer.append(plain.data(), static_cast<uint32_t>(plain.size()));
    const struct {
        CipherAlgorithmId cipher;
        int32_t bits;
        uint32_t ivLen;
        const char* oid;
    } cases[] = {{777, 192, 8, "1.2.840.113549.3.7"},
                 {2, 128, 16, "2.16.840.1.101.3.4.1.2"},
                 {2, 192, 16, "2.16.840.1.101.3.4.1.22"},
                 {2, 256, 16, "2.16.840.1.101.3.4.1.42"}};
    for (const auto& c : cases) {
        XString pw(kPw40.c_str());
        DataBuffer out;
        LogNull log;
        ASSERT_TRUE(Pkcs8::getPkcs8Encrypted(keyDer, pw, c.cipher, c.bits, c.ivLen, out, log));
        tmp.write("ours.der", bytesOfDb(out));
        const std::string asn = runIn(tmp.path(), "openssl asn1parse -inform DER -in ours.der");
        EXPECT_NE(asn.find(":PBES2"), std::string::npos);
        EXPECT_NE(asn.find(":PBKDF2"), std::string::npos);
        EXPECT_NE(asn.find("[HEX DUMP]:"), std::string::npos);
        EXPECT_NE(asn.find("INTEGER           :0800"), std::string::npos) << asn;  // 2048
        EXPECT_EQ(asn.find("hmacWith"), std::string::npos) << asn;  // no PRF element
        runIn(tmp.path(), "openssl pkcs8 -inform DER -in ours.der -passin 'pass:" + kPw40 +
                              "' | openssl pkcs8 -topk8 -nocrypt -outform DER -out back.der");
        EXPECT_EQ(TempDir::read(tmp.file("back.der")), plain) << c.oid;
        std::string again;
        int failPoint = 0;
        EXPECT_TRUE(decrypt(bytesOfDb(out), kPw40, again, nullptr, failPoint, log));
        EXPECT_EQ(again, plain);
        // The salt is 8 bytes.
        uint32_t consumed = 0;
        AsnRef root(DecodeToAsn(out.getData(), out.getSize(), consumed, log));
        ASSERT_NE(root.get(), nullptr);
        Asn1* kdfParams = root->getPart(0)->getPart(1)->getPart(0)->getPart(1);
        ASSERT_NE(kdfParams, nullptr);
        EXPECT_EQ(kdfParams->numParts(), 2);
        DataBuffer salt;
        ASSERT_TRUE(kdfParams->getPart(0)->getContentBytes(salt));
        EXPECT_EQ(salt.getSize(), 8u);
    }
}

// The key container's entry points reach the protection: an encrypted PKCS #8
// DER loads with its password, a wrong one fails with the failure point, and
// the encrypted PEM writer's output opens with openssl.
TEST_F(Pkcs8Openssl, KeyLoaderAndWriterUseTheProtection) {
    runIn(tmp.path(), "openssl pkcs8 -topk8 -inform DER -in key.der -outform DER -v2 aes-256-cbc "
                      "-v2prf hmacWithSHA256 -passout pass:" + kPw8 + " -out enc.der");
    DataBuffer enc;
    const std::string encBytes = TempDir::read(tmp.file("enc.der"));
    (void)enc.append(encBytes.data(), static_cast<uint32_t>(encBytes.size()));
    _zvPublicKey key;
    XString pw(kPw8.c_str());
    RecordingLog log;
    ASSERT_TRUE(key.loadAnyDerPw(enc, pw, log)) << log.text();
    EXPECT_TRUE(key.isRsa() && key.isPrivateKey());
    XString wrong("not it");
    log.reset();
    EXPECT_FALSE(key.loadAnyDerPw(enc, wrong, log));
    EXPECT_NE(log.text().find("data: failPoint = "), std::string::npos) << log.text();
    EXPECT_TRUE(key.isEmpty());

    ASSERT_TRUE(key.loadAnyDerPw(enc, pw, log));
    for (const int32_t bits : {128, 256}) {
        StringBuffer pem;
        ASSERT_TRUE(key.toPrivateKeyEncryptedPem(false, pw, 2, bits, 16, pem, log));
        EXPECT_EQ(std::string(pem.getString()).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0),
                  0u);
        tmp.write("ours.pem", pem.getString());
        runIn(tmp.path(), "openssl pkcs8 -in ours.pem -passin pass:" + kPw8 +
                              " | openssl pkcs8 -topk8 -nocrypt -outform DER -out back.der");
        EXPECT_EQ(TempDir::read(tmp.file("back.der")), plain) << bits;
    }
}

TEST(Pkcs8Kdf, DeriveKeyEqualsOpensslPkcs12Kdf) {
    std::string script;
    struct Case {
        std::string pw;
        const char* digest;
        int id;
    };
    std::vector<Case> cases;
    for (size_t len : {0, 1, 7, 31, 32, 33, 40}) {
        std::string pw;
        for (size_t i = 0; i < len; ++i) {
            pw += static_cast<char>('a' + i % 26);
        }
        for (const char* digest : {"SHA1", "SHA256"}) {
            for (int id : {1, 2, 3}) {
                cases.push_back({pw, digest, id});
                // The KDF takes the password as bytes: the BMPString with its
                // terminator, as RFC 7292 B.1 forms it.
                std::string bmp;
                for (char ch : pw) {
                    bmp += "00" + toHex(&ch, 1);
                }
                bmp += "0000";
                script += "openssl kdf -keylen 40 -kdfopt digest:" + std::string(digest) +
                          " -kdfopt hexpass:" + bmp + " -kdfopt hexsalt:0a1b2c3d4e5f6071" +
                          " -kdfopt iter:3 -kdfopt id:" + std::to_string(id) +
                          " PKCS12KDF 2>&1; ";
            }
        }
    }
    bool ok = false;
    std::vector<std::string> lines;
    for (const std::string& l : splitLines(runCommand(script, &ok))) {
        if (!l.empty()) {
            lines.push_back(l);
        }
    }
    ASSERT_TRUE(ok);
    ASSERT_GE(lines.size(), cases.size());
    DataBuffer salt;
    salt.appendEncoded("0a1b2c3d4e5f6071", "hex");
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string hex;
        for (char ch : lines[i]) {
            if (ch != ':') {
                hex += ch;
            }
        }
        XString pw(cases[i].pw.c_str());
        DataBuffer out;
        LogNull log;
        ASSERT_TRUE(Pkcs8::deriveKey(pw, false, salt, static_cast<uint8_t>(cases[i].id), 3,
                                     cases[i].digest, 40, out, log));
        EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getSize()), fromHex(hex))
            << cases[i].pw.size() << " chars " << cases[i].digest << " id " << cases[i].id;
    }
}

TEST(Pkcs8Jks, KeyProtectorEqualsPythonAndSizeRules) {
    // python builds a protected key for a 30-byte secret the way the key
    // protector does; ours must undo it and check the digest.
    const std::string program =
        "import hashlib\n"
        "pw = 'geheim'.encode('utf-16-be')\n"
        "salt = bytes(range(20))\n"
        "key = bytes(range(100, 130))\n"
        "stream = b''\n"
        "d = salt\n"
        "while len(stream) < len(key):\n"
        "    d = hashlib.sha1(pw + d).digest()\n"
        "    stream += d\n"
        "enc = bytes(a ^ b for a, b in zip(key, stream))\n"
        "print((salt + enc + hashlib.sha1(pw + key).digest()).hex())\n";
    bool ok = false;
    std::string hex = runPython(program, &ok);
    ASSERT_TRUE(ok) << hex;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) {
        hex.pop_back();
    }
    Bytes blob = fromHex(hex);
    DataBuffer in;
    (void)in.append(blob.data(), static_cast<uint32_t>(blob.size()));
    XString pw("geheim");
    DataBuffer out;
    RecordingLog log;
    ASSERT_TRUE(Pkcs8::jksDecrypt(pw, in, out, log));
    Bytes expected;
    for (int i = 100; i < 130; ++i) {
        expected.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(Bytes(out.getData(), out.getData() + out.getSize()), expected);
    XString wrong("Geheim");
    EXPECT_FALSE(Pkcs8::jksDecrypt(wrong, in, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_NE(log.text().find("error: Password is incorrect."), std::string::npos);

    DataBuffer small;
    (void)small.appendByteN(0, 56);
    log.reset();
    EXPECT_FALSE(Pkcs8::jksDecrypt(pw, small, out, log));
    EXPECT_EQ(log.text().find("error"), std::string::npos);
    (void)small.appendByte(0);
    (void)Pkcs8::jksDecrypt(pw, small, out, log);
    EXPECT_EQ(out.getSize() + (log.text().find("Password is incorrect.") != std::string::npos ? 1u : 0u),
              1u);
}

// A PBES2 structure with a 5-byte salt, built in python with
// python3-cryptography's PBKDF2 and AES-CBC: the salt is used as given.
TEST(Pkcs8Python, ShortSaltAndKeyLengthWithPrf) {
    const std::string program =
        "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
        "from cryptography.hazmat.primitives import hashes, padding\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "import sys\n"
        "def tlv(t, b):\n"
        "    n = len(b)\n"
        "    if n < 128: l = bytes([n])\n"
        "    elif n < 256: l = bytes([0x81, n])\n"
        "    else: l = bytes([0x82, n >> 8, n & 255])\n"
        "    return bytes([t]) + l + b\n"
        "def seq(*p): return tlv(0x30, b''.join(p))\n"
        "def oid(t):\n"
        "    a = [int(x) for x in t.split('.')]\n"
        "    out = bytes([a[0] * 40 + a[1]])\n"
        "    for v in a[2:]:\n"
        "        s = [v & 127]\n"
        "        v >>= 7\n"
        "        while v: s.insert(0, (v & 127) | 128); v >>= 7\n"
        "        out += bytes(s)\n"
        "    return tlv(6, out)\n"
        "def integer(v): return tlv(2, v.to_bytes((v.bit_length() + 8) // 8, 'big'))\n"
        "plain = open(sys.argv[1], 'rb').read()\n"
        "salt = bytes([1, 2, 3, 4, 5])\n"
        "iv = bytes(range(16))\n"
        "key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=1000)"
        ".derive(b'pw')\n"
        "p = padding.PKCS7(128).padder()\n"
        "data = p.update(plain) + p.finalize()\n"
        "e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()\n"
        "ct = e.update(data) + e.finalize()\n"
        "prf = seq(oid('1.2.840.113549.2.9'), tlv(5, b''))\n"
        "kdf = seq(oid('1.2.840.113549.1.5.12'), seq(tlv(4, salt), integer(1000), integer(32), prf))\n"
        "alg = seq(oid('1.2.840.113549.1.5.13'), seq(kdf, seq(oid('2.16.840.1.101.3.4.1.42'), tlv(4, iv))))\n"
        "sys.stdout.write(seq(alg, tlv(4, ct)).hex())\n";
    TempDir dir;
    dir.write("plain.der", std::string("\x30\x03\x02\x01\x07", 5));
    dir.write("make.py", program);
    bool ok = false;
    const std::string hex = runCommand("/usr/bin/python3 " + dir.file("make.py") + " " +
                                           dir.file("plain.der"),
                                       &ok);
    ASSERT_TRUE(ok) << hex;
    const Bytes der = fromHex(hex);
    std::string out;
    int failPoint = 0;
    RecordingLog log;
    ASSERT_TRUE(decrypt(std::string(der.begin(), der.end()), "pw", out, nullptr, failPoint, log))
        << log.text();
    EXPECT_EQ(out, std::string("\x30\x03\x02\x01\x07", 5));
}

TEST(Pkcs8Structure, RecognitionAndFailurePoints) {
    LogNull log;
    const struct {
        const char* what;
        const char* hex;
        int failPoint;
    } cases[] = {
        {"not a sequence", "0400", 0},
        {"empty sequence", "3000", 0},
        {"unknown algorithm OID", "300c3007060355040305000401aa", 48},
        {"algorithm without OID", "30083003020101 0401aa", 6},
        {"PBES2 without parameters",
         "300f300b06092a864886f70d01050d0400", 9},
        {"PKCS #12 scheme whose parameters are no SEQUENCE",
         "3013300e060a2a864886f70d010c01030400 0401aa", 51},
        {"PKCS #12 scheme whose data is no OCTET STRING",
         "3017 3013 060a2a864886f70d010c0103 3005 0400 020101 0500", 59},
    };
    for (const auto& c : cases) {
        std::string hex;
        for (const char* p = c.hex; *p != '\0'; ++p) {
            if (*p != ' ') {
                hex += *p;
            }
        }
        const Bytes der = fromHex(hex);
        std::string out;
        int failPoint = -5;
        EXPECT_FALSE(decrypt(std::string(der.begin(), der.end()), "pw", out, nullptr, failPoint,
                             log))
            << c.what;
        EXPECT_EQ(failPoint, c.failPoint) << c.what << " " << failPoint;
    }
}

// Hostile input: every bit flip and truncation of encrypted structures (ours
// with PBES2 and RC2 parameters, openssl's PKCS #12 scheme) decrypts or fails
// without a crash, hang or leak.
TEST_F(Pkcs8Openssl, MutatedStructuresFailSafely) {
    std::vector<std::string> bases;
    for (CipherAlgorithmId cipher : {2, 8}) {
        DataBuffer keyDer;
        (void)keyDer.append("\x30\x03\x02\x01\x07", 5);
        DataBuffer iv;
        (void)iv.appendByteN(1, cipher == 2 ? 16 : 8);
        DataBuffer salt;
        (void)salt.appendByteN(2, 8);
        DataBuffer out;
        LogNull log;
        ASSERT_TRUE(Pkcs8::encapsulatePbes2(keyDer, "pw", cipher, 128, 128, iv, salt, 1, out, log));
        bases.push_back(bytesOfDb(out));
    }
    runIn(tmp.path(), "openssl pkcs8 -topk8 -inform DER -in key.der -outform DER -v1 "
                      "PBE-SHA1-3DES -iter 1 -passout pass:pw -out v1.der");
    const std::string v1 = TempDir::read(tmp.file("v1.der"));
    int decrypted = 0;
    auto attempt = [&](const std::string& der) {
        LogNull log;
        std::string out;
        int failPoint = 0;
        _zvPublicKey key;
        if (decrypt(der, "pw", out, &key, failPoint, log)) {
            ++decrypted;
        }
    };
    for (size_t i = 0; i < bases.size(); ++i) {
        attempt(bases[i]);
        forEachBitFlip(bases[i], attempt);
        forEachTruncation(bases[i], attempt);
    }
    // The algorithm part of openssl's structure, and its truncations.
    forEachBitFlip(v1.substr(0, 48), [&](const std::string& head) { attempt(head + v1.substr(48)); });
    forEachTruncation(v1, [&](const std::string& t) {
        if (t.size() % 16 == 0) {
            attempt(t);
        }
    });
    EXPECT_GT(decrypted, 0);
}

}  // namespace
