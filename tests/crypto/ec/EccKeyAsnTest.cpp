// Encoded points and the ASN.1 readers of EC keys on hand-built inputs: the point encoding's
// accepted and refused forms, the SEC 1 reader's optional elements, and the explicit curve
// parameters, which must equal a named curve whole.

#include <gtest/gtest.h>

#include <string>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/zvEccKey.h"
#include "support/RecordingLog.h"

using zavora::_zvEccKey;
using zavora::DataBuffer;
using zvtest::Bytes;

namespace {

// secp256r1's base point, and a scalar whose first byte is zero (its public point is computed
// by the key's own genPubKey where needed).
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const std::string kA = "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc";
const std::string kB = "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b";
const std::string kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kSeed = "c49d360886e704936a6678e1139d26b7819f7e90";
const std::string kD = "00a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f";

// DER of one element: tag byte, definite length, content (all hex).
std::string tlv(const std::string& tag, const std::string& content) {
    const size_t n = content.size() / 2;
    std::string len;
    char buf[32];
    if (n < 128) {
        std::snprintf(buf, sizeof buf, "%02zx", n);
        len = buf;
    } else if (n < 256) {
        std::snprintf(buf, sizeof buf, "81%02zx", n);
        len = buf;
    } else {
        std::snprintf(buf, sizeof buf, "82%04zx", n);
        len = buf;
    }
    return tag + len + content;
}
std::string seq(const std::string& c) { return tlv("30", c); }
std::string integer(const std::string& c) { return tlv("02", c); }
std::string octets(const std::string& c) { return tlv("04", c); }
std::string bits(const std::string& c) { return tlv("03", "00" + c); }
const std::string kOidEc = "06072a8648ce3d0201";
const std::string kOidP256 = "06082a8648ce3d030107";
const std::string kOidP384 = "06052b81040022";
const std::string kPoint = "04" + kGx + kGy;

// A buffer of the hex bytes, usable wherever a DataBuffer is read.
struct Db {
    explicit Db(const std::string& hex) {
        const Bytes b = zvtest::fromHex(hex);
        EXPECT_TRUE(buf.append(b.data(), static_cast<uint32_t>(b.size())));
    }
    operator const DataBuffer&() const { return buf; }
    DataBuffer buf;
};

bool has(const zvtest::RecordingLog& log, const std::string& line) {
    return log.text().find(line) != std::string::npos;
}

}  // namespace

TEST(EccPointEncoding, ReadsUncompressedAndHybridPointsOnly) {
    struct Case {
        std::string hex;
        bool ok;
        uint8_t format;
        bool firstByteError;
    };
    const Case cases[] = {
        {kPoint, true, 4, false},
        {"00" + kPoint, true, 4, false},                     // a BIT STRING's content
        {"06" + kGx + kGy, true, 6, false},                  // hybrid
        {"07" + kGx + kGy, true, 7, false},
        {kPoint.substr(0, 128), false, 4, false},            // 64 bytes
        {"02" + kGx, false, 4, true},                        // compressed
        {"03" + kGx, false, 4, true},
        {"05" + kGx + kGy, false, 4, true},
        {"04", false, 4, false},
        {"0004", false, 4, false},
        {"01" + kPoint, false, 4, false},                    // unused bits 1
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        zavora::_zvEccPoint p;
        EXPECT_EQ(p.loadEccPoint(Db(c.hex), log), c.ok) << c.hex;
        EXPECT_EQ(p.m_format, c.format) << c.hex;
        EXPECT_EQ(has(log, "error: First byte of ECC point is invalid."), c.firstByteError)
            << c.hex;
        EXPECT_EQ(has(log, "error: Invalid ANSI X9.63 ECC point."), !c.ok) << c.hex;
        if (c.ok) {
            EXPECT_EQ(zvtest::toHex(ectest::fixedBytes(p.x, 32)), kGx);
            EXPECT_EQ(zvtest::toHex(ectest::fixedBytes(p.y, 32)), kGy);
            EXPECT_EQ(p.z.compareDigit(1), 0);
        } else {
            EXPECT_TRUE(p.x.isZero() && p.y.isZero() && p.z.isZero());
        }
    }
    zvtest::RecordingLog log;
    zavora::_zvEccPoint p;
    DataBuffer empty;
    EXPECT_FALSE(p.loadEccPoint(empty, log));
    EXPECT_EQ(log.text(), "enter: loadEccPoint\nleave");  // never held data: silent
    ASSERT_TRUE(empty.append("x", 1));
    empty.clear();
    EXPECT_FALSE(p.loadEccPoint(empty, log));
    EXPECT_TRUE(has(log, "error: dbX963 is empty."));
}

