// Every curve of the table against openssl: the public point of openssl's private key,
// openssl's ECDSA signatures (DER, and as raw r || s; hashes shorter and longer than the
// order), and openssl's ECDH secrets; and the refusal of invalid peer points.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/zvEccKey.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::_zvEccKey;
using zavora::mp_int;
using zvtest::Bytes;

namespace {

// One row of the table drives both tests below. The openssl name goes into the ecparam commands
// that make fresh keys in a temporary directory, the other name selects the same curve in
// _zvEccKey, and size is the byte length used to cut, pad and compare coordinates, signature
// halves and the ECDH secret.
struct Curve {
    const char* name;
    const char* openssl;
    // The field's bits rounded up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
    size_t size;
};

constexpr Curve kCurves[] = {
    {"secp256r1", "prime256v1", 32},        {"secp384r1", "secp384r1", 48},
    {"secp521r1", "secp521r1", 66},         {"secp256k1", "secp256k1", 32},
    {"secp192r1", "prime192v1", 24},        {"secp224r1", "secp224r1", 28},
    {"brainpoolp256r1", "brainpoolP256r1", 32}, {"brainpoolp160r1", "brainpoolP160r1", 20},
    {"brainpoolp192r1", "brainpoolP192r1", 24}, {"brainpoolp224r1", "brainpoolP224r1", 28},
    {"brainpoolp320r1", "brainpoolP320r1", 40}, {"brainpoolp384r1", "brainpoolP384r1", 48},
    {"brainpoolp512r1", "brainpoolP512r1", 64},
};

// The curve's name in test names and messages.
void PrintTo(const Curve& c, std::ostream* os) { *os << c.name; }

// Bounds both the shell loop that writes s1.der onwards and the C++ loop that reads them back, so
// the two always agree.
constexpr int kSignatures = 50;

struct OpensslKey {
    Bytes priv;
    Bytes x;
    Bytes y;
};

// Parses openssl's text dump of a key. The public point is expected uncompressed, one prefix byte
// and then x and y: for size 32 that is 65 bytes, x at 1 to 32 and y at 33 to 64. With any other
// length x and y stay empty.
OpensslKey readKey(const std::string& pem, size_t size) {
    bool ok = false;
    const std::string text = zvtest::runCommand("openssl ec -in " + pem + " -text -noout 2>/dev/null", &ok);
    EXPECT_TRUE(ok);
    OpensslKey k;
    k.priv = ectest::opensslHexField(text, "priv");
    const Bytes pub = ectest::opensslHexField(text, "pub");
    EXPECT_EQ(pub.size(), 1 + 2 * size);
    // EXPECT_EQ does not leave the function, so the length is tested again before iterators are
    // formed from it.
    if (pub.size() == 1 + 2 * size) {
        k.x.assign(pub.begin() + 1, pub.begin() + 1 + static_cast<long>(size));
        k.y.assign(pub.begin() + 1 + static_cast<long>(size), pub.end());
    }
    return k;
}

// The peer key with one coordinate changed; expects sharedSecret to refuse it.
void expectPeerRefused(_zvEccKey& mine, const _zvEccKey& peer, const char* what) {
    zvtest::RecordingLog log;
    zavora::DataBuffer out;
    EXPECT_FALSE(mine.sharedSecret(peer, out, log)) << what;
    // Matching the message ties the refusal to the point check; a false return for some other
    // reason would not pass.
    EXPECT_NE(log.text().find("error: Invalid ECC public key point."), std::string::npos)
        << what << "\n" << log.text();
    EXPECT_EQ(out.getSize(), 0u);
}

}  // namespace

class EccOpenssl : public ::testing::TestWithParam<Curve> {};

