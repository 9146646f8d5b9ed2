// DSA keys and signatures against openssl and ssh-keygen, on the committed openssl keys of
// 1024/160, 2048/224 and 2048/256 bits (tests/data/crypto/dsakey): the three DER forms load
// with the numbers of openssl pkey -text, our writers equal openssl's DER byte for byte, the
// XML form round-trips, openssl dgst signatures verify (SHA-256 with a 160-bit q too) and
// fail once tampered, the 40-byte and "ssh-dss" forms agree, and the SSH fingerprint equals
// ssh-keygen -l -E md5.

#include <gtest/gtest.h>

#include <string>

#include "DsaTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/EcTestUtil.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DerSignature.h"
#include "crypto/pk/DsaVerify.h"
#include "doc/xml/ClsXml.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::dsa_key;
using zvtest::Bytes;

namespace {

struct KeySize {
    const char* name;
    int pBits;
    int qBits;
};
constexpr KeySize kSizes[] = {
    {"dsa1024_160", 1024, 160}, {"dsa2048_224", 2048, 224}, {"dsa2048_256", 2048, 256}};

Bytes strBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes dbBytes(const DataBuffer& db) { return Bytes(db.getData(), db.getData() + db.getSize()); }
Bytes stripZeros(Bytes b) {
    while (!b.empty() && b[0] == 0) {
        b.erase(b.begin());
    }
    return b;
}

class DsaOpenSsl : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::haveCommand("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
    }
    // Runs an openssl command; the test fails when it does.
    std::string openssl(const std::string& args) {
        bool ok = false;
        const std::string out = zvtest::runCommand("timeout 60 openssl " + args + " 2>&1", &ok);
        EXPECT_TRUE(ok) << "openssl " << args << "\n" << out;
        return out;
    }
    std::string pem(const KeySize& k) {
        return dsatest::fixturePath(std::string(k.name) + ".pkcs8.pem");
    }
    // The key's DER in one of openssl's forms, made by the given command arguments.
    Bytes opensslDer(const KeySize& k, const std::string& args) {
        const std::string out = tmp.file("out.der");
        openssl(args + " -in " + pem(k) + " -outform DER -out " + out);
        return strBytes(zvtest::TempDir::read(out));
    }
    // (openssl pkey -outform DER writes a DSA key as the OpenSSL sequence.)
    Bytes pkcs8Der(const KeySize& k) { return opensslDer(k, "pkcs8 -topk8 -nocrypt"); }
    Bytes sequenceDer(const KeySize& k) { return opensslDer(k, "dsa"); }
    Bytes spkiDer(const KeySize& k) { return opensslDer(k, "dsa -pubout"); }
    void loadPrivate(const KeySize& k, dsa_key& key) {
        zavora::LogNull quiet;
        ASSERT_TRUE(dsatest::loadDer(pkcs8Der(k), key, quiet));
        ASSERT_TRUE(key.isPrivate());
    }
    // openssl dgst's DER signature of the file with the digest name.
    Bytes opensslSign(const KeySize& k, const std::string& digest, const std::string& msgFile) {
        const std::string sig = tmp.file("sig.der");
        openssl("dgst -" + digest + " -sign " + pem(k) + " -out " + sig + " " + msgFile);
        return strBytes(zvtest::TempDir::read(sig));
    }

    zvtest::TempDir tmp;
};

}  // namespace

TEST_F(DsaOpenSsl, EveryFormLoadsWithOpensslNumbers) {
    for (const KeySize& k : kSizes) {
        SCOPED_TRACE(k.name);
        const std::string text = openssl("pkey -in " + pem(k) + " -text -noout");
        const struct {
            const char* label;
            Bytes der;
            bool isPrivate;
        } forms[] = {{"PKCS #8", pkcs8Der(k), true},
                     {"OpenSSL sequence", sequenceDer(k), true},
                     {"SubjectPublicKeyInfo", spkiDer(k), false}};
        for (const auto& f : forms) {
            SCOPED_TRACE(f.label);
            dsa_key key;
            zvtest::RecordingLog log;
            ASSERT_TRUE(dsatest::loadDer(f.der, key, log)) << log.text();
            EXPECT_EQ(key.isPrivate(), f.isPrivate);
            EXPECT_EQ(key.getBitLength(), k.pBits);
            EXPECT_EQ(key.q.bitCount(), k.qBits);
            EXPECT_EQ(key.m_qLen, 20);
            const struct {
                const char* label;
                const zavora::mp_int& v;
            } numbers[] = {{"P", key.p}, {"Q", key.q}, {"G", key.g}, {"pub", key.y}};
            for (const auto& n : numbers) {
                EXPECT_EQ(zvtest::toHex(dsatest::numberBytes(n.v)),
                          zvtest::toHex(stripZeros(ectest::opensslHexField(text, n.label))))
                    << n.label;
            }
            const Bytes x =
                f.isPrivate ? stripZeros(ectest::opensslHexField(text, "priv")) : Bytes();
            EXPECT_EQ(zvtest::toHex(dsatest::numberBytes(key.x)), zvtest::toHex(x));
        }
    }
}

