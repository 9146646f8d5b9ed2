// The elliptic-curve and DSA key checks of the certificate signature operations, with keys
// and signatures made by openssl: a good signature verifies; compressed points, points off
// the curve, unknown curves, keys of another kind and signatures that are not DER are refused
// with their messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "crypto/hash/HashAlgorithm.h"
#include "pki/x509/CertSignatureCheck.h"
#include "pki/x509/X509TestUtil.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zvtest::Bytes;

namespace {

// A buffer holding the bytes, for the calls below.
struct Db {
    explicit Db(const Bytes& b) {
        EXPECT_TRUE(buf.append(b.data(), static_cast<uint32_t>(b.size())));
    }
    DataBuffer buf;
};

Bytes readBytes(const std::string& path) {
    const std::string s = zvtest::TempDir::read(path);
    return Bytes(s.begin(), s.end());
}

TEST(CertSignatureCheck, EcdsaKeyAndSignatureForms) {
    zvtest::TempDir dir;
    const std::string out = zvtest::runIn(
        dir.path(),
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
        "openssl pkey -in ec.key -pubout -outform DER -out ec.spki && "
        "openssl ec -in ec.key -pubout -conv_form compressed -outform DER -out ec.cspki && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1.key && "
        "openssl pkey -in k1.key -pubout -outform DER -out k1.spki && "
        "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out d.params && "
        "openssl genpkey -paramfile d.params -out dsa.key && "
        "openssl pkey -in dsa.key -pubout -outform DER -out dsa.spki && "
        "head -c 500 /dev/urandom > msg && "
        "openssl dgst -sha256 -sign ec.key -out ec.sig msg && "
        "openssl dgst -sha256 -sign dsa.key -out dsa.sig msg && echo made");
    ASSERT_NE(out.find("made"), std::string::npos) << out;
    const Bytes msg = readBytes(dir.file("msg"));
    DataBuffer digest;
    zavora::hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), 7, digest);
    const Bytes spki = readBytes(dir.file("ec.spki"));
    const Bytes sig = readBytes(dir.file("ec.sig"));

    Bytes offCurve = spki;
    offCurve.back() ^= 0x01;
    // The named-curve OID of P-256 (1.2.840.10045.3.1.7) made 1.2.840.10045.3.1.99.
    Bytes unknownCurve = spki;
    const Bytes p256Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    const auto at =
        std::search(unknownCurve.begin(), unknownCurve.end(), p256Oid.begin(), p256Oid.end());
    ASSERT_NE(at, unknownCurve.end());
    *(at + 9) = 99;
    // r || s of 32 bytes each from the DER.
    Bytes raw;
    {
        size_t pos = 3;
        for (int i = 0; i < 2; ++i) {
            size_t len = sig[pos];
            Bytes v(sig.begin() + static_cast<long>(pos) + 1,
                    sig.begin() + static_cast<long>(pos + 1 + len));
            while (v.size() > 32) {
                v.erase(v.begin());
            }
            raw.insert(raw.end(), 32 - v.size(), 0);
            raw.insert(raw.end(), v.begin(), v.end());
            pos += 2 + len;
        }
    }
    Bytes flipped = sig;
    flipped.back() ^= 0x01;

    const struct {
        const char* label;
        Bytes spki;
        Bytes sig;
        bool ran;
        bool valid;
        const char* message;
    } cases[] = {
        {"good", spki, sig, true, true, nullptr},
        {"flipped signature bit", spki, flipped, true, false, nullptr},
        {"secp256k1 key", readBytes(dir.file("k1.spki")), sig, true, false, nullptr},
        {"compressed point", readBytes(dir.file("ec.cspki")), sig, false, false,
         "Invalid ANSI X9.63 ECC point."},
        {"point off the curve", offCurve, sig, false, false, "Invalid ECC public key point."},
        {"unknown curve", unknownCurve, sig, false, false, "Unsupported ECC curve."},
        {"DSA key", readBytes(dir.file("dsa.spki")), sig, false, false,
         "Invalid ASN.1 for ECC key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zvtest::RecordingLog log;
        bool valid = !c.valid;
        EXPECT_EQ(zavora::certEcdsaVerify(Db(c.spki).buf, Db(c.sig).buf, digest, valid, log), c.ran)
            << log.text();
        EXPECT_EQ(valid, c.valid);
        if (c.message != nullptr) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
    }

    // r || s as raw bytes is no DER signature. r comes from a fresh signature, so its first
    // byte, the one the decoder reads as a tag, is random: every value is tried, and each is
    // refused before any verification with one of the decoder's documented errors.
    const char* const derErrors[] = {"Failed to ASN.1 decode DSA signature",
                                     "Top-level ASN.1 item is not a constructed item.",
                                     "ASN.1 structure is invalid ("};
    for (int first = 0; first < 256; ++first) {
        SCOPED_TRACE("raw r || s, first byte " + std::to_string(first));
        Bytes forged = raw;
        forged[0] = static_cast<uint8_t>(first);
        zvtest::RecordingLog log;
        bool valid = true;
        EXPECT_FALSE(zavora::certEcdsaVerify(Db(spki).buf, Db(forged).buf, digest, valid, log))
            << log.text();
        EXPECT_FALSE(valid);
        EXPECT_TRUE(std::any_of(std::begin(derErrors), std::end(derErrors),
                                [&](const char* e) {
                                    return log.text().find(e) != std::string::npos;
                                }))
            << log.text();
    }

    // DSA: the issuer's key verifies its own signature; an EC key is refused.
    const Bytes dsaSig = readBytes(dir.file("dsa.sig"));
    bool valid = false;
    zvtest::RecordingLog log;
    EXPECT_TRUE(zavora::certDsaVerify(Db(readBytes(dir.file("dsa.spki"))).buf, Db(dsaSig).buf,
                                      digest, valid, log))
        << log.text();
    EXPECT_TRUE(valid);
    zvtest::RecordingLog ecLog;
    EXPECT_FALSE(zavora::certDsaVerify(Db(spki).buf, Db(dsaSig).buf, digest, valid, ecLog));
    EXPECT_FALSE(valid);
    EXPECT_NE(ecLog.text().find("The OID is not for DSA."), std::string::npos) << ecLog.text();
}

}  // namespace