// Key a plays our side: its scalar in priv yields the public point and later the ECDH secret, and
// its public point in pub verifies the signatures. Key b is the peer, and the invalid points are
// all altered copies of it.
TEST_P(EccOpenssl, MatchesOpenssl) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl missing";
    }
    {
        const Curve& c = GetParam();
        zvtest::TempDir dir;
        const std::string d = dir.path();
        const std::string name = c.openssl;
        bool ok = false;
        // The && chain stops at the first failing command. The loop needs its own exit, since a
        // shell loop returns the status of its last pass and would hide an earlier failure. printf
        // adds no newline, so each file holds exactly the text that is hashed again below.
        zvtest::runCommand(
            "cd " + d + " && openssl ecparam -name " + name + " -genkey -noout -out a.pem && " +
                "openssl ecparam -name " + name + " -genkey -noout -out b.pem && " +
                "openssl ec -in b.pem -pubout -out b_pub.pem 2>/dev/null && " +
                "openssl pkeyutl -derive -inkey a.pem -peerkey b_pub.pem -out shared.bin && " +
                "for i in $(seq 1 " + std::to_string(kSignatures) + "); do " +
                "printf 'message %d' $i > m$i.txt && " +
                "openssl dgst -sha256 -sign a.pem -out s$i.der m$i.txt || exit 1; done",
            &ok);
        ASSERT_TRUE(ok);
        const OpensslKey a = readKey(d + "/a.pem", c.size);
        const OpensslKey b = readKey(d + "/b.pem", c.size);

        // The public point of the private scalar.
        _zvEccKey priv;
        ectest::setPrivateKey(priv, c.name, a.priv);
        zavora::LogNull log;
        ASSERT_TRUE(priv.genPubKey(log));
        EXPECT_EQ(ectest::fixedBytes(priv.m_point.x, c.size), a.x);
        EXPECT_EQ(ectest::fixedBytes(priv.m_point.y, c.size), a.y);
        // With z equal to 1, x and y are the affine coordinates, the form openssl prints;
        // otherwise the two comparisons above would mean nothing.
        EXPECT_EQ(priv.m_point.z.compareDigit(1), 0);

        // openssl's signatures verify; one flipped bit makes each fail.
        _zvEccKey pub;
        ectest::setPublicKey(pub, c.name, a.x, a.y);
        for (int i = 1; i <= kSignatures; ++i) {
            const std::string msgText = "message " + std::to_string(i);
            // openssl hashes the message file itself, while eccVerifyHash takes a finished digest.
            const Bytes hash = ectest::digest("SHA-256", zvtest::bytesOf(msgText));
            const std::string sigText = zvtest::TempDir::read(d + "/s" + std::to_string(i) + ".der");
            Bytes sig(sigText.begin(), sigText.end());
            bool valid = false;
            EXPECT_TRUE(pub.eccVerifyHash(sig.data(), static_cast<uint32_t>(sig.size()),
                                          hash.data(), static_cast<uint32_t>(hash.size()), valid,
                                          log));
            EXPECT_TRUE(valid) << "signature " << i;
            // Byte and bit both move with i, so the flips reach the DER framing as well as r and
            // s. In a 70-byte signature, i = 10 gives byte 70 % 70 = 0 and mask 1 << 2, turning
            // the SEQUENCE tag 0x30 into 0x34.
            sig[(static_cast<size_t>(i) * 7) % sig.size()] ^= static_cast<uint8_t>(1 << (i % 8));
            // Preset to true so that a call which succeeds without writing its result is caught.
            valid = true;
            const bool ran = pub.eccVerifyHash(sig.data(), static_cast<uint32_t>(sig.size()),
                                               hash.data(), static_cast<uint32_t>(hash.size()),
                                               valid, log);
            // A flip may break the parsing or only the arithmetic, so either a false return or a
            // false result counts as rejection.
            EXPECT_FALSE(ran && valid) << "flipped signature " << i;
        }

        // ECDH with b's public point equals openssl's derived secret.
        _zvEccKey peer;
        ectest::setPublicKey(peer, c.name, b.x, b.y);
        zavora::DataBuffer secret;
        ASSERT_TRUE(priv.sharedSecret(peer, secret, log));
        const std::string want = zvtest::TempDir::read(d + "/shared.bin");
        // The secret has the full field length, so an X coordinate with leading zero bytes must
        // keep them.
        EXPECT_EQ(secret.getSize(), c.size);
        EXPECT_EQ(zvtest::toHex(secret.getData(), secret.getSize()),
                  zvtest::toHex(want.data(), want.size()));
        EXPECT_TRUE(secret.m_secure);

        // Invalid peer points: off the curve, x = p, and the point at infinity.
        _zvEccKey bad;
        // Each case starts from a new copy of the valid peer, so that only its own change can
        // cause the refusal.
        ASSERT_TRUE(bad.copyFrom(peer));
        ASSERT_EQ(bad.m_point.y.addDigit(1, bad.m_point.y), mp_int::Ok);
        expectPeerRefused(priv, bad, "y + 1");
        ASSERT_TRUE(bad.copyFrom(peer));
        // p is congruent to 0 but lies outside the range 0 to p - 1 of a coordinate.
        ASSERT_TRUE(bad.m_point.x.loadRadixText(bad.m_curve.m_p.getString(), 16));
        expectPeerRefused(priv, bad, "x = p");
        ASSERT_TRUE(bad.copyFrom(peer));
        // x + p: the same point modulo p, but not a canonical coordinate.
        mp_int p;
        ASSERT_TRUE(p.loadRadixText(bad.m_curve.m_p.getString(), 16));
        // The sum still satisfies the curve equation modulo p, so only a range check can refuse
        // it. With p = 23, x = 3 becomes 26, which reduces to 3 again.
        ASSERT_EQ(bad.m_point.x.addSigned(p, bad.m_point.x), mp_int::Ok);
        expectPeerRefused(priv, bad, "x + p");
        ASSERT_TRUE(bad.copyFrom(peer));
        bad.m_point.z.setZero();
        expectPeerRefused(priv, bad, "z = 0");
        ASSERT_TRUE(bad.copyFrom(peer));
        // z stays as copied, so this is an ordinary affine point. It is off the curve because the
        // constant term b is nonzero on every curve in the table.
        bad.m_point.x.setZero();
        bad.m_point.y.setZero();
        expectPeerRefused(priv, bad, "(0, 0)");
    }
}