TEST(EccPointEncoding, WritesCoordinatesAtTheCurveSize) {
    zavora::LogNull log;
    zavora::_zvEccPoint p;
    ectest::loadBytes(p.x, zvtest::fromHex("0001"));
    ectest::loadBytes(p.y, zvtest::fromHex(kGy));
    DataBuffer out;
    ASSERT_TRUE(out.append("\xAA", 1));
    ASSERT_TRUE(p.exportEccPoint(32, out, log));
    EXPECT_EQ(zvtest::toHex(out.getData(), out.getSize()),
              "aa04" + std::string(62, '0') + "01" + kGy);
    out.clear();
    EXPECT_FALSE(p.exportEccPoint(31, out, log));  // y does not fit
    EXPECT_FALSE(p.exportEccPoint(0, out, log));
}

TEST(EccKeyAsn, Sec1OptionalElements) {
    zavora::LogNull quiet;
    _zvEccKey ref;
    ectest::setPrivateKey(ref, "secp256r1", zvtest::fromHex(kD));
    ASSERT_TRUE(ref.genPubKey(quiet));
    DataBuffer refPoint;
    ASSERT_TRUE(ref.exportPublicPoint(refPoint, quiet));
    const std::string point = zvtest::toHex(refPoint.getData(), refPoint.getSize());
    const std::string d = kD.substr(2);  // without its leading zero byte
    const std::string curve0 = tlv("a0", kOidP256);
    const std::string key1 = tlv("a1", bits(point));
    const std::string p8Alg = seq(kOidEc + kOidP256);
    struct Case {
        const char* what;
        std::string der;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"full", seq(integer("01") + octets(d) + curve0 + key1), true, nullptr},
        {"point first", seq(integer("01") + octets(d) + key1 + curve0), true, nullptr},
        {"no point: computed", seq(integer("01") + octets(d) + curve0), true, nullptr},
        {"no curve", seq(integer("01") + octets(d) + key1), false, "error: curve OID not found."},
        {"no curve, in PKCS #8",
         seq(integer("00") + p8Alg + octets(seq(integer("01") + octets(d) + key1))), true,
         nullptr},
        {"curve of PKCS #8 unknown to the table",
         seq(integer("00") + seq(kOidEc + "06032a0304") +
             octets(seq(integer("01") + octets(d) + key1))),
         false, "error: curve OID not found."},
        {"version 2", seq(integer("02") + octets(d) + curve0), false, "error: Did not get octets for K"},
        {"version 2 in PKCS #8",
         seq(integer("00") + p8Alg + octets(seq(integer("02") + octets(d)))), false,
         "error: Did not get octets for K"},
        {"empty scalar", seq(integer("01") + octets("") + curve0), false,
         "error: Failed to get K bytes"},
        {"unknown curve OID", seq(integer("01") + octets(d) + tlv("a0", "06032a0304") + key1),
         false, "error: Failed to load curve by OID."},
        {"element without content", seq(integer("01") + octets(d) + curve0 + "a100"), false,
         "error: Invalid ASN.1 for ECC private key."},
        {"bad point, computed instead",
         seq(integer("01") + octets(d) + curve0 + tlv("a1", bits("02" + kGx))), true, nullptr},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        const Db der(c.der);
        EXPECT_EQ(key.loadEccDer(der, log), c.ok) << c.what << "\n" << log.text();
        if (c.ok) {
            EXPECT_EQ(key.m_keyType, 1) << c.what;
            EXPECT_TRUE(key.m_curve.m_name.equals("secp256r1")) << c.what;
            EXPECT_EQ(key.m_scalar.compareMagnitude(ref.m_scalar), 0) << c.what;
            DataBuffer got;
            ASSERT_TRUE(key.exportPublicPoint(got, quiet));
            EXPECT_TRUE(got.equals(refPoint)) << c.what;
        } else {
            EXPECT_TRUE(has(log, c.error)) << c.what << "\n" << log.text();
            EXPECT_TRUE(has(log, "error: Invalid ASN.1 for ECC private key.")) << c.what;
            EXPECT_EQ(key.m_curve.m_byteSize, 0u) << c.what;
            EXPECT_TRUE(key.m_scalar.isZero()) << c.what;
        }
    }
}