TEST_F(DsaOpenSsl, WritersEqualOpensslDer) {
    for (const KeySize& k : kSizes) {
        SCOPED_TRACE(k.name);
        dsa_key key;
        loadPrivate(k, key);
        zavora::LogNull quiet;
        DataBuffer out;
        ASSERT_TRUE(key.toDsaPkcs1PrivateKeyDer(out, quiet));
        EXPECT_TRUE(out.m_secure);
        EXPECT_EQ(zvtest::toHex(dbBytes(out)), zvtest::toHex(sequenceDer(k)));
        ASSERT_TRUE(key.toDsaPkcs8PrivateKeyDer(out, quiet));
        EXPECT_EQ(zvtest::toHex(dbBytes(out)), zvtest::toHex(pkcs8Der(k)));
        ASSERT_TRUE(key.toDsaPkcs8PublicKeyDer(out, quiet));
        EXPECT_EQ(zvtest::toHex(dbBytes(out)), zvtest::toHex(spkiDer(k)));

        // The PEM forms read back in openssl as the same key.
        zavora::StringBuffer text;
        ASSERT_TRUE(key.toDsaPrivateKeyPem(true, text, quiet));
        EXPECT_TRUE(text.beginsWith("-----BEGIN DSA PRIVATE KEY-----"));
        const std::string written = tmp.write("ours.pem", text.getString());
        const std::string back = tmp.file("back.der");
        openssl("pkey -in " + written + " -outform DER -out " + back);
        EXPECT_EQ(zvtest::toHex(strBytes(zvtest::TempDir::read(back))),
                  zvtest::toHex(sequenceDer(k)));
        text.clear();
        ASSERT_TRUE(key.toDsaPublicKeyPem(text, quiet));
        EXPECT_EQ(text.getString(),
                  zvtest::runCommand("openssl pkey -in " + pem(k) + " -pubout | sed 's/$/\\r/'"));
    }
}

TEST_F(DsaOpenSsl, XmlFormRoundTrips) {
    for (const KeySize& k : kSizes) {
        SCOPED_TRACE(k.name);
        dsa_key key;
        loadPrivate(k, key);
        zavora::LogNull quiet;
        zavora::StringBuffer xmlText;
        ASSERT_TRUE(key.toDsaPrivateKeyXml(xmlText, quiet));
        EXPECT_EQ(std::string(xmlText.getString()).rfind("<DSAKeyValue><P>", 0), 0u);
        EXPECT_FALSE(xmlText.containsAnyChar(" \r\n\t"));

        zavora::ClsXml* xml = zavora::ClsXml::createNew();
        ASSERT_TRUE(xml->loadXmlText(xmlText, true, quiet));
        dsa_key back;
        EXPECT_TRUE(back.loadAnyXml(*xml, quiet));
        xml->decRefCountChecked();
        EXPECT_TRUE(back.isPrivate());
        DataBuffer a;
        DataBuffer b;
        ASSERT_TRUE(key.toDsaPkcs1PrivateKeyDer(a, quiet));
        ASSERT_TRUE(back.toDsaPkcs1PrivateKeyDer(b, quiet));
        EXPECT_TRUE(a.equals(b));
    }
}

// openssl dgst signatures over SHA-1 and SHA-256 verify with every key (with a 160-bit q the
// SHA-256 digest is cut to its leftmost 160 bits); a flipped bit in the signature or in the
// digest makes them invalid.
TEST_F(DsaOpenSsl, OpensslSignaturesVerify) {
    const Bytes msg = zvtest::randomBytes(777, 36);
    const std::string msgFile = tmp.write("msg.bin", std::string(msg.begin(), msg.end()));
    for (const KeySize& k : kSizes) {
        dsa_key pub;
        zavora::LogNull quiet;
        ASSERT_TRUE(dsatest::loadDer(spkiDer(k), pub, quiet));
        for (const auto& [name, id] : {std::pair<std::string, int>{"sha1", 1}, {"sha256", 7}}) {
            SCOPED_TRACE(std::string(k.name) + " " + name);
            const Bytes sig = opensslSign(k, name, msgFile);
            DataBuffer hash;
            zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), id, hash);
            bool valid = false;
            ASSERT_TRUE(zavora::dsaVerifyDerSig(sig.data(), static_cast<uint32_t>(sig.size()),
                                                hash.getData(), hash.getSize(), pub, valid, quiet));
            EXPECT_TRUE(valid);

            Bytes badSig = sig;
            badSig.back() ^= 0x01;
            valid = true;
            const bool ran =
                zavora::dsaVerifyDerSig(badSig.data(), static_cast<uint32_t>(badSig.size()),
                                        hash.getData(), hash.getSize(), pub, valid, quiet);
            EXPECT_FALSE(ran && valid);

            Bytes badHash = dbBytes(hash);
            badHash[3] ^= 0x80;
            EXPECT_TRUE(zavora::dsaVerifyDerSig(
                sig.data(), static_cast<uint32_t>(sig.size()), badHash.data(),
                static_cast<uint32_t>(badHash.size()), pub, valid, quiet));
            EXPECT_FALSE(valid);
        }
    }
}