// openssl's signatures over SHA-1, SHA-256 and SHA-512 digests (shorter than the order, or
// longer and cut to its leftmost bits, SEC 1 4.1.4), in DER and as raw r || s of twice the
// order's length (every curve of the table has an order as long as its field): each verifies;
// raw forms one byte pair short or long, and a changed digest, do not.
TEST_P(EccOpenssl, RawSignaturesAndHashesOfAnyLength) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl missing";
    }
    const Curve& c = GetParam();
    zvtest::TempDir dir;
    // Unlike in the test above, d is a shell prefix and not a path; file paths come from dir.file.
    const std::string d = "cd " + dir.path() + " && ";
    bool ok = false;
    zvtest::runCommand(d + "openssl ecparam -name " + std::string(c.openssl) +
                           " -genkey -noout -out a.pem && printf 'raw message' > m.txt" +
                           " && for h in sha1 sha256 sha512; do" +
                           " openssl dgst -$h -sign a.pem -out $h.der m.txt || exit 1; done",
                       &ok);
    ASSERT_TRUE(ok);
    const OpensslKey a = readKey(dir.file("a.pem"), c.size);
    _zvEccKey pub;
    ectest::setPublicKey(pub, c.name, a.x, a.y);
    // Each pair holds openssl's dgst option, also the file's stem, and the digest name for
    // ectest::digest. For the 24-byte order of secp192r1, SHA-1's 20 bytes are shorter and
    // SHA-256's 32 longer.
    for (const auto& [alg, sha] : {std::pair<std::string, std::string>{"sha1", "SHA-1"},
                                   {"sha256", "SHA-256"},
                                   {"sha512", "SHA-512"}}) {
        SCOPED_TRACE(alg);
        const std::string derText = zvtest::TempDir::read(dir.file(alg + ".der"));
        const Bytes der(derText.begin(), derText.end());
        // r and s as openssl's ASN.1 printer shows them.
        const std::vector<std::string> lines = zvtest::splitLines(zvtest::runCommand(
            d + "openssl asn1parse -inform DER -in " + alg + ".der", &ok));
        ASSERT_TRUE(ok);
        Bytes raw;
        for (const std::string& line : lines) {
            if (line.find("INTEGER") != std::string::npos) {
                std::string hex = line.substr(line.rfind(':') + 1);
                // An odd number of digits gets one leading zero so that fromHex sees whole bytes.
                hex = std::string(hex.size() % 2, '0') + hex;
                Bytes v = zvtest::fromHex(hex);
                // Must come before the padding, where the unsigned subtraction would wrap for a
                // longer value.
                ASSERT_LE(v.size(), c.size);
                // Left padding keeps the value and fixes the width: a 31-byte r on a 32-byte curve
                // gets one zero in front. Without it the border between r and s would shift.
                v.insert(v.begin(), c.size - v.size(), 0);
                raw.insert(raw.end(), v.begin(), v.end());
            }
        }
        ASSERT_EQ(raw.size(), 2 * c.size);
        const Bytes hash = ectest::digest(sha, zvtest::bytesOf("raw message"));
        Bytes otherHash = hash;
        // The top bit survives when a long digest is cut to its leftmost bits. A change in the
        // last byte of a SHA-512 digest would be cut away on a 32-byte order, and the signature
        // would still verify.
        otherHash[0] ^= 0x80;
        // Loses the first byte of r and the last of s, so the length stays even: 62 instead of 64.
        const Bytes shortRaw(raw.begin() + 1, raw.end() - 1);
        Bytes longRaw = raw;
        // The middle zero goes in first, because inserting at the front would move the start of s.
        // The result is 0, r, 0, s: both numbers are unchanged and only the length is wrong.
        longRaw.insert(longRaw.begin() + static_cast<long>(c.size), 0);
        longRaw.insert(longRaw.begin(), 0);
        // The references point at vectors local to this pass of the loop, which outlive the array.
        struct Check {
            const char* what;
            const Bytes& sig;
            const Bytes& hash;
            bool valid;
        };
        const Check checks[] = {
            {"DER", der, hash, true},
            {"raw", raw, hash, true},
            {"raw, other digest", raw, otherHash, false},
            {"raw, one byte short per half", shortRaw, hash, false},
            {"raw, one byte long per half", longRaw, hash, false},
        };
        for (const Check& k : checks) {
            zvtest::RecordingLog log;
            bool valid = false;
            const bool ran = pub.eccVerifyHash(k.sig.data(), static_cast<uint32_t>(k.sig.size()),
                                               k.hash.data(), static_cast<uint32_t>(k.hash.size()),
                                               valid, log);
            EXPECT_EQ(ran && valid, k.valid) << k.what << "\n" << log.text();
            // A call that fails must not leave the result set to true.
            if (!ran) {
                EXPECT_FALSE(valid) << k.what;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EccOpenssl, ::testing::ValuesIn(kCurves),
                         [](const ::testing::TestParamInfo<Curve>& param) {
                             // gtest accepts only letters, digits and underscores here and needs
                             // unique names, which binds the name column of the table.
                             return std::string(param.param.name);
                         });
