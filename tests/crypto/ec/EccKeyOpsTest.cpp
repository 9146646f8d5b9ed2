// The EC key operations' contracts: signature encodings (strict DER first, raw r || s only
// where it fits the curve), verification errors, ECDH refusals and output size, key
// generation's draws, and the public point of edge scalars. Signatures come from python's
// cryptography package.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/zvPrng.h"
#include "crypto/random/zvPrngR250.h"
#include "support/RecordingLog.h"

using zavora::_zvEccKey;
using zavora::DataBuffer;
using zavora::LogBase;
using zavora::LogNull;
using zavora::mp_int;
using zvtest::Bytes;
using zvtest::RecordingLog;

namespace {

// A python-made signature: the curve, the public point, the digest, DER and raw forms.
struct PySig {
    // The raw form is r followed by s, both padded to the curve's size, while the DER length
    // varies with the values.
    std::string curve;
    Bytes x, y, hash, der, raw;
};

// Signs with python's cryptography until a DER signature of the wanted length comes out
// (0: any). hashName is a hashlib name; the digest is the whole hash.
PySig pythonSign(const std::string& pyCurve, const std::string& curve, const std::string& hash,
                 size_t derLen) {
    // The loop is needed because a DER signature's length depends on r and s. On P-224 the frame
    // and two 28-byte integers take 2 + 2 + 28 + 2 + 28 = 62 bytes, and each integer with its top
    // bit set adds a zero byte. A length of 64 needs both, so several signatures may be made
    // before one fits.
    const std::string program =
        "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "import hashlib\n"
        "k = ec.generate_private_key(ec." + pyCurve + "())\n"
        "n = k.public_key().public_numbers()\n"
        "size = (k.curve.key_size + 7) // 8\n"
        "msg = b'abc'\n"
        "h = hashlib." + hash + "(msg).digest()\n"
        "while True:\n"
        "    der = k.sign(h, ec.ECDSA(utils.Prehashed(hashes." + (hash == "sha224" ? std::string("SHA224") : hash == "sha384" ? std::string("SHA384") : std::string("SHA256")) + "())))\n"
        "    if " + std::to_string(derLen) + " == 0 or len(der) == " + std::to_string(derLen) + ":\n"
        "        break\n"
        "r, s = utils.decode_dss_signature(der)\n"
        "print(n.x.to_bytes(size, 'big').hex())\n"
        "print(n.y.to_bytes(size, 'big').hex())\n"
        "print(h.hex())\n"
        "print(der.hex())\n"
        "print(r.to_bytes(size, 'big').hex() + s.to_bytes(size, 'big').hex())\n";
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(program, &ok));
    EXPECT_TRUE(ok);
    PySig sig;
    sig.curve = curve;
    // If Python printed too little, the failure is already recorded and the byte fields stay
    // empty, so the lines are not indexed past their end.
    if (lines.size() >= 5) {
        sig.x = zvtest::fromHex(lines[0]);
        sig.y = zvtest::fromHex(lines[1]);
        sig.hash = zvtest::fromHex(lines[2]);
        sig.der = zvtest::fromHex(lines[3]);
        sig.raw = zvtest::fromHex(lines[4]);
    }
    return sig;
}

// The two flags are separate results: ran is the call's return value, and valid is its verdict. A
// wrong signature gives ran true and valid false, while an unreadable one gives false for both.
struct Outcome {
    bool ran;
    bool valid;
    std::string log;
};

Outcome verify(const PySig& s, const Bytes& sig, const Bytes& hash) {
    _zvEccKey key;
    ectest::setPublicKey(key, s.curve.c_str(), s.x, s.y);
    RecordingLog log;
    // The verdict starts as true, so a refusal that forgot to write it would show up as valid in
    // the tests below.
    Outcome o{false, true, ""};
    // An empty signature is passed as a null pointer with length 0, which is the input behind the
    // "null inputs." case.
    o.ran = key.eccVerifyHash(sig.empty() ? nullptr : sig.data(),
                              static_cast<uint32_t>(sig.size()), hash.data(),
                              static_cast<uint32_t>(hash.size()), o.valid, log);
    o.log = log.text();
    return o;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A generator that hands out scripted blocks, then fails; counts the bytes asked for.
class ScriptedPrng : public zavora::_zvPrng {
public:
    // Blocks are used up from the front, one per call, and the requested sizes are logged in
    // asked, also for the call that then fails. With no blocks set, the first draw fails at once.
    std::vector<Bytes> blocks;
    std::vector<uint32_t> asked;
    bool genRandom(uint32_t n, DataBuffer& out, LogBase&) override {
        asked.push_back(n);
        if (blocks.empty()) {
            return false;
        }
        Bytes b = blocks.front();
        blocks.erase(blocks.begin());
        // A block is cut or filled up to the size asked for, so the caller gets exactly n bytes
        // even when a script entry has another length.
        b.resize(n, 0x5A);
        return out.append(b.data(), n);
    }
};

}  // namespace

