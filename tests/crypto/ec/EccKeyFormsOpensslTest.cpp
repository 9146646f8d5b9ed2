// The ASN.1 key forms of every curve against openssl and python-cryptography: openssl's SEC 1,
// PKCS #8 and SubjectPublicKeyInfo DER (named curve, and explicit parameters for the four
// curves that have an explicit form) load with the values openssl prints; openssl reads ours
// back with the same values; our named-curve SubjectPublicKeyInfo is openssl's byte for byte,
// and openssl prints our explicit one exactly as its own; python-cryptography reads our "EC
// PRIVATE KEY" PEM; openssl's PEM files load through the key container as their DER does.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::_zvEccKey;
using zavora::DataBuffer;
using zvtest::Bytes;

namespace {

struct Curve {
    const char* name;
    const char* openssl;
    size_t size;
    bool hasExplicitForm;
};

constexpr Curve kCurves[] = {
    {"secp256r1", "prime256v1", 32, true},
    {"secp384r1", "secp384r1", 48, true},
    {"secp521r1", "secp521r1", 66, true},
    {"secp256k1", "secp256k1", 32, true},
    {"secp192r1", "prime192v1", 24, false},
    {"secp224r1", "secp224r1", 28, false},
    {"brainpoolp256r1", "brainpoolP256r1", 32, false},
    {"brainpoolp160r1", "brainpoolP160r1", 20, false},
    {"brainpoolp192r1", "brainpoolP192r1", 24, false},
    {"brainpoolp224r1", "brainpoolP224r1", 28, false},
    {"brainpoolp320r1", "brainpoolP320r1", 40, false},
    {"brainpoolp384r1", "brainpoolP384r1", 48, false},
    {"brainpoolp512r1", "brainpoolP512r1", 64, false},
};

void PrintTo(const Curve& c, std::ostream* os) { *os << c.name; }

std::string run(const std::string& cmd) {
    bool ok = false;
    const std::string out = zvtest::runCommand(cmd, &ok);
    EXPECT_TRUE(ok) << cmd;
    return out;
}

// A DER file through loadEccDer.
bool loadFile(const std::string& path, _zvEccKey& key) {
    const std::string der = zvtest::TempDir::read(path);
    DataBuffer db;
    EXPECT_TRUE(db.append(der.data(), static_cast<uint32_t>(der.size())));
    zavora::LogNull log;
    return key.loadEccDer(db, log);
}

std::string str(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// The key's curve, point and (for a private key) scalar are the ones openssl printed.
void expectKey(const _zvEccKey& key, const Curve& c, const Bytes& priv, const Bytes& pub,
               const std::string& what) {
    EXPECT_TRUE(key.m_curve.m_name.equals(c.name)) << what;
    EXPECT_EQ(key.m_keyType, priv.empty() ? 0 : 1) << what;
    Bytes point = {4};
    const Bytes x = ectest::fixedBytes(key.m_point.x, c.size);
    const Bytes y = ectest::fixedBytes(key.m_point.y, c.size);
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    EXPECT_EQ(zvtest::toHex(point), zvtest::toHex(pub)) << what;
    if (!priv.empty()) {
        EXPECT_EQ(zvtest::toHex(ectest::fixedBytes(key.m_scalar, priv.size())),
                  zvtest::toHex(priv))
            << what;
    }
}

}  // namespace

class EccKeyFormsOpenssl : public ::testing::TestWithParam<Curve> {};

TEST_P(EccKeyFormsOpenssl, RoundTrips) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl missing";
    }
    const Curve& c = GetParam();
    zvtest::TempDir dir;
    const std::string d = "cd " + dir.path() + " && ";
    run(d + "openssl ecparam -name " + std::string(c.openssl) + " -genkey -noout -out k.pem" +
        " && openssl ec -in k.pem -outform DER -out sec1.der 2>/dev/null" +
        " && openssl pkey -in k.pem -outform DER -out p8.der" +
        " && openssl ec -in k.pem -pubout -outform DER -out spki.der 2>/dev/null");
    if (c.hasExplicitForm) {
        run(d + "openssl ec -in k.pem -param_enc explicit -out kx.pem 2>/dev/null" +
            " && openssl ec -in kx.pem -outform DER -out sec1x.der 2>/dev/null" +
            " && openssl pkey -in kx.pem -outform DER -out p8x.der" +
            " && openssl ec -in kx.pem -pubout -outform DER -out spkix.der 2>/dev/null");
    }
    const std::string text = run(d + "openssl ec -in k.pem -text -noout 2>/dev/null");
    const Bytes priv = ectest::opensslHexField(text, "priv");
    const Bytes pub = ectest::opensslHexField(text, "pub");
    ASSERT_EQ(pub.size(), 1 + 2 * c.size);

    // openssl's forms load.
    std::vector<std::string> privFiles = {"sec1.der", "p8.der"};
    std::vector<std::string> pubFiles = {"spki.der"};
    if (c.hasExplicitForm) {
        privFiles.insert(privFiles.end(), {"sec1x.der", "p8x.der"});
        pubFiles.push_back("spkix.der");
    }
    for (const std::string& f : privFiles) {
        _zvEccKey key;
        ASSERT_TRUE(loadFile(dir.file(f), key)) << f;
        // openssl writes the scalar at the size of n, which is the field size here.
        expectKey(key, c, priv, pub, f);
    }
    for (const std::string& f : pubFiles) {
        _zvEccKey key;
        ASSERT_TRUE(loadFile(dir.file(f), key)) << f;
        expectKey(key, c, {}, pub, f);
    }

    // openssl's PEM files (SEC 1, PKCS #8, SubjectPublicKeyInfo) through the key container's
    // PEM path give the same key as the DER, and our public PEM of it reads back.
    run(d + "openssl pkey -in k.pem -out p8.pem && openssl pkey -in k.pem -pubout -out spki.pem");
    for (const char* f : {"k.pem", "p8.pem", "spki.pem"}) {
        const bool isPrivate = std::string(f) != "spki.pem";
        _zvEccKey fromPem;
        ectest::loadPemKey(zvtest::TempDir::read(dir.file(f)), isPrivate, fromPem);
        expectKey(fromPem, c, isPrivate ? priv : Bytes{}, pub, f);
    }
    {
        zavora::_zvPublicKey pk;
        ASSERT_TRUE(pk.initNewKey(zavora::kKindEcc));
        ectest::loadPemKey(zvtest::TempDir::read(dir.file("spki.pem")), false, *pk.m_ecc);
        zavora::StringBuffer ours;
        zvtest::RecordingLog pemLog;
        ASSERT_TRUE(pk.toPem(false, ours, pemLog)) << pemLog.text();
        _zvEccKey back;
        ectest::loadPemKey(ours.getString(), false, back);
        expectKey(back, c, {}, pub, "our public PEM");
    }

    // Ours, read by openssl.
    _zvEccKey key;
    ASSERT_TRUE(loadFile(dir.file("sec1.der"), key));
    zavora::LogNull log;
    DataBuffer sec1;
    DataBuffer p8;
    DataBuffer spki;
    ASSERT_TRUE(key.toEccPkcs1PrivateKeyDer(sec1, log));
    ASSERT_TRUE(key.toEccPkcs8PrivateKeyDer(p8, log));
    ASSERT_TRUE(key.toPublicKeyDer_shortFmt(spki, log));
    dir.write("our_sec1.der", str(sec1));
    dir.write("our_p8.der", str(p8));
    dir.write("our_spki.der", str(spki));
    for (const char* cmd : {"openssl ec -inform DER -in our_sec1.der -text -noout 2>/dev/null",
                            "openssl pkey -inform DER -in our_p8.der -text -noout"}) {
        const std::string ours = run(d + cmd);
        EXPECT_EQ(zvtest::toHex(ectest::opensslHexField(ours, "priv")), zvtest::toHex(priv))
            << cmd;
        EXPECT_EQ(zvtest::toHex(ectest::opensslHexField(ours, "pub")), zvtest::toHex(pub))
            << cmd;
    }
    EXPECT_EQ(zvtest::toHex(zvtest::bytesOf(str(spki))),
              zvtest::toHex(zvtest::bytesOf(zvtest::TempDir::read(dir.file("spki.der")))));
    const std::string spkiText =
        run(d + "openssl pkey -pubin -inform DER -in our_spki.der -text -noout");
    EXPECT_EQ(zvtest::toHex(ectest::opensslHexField(spkiText, "pub")), zvtest::toHex(pub));

    DataBuffer explicitDer;
    EXPECT_EQ(key.toPublicKeyDer(explicitDer, log), c.hasExplicitForm);
    if (c.hasExplicitForm) {
        // Every parameter (prime, coefficients, generator, order, cofactor, seed) as openssl
        // prints its own explicit form.
        dir.write("our_spkix.der", str(explicitDer));
        EXPECT_EQ(run(d + "openssl pkey -pubin -inform DER -in our_spkix.der -text -noout"),
                  run(d + "openssl pkey -pubin -inform DER -in spkix.der -text -noout"));
        _zvEccKey back;
        ASSERT_TRUE(back.loadEccDer(explicitDer, log));
        expectKey(back, c, {}, pub, "our explicit form");
    }

    // python-cryptography reads the "EC PRIVATE KEY" PEM (the curves it knows).
    zavora::StringBuffer pem;
    ASSERT_TRUE(key.toEccPrivateKeyPem(true, pem, log));
    ASSERT_EQ(std::string(pem.getString()).rfind("-----BEGIN EC PRIVATE KEY-----\r\n", 0), 0u);
    dir.write("our.pem", pem.getString());
    bool ok = false;
    const std::string py = zvtest::runPython(
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "name = '" + std::string(c.openssl) + "'.lower()\n"
        "known = {n.lower() for n in ec._CURVE_TYPES}\n"
        "if name not in known:\n"
        "    print('unsupported')\n"
        "else:\n"
        "    k = serialization.load_pem_private_key(open('" + dir.file("our.pem") +
        "', 'rb').read(), None)\n"
        "    print(k.curve.name.lower())\n"
        "    print('%x' % k.private_numbers().private_value)\n",
        &ok);
    ASSERT_TRUE(ok) << py;
    const std::vector<std::string> lines = zvtest::splitLines(py);
    ASSERT_FALSE(lines.empty());
    if (lines[0] != "unsupported") {
        ASSERT_EQ(lines.size(), 2u) << py;
        EXPECT_EQ(lines[0], c.name);
        zavora::mp_int v;
        ASSERT_TRUE(v.loadRadixText(lines[1].c_str(), 16));
        EXPECT_EQ(v.compareMagnitude(key.m_scalar), 0);
    } else {
        RecordProperty("python", "curve unknown to python-cryptography");
    }
}

INSTANTIATE_TEST_SUITE_P(AllCurves, EccKeyFormsOpenssl, ::testing::ValuesIn(kCurves),
                         [](const ::testing::TestParamInfo<Curve>& p) {
                             return std::string(p.param.name);
                         });