TEST(EccKeyAsn, Sec1WriterDropsLeadingZerosOfTheScalar) {
    zavora::LogNull log;
    _zvEccKey key;
    ectest::setPrivateKey(key, "secp256r1", zvtest::fromHex(kD));
    ASSERT_TRUE(key.genPubKey(log));
    DataBuffer der;
    ASSERT_TRUE(key.toEccPkcs1PrivateKeyDer(der, log));
    EXPECT_TRUE(der.m_secure);
    EXPECT_EQ(zvtest::toHex(der.getData(), der.getSize()),
              seq(integer("01") + octets(kD.substr(2)) + tlv("a0", kOidP256)));
    _zvEccKey back;
    ASSERT_TRUE(back.loadEccDer(der, log));
    EXPECT_EQ(back.m_scalar.compareMagnitude(key.m_scalar), 0);

    zvtest::RecordingLog rec;
    _zvEccKey pub;
    ectest::setPublicKey(pub, "secp256r1", zvtest::fromHex(kGx), zvtest::fromHex(kGy));
    EXPECT_FALSE(pub.toEccPkcs1PrivateKeyDer(der, rec));
    EXPECT_FALSE(pub.toEccPkcs8PrivateKeyDer(der, rec));
    EXPECT_TRUE(has(rec, "error: k is empty"));
    EXPECT_TRUE(has(rec, "error: Not a private key."));
    EXPECT_EQ(der.getSize(), 0u);
}

TEST(EccKeyAsn, ExplicitParametersMustEqualTheNamedCurveWhole) {
    const std::string pad = std::string(2, '0');
    auto params = [](const std::string& version, const std::string& field,
                     const std::string& curve, const std::string& base, const std::string& n,
                     const std::string& tail) {
        return seq(integer(version) + field + curve + octets(base) + integer(n) + tail);
    };
    const std::string field = seq("06072a8648ce3d0101" + integer("00" + kP));
    const std::string curve = seq(octets(kA) + octets(kB) + bits(kSeed));
    const std::string n = "00" + kN;
    const std::string one = integer("01");
    Bytes pPlus2 = zvtest::fromHex(kP);
    pPlus2.back() = static_cast<uint8_t>(pPlus2.back() + 2);
    Bytes nMinus2 = zvtest::fromHex(kN);
    nMinus2.back() = static_cast<uint8_t>(nMinus2.back() - 2);
    Bytes b2 = zvtest::fromHex(kB);
    b2.back() ^= 1;
    struct Case {
        const char* what;
        std::string params;
        bool ok;
    };
    const Case cases[] = {
        {"as written", params("01", field, curve, kPoint, n, one), true},
        {"a and b padded", params("01", field, seq(octets("0000" + kA) + octets("00" + kB)),
                                  kPoint, n, one), true},
        {"no seed", params("01", field, seq(octets(kA) + octets(kB)), kPoint, n, one), true},
        {"other seed", params("01", field, seq(octets(kA) + octets(kB) + bits("00")), kPoint, n,
                              one), true},
        {"modified prime",
         params("01", seq("06072a8648ce3d0101" + integer("00" + zvtest::toHex(pPlus2))), curve,
                kPoint, n, one), false},
        {"negative prime", params("01", seq("06072a8648ce3d0101" + integer(kP)), curve, kPoint,
                                  n, one), false},
        {"characteristic-two field",
         params("01", seq("06072a8648ce3d0102" + integer("00" + kP)), curve, kPoint, n, one),
         false},
        {"modified b", params("01", field, seq(octets(kA) + octets(zvtest::toHex(b2))), kPoint,
                              n, one), false},
        {"modified a", params("01", field, seq(octets(kB) + octets(kB)), kPoint, n, one), false},
        {"wrong order", params("01", field, curve, kPoint, "00" + zvtest::toHex(nMinus2), one),
         false},
        {"cofactor 2", params("01", field, curve, kPoint, n, integer("02")), false},
        {"cofactor -1", params("01", field, curve, kPoint, n, integer("ff")), false},
        {"no cofactor", params("01", field, curve, kPoint, n, ""), false},
        {"trailing element", params("01", field, curve, kPoint, n, one + one), false},
        {"version 2", params("02", field, curve, kPoint, n, one), false},
        {"compressed generator", params("01", field, curve, "03" + kGx, n, one), false},
        {"generator negated", params("01", field, curve, "04" + kGx + kGx, n, one), false},
        // brainpoolP256r1's generator with secp256r1's other numbers.
        {"another generator",
         params("01", field, curve,
                "048bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262"
                "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
                n, one),
         false},
    };
    for (const Case& c : cases) {
        const std::string spki = seq(seq(kOidEc + c.params) + bits(kPoint));
        zvtest::RecordingLog log;
        _zvEccKey key;
        EXPECT_EQ(key.loadEccDer(Db(spki), log), c.ok) << c.what << "\n" << log.text();
        if (c.ok) {
            EXPECT_TRUE(key.m_curve.m_name.equals("secp256r1")) << c.what;
        } else {
            EXPECT_TRUE(has(log, "error: Unsupported explicit ECC curve parameters.")) << c.what;
            EXPECT_TRUE(has(log, "error: Failed to parse AlgorithmIdentifier")) << c.what;
        }
        // The same parameters in a SEC 1 key's [0].
        const std::string sec1 =
            seq(integer("01") + octets(kD.substr(2)) + tlv("a0", c.params));
        _zvEccKey priv;
        zavora::LogNull quiet;
        EXPECT_EQ(priv.loadEccDer(Db(sec1), quiet), c.ok) << "SEC 1 " << c.what;
    }
}