// One openssl SHA-1 signature of the 1024/160 key as 40 bytes r || s and inside an "ssh-dss"
// blob: both verify over the data (hashed here) and over its digest (pre-hashed), and both fail
// for other data; another algorithm name in the blob is refused.
TEST_F(DsaOpenSsl, SshFormsAgree) {
    const KeySize& k = kSizes[0];
    const Bytes msg = zvtest::randomBytes(300, 9);
    const std::string msgFile = tmp.write("msg.bin", std::string(msg.begin(), msg.end()));
    const Bytes der = opensslSign(k, "sha1", msgFile);
    zavora::mp_int r;
    zavora::mp_int s;
    zavora::LogNull quiet;
    ASSERT_TRUE(
        zavora::decodeDerSignature(der.data(), static_cast<uint32_t>(der.size()), r, s, quiet));
    const Bytes raw = [&] {
        Bytes out = ectest::fixedBytes(r, 20);
        const Bytes sb = ectest::fixedBytes(s, 20);
        out.insert(out.end(), sb.begin(), sb.end());
        return out;
    }();
    const auto blobOf = [&](const std::string& name) {
        Bytes b = {0, 0, 0, static_cast<uint8_t>(name.size())};
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), {0, 0, 0, 40});
        b.insert(b.end(), raw.begin(), raw.end());
        return b;
    };
    dsa_key key;
    ASSERT_TRUE(dsatest::loadDer(spkiDer(k), key, quiet));
    DataBuffer sha1;
    zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), 1, sha1);
    Bytes other = msg;
    other[0] ^= 1;
    for (const Bytes& sig : {raw, blobOf("ssh-dss")}) {
        SCOPED_TRACE(sig.size());
        bool valid = false;
        ASSERT_TRUE(zavora::dssVerifySig(key, sig.data(), static_cast<uint32_t>(sig.size()), false,
                                         msg.data(), static_cast<uint32_t>(msg.size()), valid,
                                         quiet));
        EXPECT_TRUE(valid);
        valid = false;
        ASSERT_TRUE(zavora::dssVerifySig(key, sig.data(), static_cast<uint32_t>(sig.size()), true,
                                         sha1.getData(), sha1.getSize(), valid, quiet));
        EXPECT_TRUE(valid);
        ASSERT_TRUE(zavora::dssVerifySig(key, sig.data(), static_cast<uint32_t>(sig.size()), false,
                                         other.data(), static_cast<uint32_t>(other.size()), valid,
                                         quiet));
        EXPECT_FALSE(valid);
    }
    const Bytes blob = blobOf("ssh-dss");
    const struct {
        Bytes sig;
        const char* error;
    } refused[] = {{blobOf("ssh-rsa"), "Expected ssh-dss"},
                   {Bytes(blob.begin(), blob.end() - 1), "Failed to get r/s"},
                   {Bytes(raw.begin(), raw.end() - 1), "Expected ssh-dss"}};
    for (const auto& c : refused) {
        zvtest::RecordingLog log;
        bool valid = true;
        EXPECT_FALSE(zavora::dssVerifySig(key, c.sig.data(), static_cast<uint32_t>(c.sig.size()),
                                          false, msg.data(), static_cast<uint32_t>(msg.size()),
                                          valid, log));
        EXPECT_FALSE(valid);
        EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
    }
}

TEST_F(DsaOpenSsl, FingerprintEqualsSshKeygen) {
    if (!zvtest::haveCommand("ssh-keygen")) {
        GTEST_SKIP() << "ssh-keygen is not installed";
    }
    for (const KeySize& k : kSizes) {
        SCOPED_TRACE(k.name);
        const std::string pub = tmp.file("pub.pem");
        openssl("pkey -in " + pem(k) + " -pubout -out " + pub);
        bool ok = false;
        const std::string line =
            zvtest::runCommand("ssh-keygen -i -m PKCS8 -f " + pub + " > " + tmp.file("k.pub") +
                                   " && ssh-keygen -l -E md5 -f " + tmp.file("k.pub"),
                               &ok);
        ASSERT_TRUE(ok) << line;
        // "1024 MD5:aa:bb:... no comment (DSA)"
        const size_t md5 = line.find(" MD5:");
        ASSERT_NE(md5, std::string::npos) << line;
        const std::string expected =
            "ssh-dss " + line.substr(0, md5) + " " + line.substr(md5 + 5, 47);
        dsa_key key;
        zavora::LogNull quiet;
        ASSERT_TRUE(dsatest::loadDer(spkiDer(k), key, quiet));
        zavora::StringBuffer fp;
        fp.append("old");
        ASSERT_TRUE(zavora::sshDssFingerprint(key, fp));
        EXPECT_EQ(std::string(fp.getString()), expected);
    }
}