TEST(EccKeyOps, SignatureEncodingsAreReadStrictDerFirst) {
    const PySig p256 = pythonSign("SECP256R1", "secp256r1", "sha256", 0);
    // A 64-byte DER signature is requested because 64 is also the length of a raw pair of 32-byte
    // values. It must be read as DER; splitting it in the middle would give a wrong r and s.
    const PySig p224 = pythonSign("SECP224R1", "secp224r1", "sha224", 64);
    const PySig p384 = pythonSign("SECP384R1", "secp384r1", "sha384", 0);
    ASSERT_EQ(p224.der.size(), 64u);
    // One zero byte after a complete DER signature is enough for refusal, and the result does not
    // have a raw length for P-256 either.
    Bytes derPlus = p256.der;
    derPlus.push_back(0);
    // The first 64 of 96 raw bytes would be a proper raw length on P-256, but P-384 needs 2 * 48,
    // so the raw form must be measured against the key's own curve.
    Bytes p384RawShort(p384.raw.begin(), p384.raw.begin() + 64);
    struct Case {
        const char* what;
        const PySig* sig;
        Bytes bytes;
        bool verifies;
        const char* error;  // expected error line when it does not run
    };
    const Case cases[] = {
        {"P-256 DER", &p256, p256.der, true, nullptr},
        {"P-256 raw r || s (64 bytes)", &p256, p256.raw, true, nullptr},
        {"P-224 DER of 64 bytes (a raw length)", &p224, p224.der, true, nullptr},
        {"P-224 raw r || s (56 bytes: twice its order's length)", &p224, p224.raw, true,
         nullptr},
        {"P-384 raw r || s (96 bytes)", &p384, p384.raw, true, nullptr},
        {"64 bytes on P-384 (not twice its size)", &p384, p384RawShort, false,
         "Failed to unpack ASN.1 DSA/ECC signature."},
        {"DER with a trailing byte", &p256, derPlus, false,
         "Failed to unpack ASN.1 DSA/ECC signature."},
        {"empty", &p256, Bytes(), false, "null inputs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = verify(*c.sig, c.bytes, c.sig->hash);
        if (c.verifies) {
            EXPECT_TRUE(o.ran && o.valid) << o.log;
        } else {
            EXPECT_FALSE(o.ran);
            EXPECT_FALSE(o.valid);
            EXPECT_TRUE(contains(o.log, std::string("error: ") + c.error)) << o.log;
        }
    }
}

TEST(EccKeyOps, VerificationRangeErrorsAndHashLengths) {
    const PySig p256 = pythonSign("SECP256R1", "secp256r1", "sha256", 0);
    // A SHA-384 digest on P-256 is cut to its leftmost 256 bits (python does the same).
    const PySig p256s384 = pythonSign("SECP256R1", "secp256r1", "sha384", 0);
    EXPECT_TRUE(verify(p256s384, p256s384.der, p256s384.hash).valid);
    Bytes otherHash = p256.hash;
    // One flipped bit in the digest leaves the signature well formed, so the check runs to its end
    // and reports a mismatch. This is the contrast to the range errors below, where it does not
    // run.
    otherHash[31] ^= 1;
    const Outcome mismatch = verify(p256, p256.der, otherHash);
    EXPECT_TRUE(mismatch.ran);
    EXPECT_FALSE(mismatch.valid);

    // This is the order of P-256. Valid r and s lie from 1 to n - 1, so 0 and n are the nearest
    // values outside the range on either side.
    const Bytes n = zvtest::fromHex(
        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    const Bytes zero(32, 0);
    auto raw = [](const Bytes& r, const Bytes& s) {
        Bytes out = r;
        out.insert(out.end(), s.begin(), s.end());
        return out;
    };
    const Bytes r(p256.raw.begin(), p256.raw.begin() + 32);
    const Bytes s(p256.raw.begin() + 32, p256.raw.end());
    // One half is replaced at a time while the other keeps its genuine value, so each of the four
    // checks has to work by itself.
    for (const Bytes& sig : {raw(zero, s), raw(r, zero), raw(n, s), raw(r, n)}) {
        const Outcome o = verify(p256, sig, p256.hash);
        EXPECT_FALSE(o.ran);
        EXPECT_FALSE(o.valid);
        EXPECT_TRUE(contains(o.log, "data: EccVerifyError = 1")) << o.log;
    }
}

TEST(EccKeyOps, SharedSecretRefusalsAndFixedLength) {
    LogNull quiet;
    _zvEccKey mine;
    ectest::setPrivateKey(mine, "secp384r1", zvtest::fromHex("07"));
    ASSERT_TRUE(mine.genPubKey(quiet));
    _zvEccKey publicOnly;
    ASSERT_TRUE(publicOnly.copyFrom(mine));
    // The copy still holds the scalar 7; just its type says public. The refusal must therefore
    // rest on the type and not on a missing scalar.
    publicOnly.m_keyType = 0;
    _zvEccKey otherCurve;
    ectest::setPrivateKey(otherCurve, "secp256r1", zvtest::fromHex("07"));
    ASSERT_TRUE(otherCurve.genPubKey(quiet));

    DataBuffer out;
    RecordingLog log;
    EXPECT_FALSE(publicOnly.sharedSecret(mine, out, log));
    EXPECT_TRUE(contains(log.text(), "error: Must be a private key."));
    // The log is cleared so that the message of the previous refusal cannot satisfy the next
    // check.
    log.reset();
    EXPECT_FALSE(mine.sharedSecret(otherCurve, out, log));
    EXPECT_TRUE(contains(log.text(),
                         "error: ECC curves are different\ndata: privKeyCurve = secp384r1\n"
                         "data: pubKeyCurve = secp256r1"))
        << log.text();
    EXPECT_EQ(out.getSize(), 0u);

    // The secret keeps the curve's size when the X coordinate starts with zero bytes: look for
    // a scalar whose product with the peer has a leading zero byte.
    bool sawLeadingZero = false;
    // About one secret in 256 starts with a zero byte, so a few thousand scalars are ample. They
    // are fixed and not random, so the search ends at the same scalar on each run.
    for (uint32_t d = 2; d < 4000 && !sawLeadingZero; ++d) {
        _zvEccKey k;
        // The empty scalar sets up just the curve, and the value is filled in on the next line.
        // The key's own public point is not computed, as ECDH uses its scalar and the peer's
        // point.
        ectest::setPrivateKey(k, "secp384r1", {});
        k.m_scalar.setUint32(d);
        ASSERT_TRUE(k.sharedSecret(mine, out, quiet));
        ASSERT_EQ(out.getSize(), 48u);
        sawLeadingZero = out.getData()[0] == 0;
    }
    EXPECT_TRUE(sawLeadingZero);
}

TEST(EccKeyOps, GeneratedKeysAgreeOnEveryKindOfCurve) {
    zavora::_zvPrngR250 rng;
    LogNull log;
    for (const char* curve : {"secp256r1", "secp521r1", "secp256k1", "brainpoolP320r1",
                              "brainpoolp160r1", "secp192r1"}) {
        SCOPED_TRACE(curve);
        _zvEccKey a, b;
        // Two independent keys per curve let the secret be computed from both sides. Agreement
        // covers the generated points as well as the scalars, because each side uses the other's
        // point.
        ASSERT_TRUE(a.generateNewKey_ecc(curve, rng, log));
        ASSERT_TRUE(b.generateNewKey_ecc(curve, rng, log));
        EXPECT_TRUE(a.isPrivate());
        DataBuffer ab, ba;
        ASSERT_TRUE(a.sharedSecret(b, ab, log));
        ASSERT_TRUE(b.sharedSecret(a, ba, log));
        EXPECT_TRUE(ab.equals(ba));
        // The secret has the size of the field, such as 66 bytes for secp521r1 and 20 for
        // brainpoolp160r1.
        EXPECT_EQ(ab.getSize(), a.m_curve.m_byteSize);
    }
}

TEST(EccKeyOps, KeyGenerationDrawsTheCurveSizeMasksAndRedraws) {
    LogNull log;
    // secp521r1: 66 bytes per draw, the top byte masked to n's single bit.
    ScriptedPrng rng521;
    // The order has 521 = 65 * 8 + 1 bits, so one bit of the first byte survives the mask. The
    // first block becomes 01 followed by FF bytes, and the second 01 followed by 5B bytes, as 0x5B
    // has its lowest bit set.
    rng521.blocks = {Bytes(66, 0xFF), Bytes(66, 0x5B)};
    _zvEccKey k521;
    // 2^521 - 1 is above n: drawn again, and the second draw is taken.
    ASSERT_TRUE(k521.generateNewKey_ecc("secp521r1", rng521, log));
    // Both draws ask for the full 66 bytes, so a rejected value is replaced completely and not
    // patched.
    EXPECT_EQ(rng521.asked, (std::vector<uint32_t>{66, 66}));
    EXPECT_EQ(ectest::fixedBytes(k521.m_scalar, 66), [] {
        Bytes want(66, 0x5B);
        want[0] = 0x01;
        return want;
    }());
    mp_int n;
    ASSERT_TRUE(n.loadRadixText(k521.m_curve.m_n.getString(), 16));
    EXPECT_LT(k521.m_scalar.compareMagnitude(n), 0);

    // A zero draw is refused; all-FF on P-256 is above n; then a good one.
    ScriptedPrng rng;
    // The last block is 31 zero bytes and 05, so the accepted scalar is known and its small size
    // shows that leading zeros are no reason to redraw.
    rng.blocks = {Bytes(32, 0), Bytes(32, 0xFF), zvtest::fromHex(std::string(62, '0') + "05")};
    _zvEccKey key;
    ASSERT_TRUE(key.generateNewKey_ecc("P-256", rng, log));
    EXPECT_EQ(rng.asked.size(), 3u);
    EXPECT_EQ(key.m_scalar.compareDigit(5), 0);
    // The same scalar is set by hand and its point computed separately, which checks the point
    // that key generation stored. It also shows that the name P-256 selects secp256r1.
    _zvEccKey five;
    ectest::setPrivateKey(five, "secp256r1", zvtest::fromHex("05"));
    ASSERT_TRUE(five.genPubKey(log));
    EXPECT_EQ(key.m_point.x.compareSigned(five.m_point.x), 0);

    RecordingLog rec;
    ScriptedPrng failing;
    EXPECT_FALSE(key.generateNewKey_ecc("secp256r1", failing, rec));
    EXPECT_TRUE(contains(rec.text(), "error: Failed to generate random private key."));
    rec.reset();
    // The same failing generator is used, but the message must be about the curve: the name is
    // looked up before anything is drawn.
    EXPECT_FALSE(key.generateNewKey_ecc("prime384v1", failing, rec));
    EXPECT_TRUE(contains(rec.text(), "error: Failed to load curve by name."));
}

TEST(EccKeyOps, PublicPointOfEdgeScalars) {
    LogNull quiet;
    _zvEccKey one;
    // Multiplying by 1 must give the generator itself, so the curve's own Gx serves as the
    // expected value.
    ectest::setPrivateKey(one, "brainpoolp256r1", zvtest::fromHex("01"));
    ASSERT_TRUE(one.genPubKey(quiet));
    mp_int gx;
    ASSERT_TRUE(gx.loadRadixText(one.m_curve.m_gx.getString(), 16));
    EXPECT_EQ(one.m_point.x.compareSigned(gx), 0);

    // n + 5 is reduced to 5 on the generic path.
    _zvEccKey big;
    ectest::setPrivateKey(big, "brainpoolp256r1", {});
    // The scalar is loaded with the order n and then raised by 5, which puts it above the valid
    // range. Since n times the generator is the point at infinity, n + 5 and 5 give the same
    // public point.
    ASSERT_TRUE(big.m_scalar.loadRadixText(big.m_curve.m_n.getString(), 16));
    ASSERT_EQ(big.m_scalar.addDigit(5, big.m_scalar), mp_int::Ok);
    ASSERT_TRUE(big.genPubKey(quiet));
    // genPubKey writes the reduced scalar back into the key, so a caller may find a different
    // m_scalar after the call.
    EXPECT_EQ(big.m_scalar.compareDigit(5), 0);

    // Zero and n are refused.
    for (const char* curve : {"secp256r1", "secp256k1"}) {
        _zvEccKey zero;
        ectest::setPrivateKey(zero, curve, {});
        RecordingLog log;
        EXPECT_FALSE(zero.genPubKey(log));
        EXPECT_TRUE(contains(log.text(), "error: point multiply failed.")) << curve;
        // The order is the second way to reach the point at infinity, which has no coordinates to
        // store. Both curves must refuse it just as they refuse zero.
        ASSERT_TRUE(zero.m_scalar.loadRadixText(zero.m_curve.m_n.getString(), 16));
        log.reset();
        EXPECT_FALSE(zero.genPubKey(log));
        EXPECT_TRUE(contains(log.text(), "error: point multiply failed.")) << curve;
    }
}