TEST(EccKeyAsn, SubjectPublicKeyInfoErrors) {
    struct Case {
        const char* what;
        std::string der;
        const char* error;
    };
    const Case cases[] = {
        {"RSA algorithm", seq(seq("06092a864886f70d010101" + kOidP256) + bits(kPoint)),
         "error: Not an ECC key."},
        {"octets for the key", seq(seq(kOidEc + kOidP256) + octets(kPoint)),
         "error: Expected an ASN.1 bitstring."},
        {"no key", seq(seq(kOidEc + kOidP256)), "error: Invalid ASN.1 for ECC key."},
        {"NULL parameters", seq(seq(kOidEc + "0500") + bits(kPoint)),
         "error: Failed to parse AlgorithmIdentifier"},
        {"bit string first", seq(bits(kPoint)), "error: The ECC curve OID is unknown."},
        {"compressed point", seq(seq(kOidEc + kOidP256) + bits("02" + kGx)),
         "error: Failed to load ECC point."},
        {"unknown curve", seq(seq(kOidEc + "06032a0304") + bits(kPoint)),
         "error: Unsupported ECC curve."},
        {"PKCS #8 of RSA", seq(integer("00") + seq("06092a864886f70d010101" + kOidP256) +
                               octets("3000")),
         "error: Not an ECC key."},
        {"PKCS #8 without octets", seq(integer("00") + seq(kOidEc + kOidP256)),
         "error: Invalid ASN.1 for ECC key."},
        {"PKCS #8 with undecodable octets", seq(integer("00") + seq(kOidEc + kOidP256) +
                                               octets("ff")),
         "error: Failed to decode ECC key ASN.1"},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        _zvEccKey key;
        EXPECT_FALSE(key.loadEccDer(Db(c.der), log)) << c.what;
        EXPECT_TRUE(has(log, c.error)) << c.what << "\n" << log.text();
    }
    // A named P-384 key loads as secp384r1 whatever the point's size (the point is checked
    // by the operations that use it).
    zavora::LogNull quiet;
    _zvEccKey key;
    EXPECT_TRUE(key.loadEccDer(Db(seq(seq(kOidEc + kOidP384) + bits(kPoint))), quiet));
    EXPECT_TRUE(key.m_curve.m_name.equals("secp384r1"));
}
