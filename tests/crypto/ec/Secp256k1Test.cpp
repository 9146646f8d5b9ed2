// The fixed-width secp256k1 path (its own field with the special reduction) against the
// generic Montgomery arithmetic on the same curve, and the point-addition edge cases of both
// fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "EcTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/EcField.h"
#include "crypto/ec/zvEccKey.h"
#include "support/RecordingLog.h"

using zavora::_zvEccKey;
using zavora::_zvEccPoint;
using zavora::EcParams;
using zavora::LogNull;
using zavora::mp_int;
using zvtest::Bytes;

namespace {

using K1 = zavora::ec::EcCurveOps<zavora::ec::K1Field>;

const char* const kN = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
// The point (1, y): 1 + 7 = 8 has a square root modulo p.
const char* const kY1 = "4218F20AE6C646B363DB68605822FB14264CA8D2587FDD6FBC750D587E76A7EE";

mp_int fromHexText(const char* hex) {
    mp_int v;
    EXPECT_TRUE(v.loadRadixText(hex, 16));
    return v;
}

// An ECDSA signature (DER) of the hash with the scalar d and nonce k, made here from the
// generic arithmetic (the library itself makes no ECDSA signatures).
Bytes sign(const _zvEccKey& key, const mp_int& d, const mp_int& k, const Bytes& hash) {
    LogNull log;
    const mp_int n = fromHexText(kN);
    _zvEccPoint g;
    EXPECT_TRUE(g.x.loadRadixText(key.m_curve.m_gx.getString(), 16));
    EXPECT_TRUE(g.y.loadRadixText(key.m_curve.m_gy.getString(), 16));
    _zvEccPoint r;
    EXPECT_TRUE(zavora::pointMultiply(k, g, r, key.m_curve, log));
    mp_int rr, e, kinv, t, s;
    EXPECT_EQ(r.x.modulo(n, rr), mp_int::Ok);
    ectest::loadBytes(e, hash);
    EXPECT_EQ(k.inverseModulo(n, kinv), mp_int::Ok);
    EXPECT_EQ(rr.multiplyModulo(d, n, t), mp_int::Ok);
    EXPECT_EQ(t.addSigned(e, t), mp_int::Ok);
    EXPECT_EQ(t.multiplyModulo(kinv, n, s), mp_int::Ok);
    // Raw r || s: eccVerifyHash reads 64 bytes as the two halves.
    Bytes sig = ectest::fixedBytes(rr, 32);
    const Bytes sb = ectest::fixedBytes(s, 32);
    sig.insert(sig.end(), sb.begin(), sb.end());
    return sig;
}

struct Verdict {
    bool ran;
    bool valid;
};

Verdict verifyK1(_zvEccKey& key, const Bytes& sig, const Bytes& hash) {
    LogNull log;
    Verdict v{false, false};
    v.ran = key.eccVerifyHash(sig.data(), static_cast<uint32_t>(sig.size()), hash.data(),
                              static_cast<uint32_t>(hash.size()), v.valid, log);
    return v;
}

Verdict verifyGeneric(_zvEccKey& key, const Bytes& sig, const Bytes& hash) {
    LogNull log;
    Verdict v{false, false};
    v.ran = key.eccVerifyHashGeneric(sig.data(), static_cast<uint32_t>(sig.size()), hash.data(),
                                     static_cast<uint32_t>(hash.size()), v.valid, log);
    return v;
}

}  // namespace

TEST(Secp256k1, FixedWidthPathEqualsGenericArithmeticOnRandomScalars) {
    constexpr int kCount = 1000;
    const mp_int n = fromHexText(kN);
    const Bytes random = zvtest::randomBytes(kCount * 4 * 32, 0x5ec9256b1ull);
    _zvEccKey peer;
    ectest::setPrivateKey(peer, "secp256k1", Bytes(random.begin(), random.begin() + 32));
    LogNull log;
    ASSERT_TRUE(peer.genPubKey(log));
    for (int i = 0; i < kCount; ++i) {
        const uint8_t* chunk = random.data() + static_cast<size_t>(i) * 128;
        Bytes dBytes(chunk, chunk + 32);
        // Edge scalars among the random ones: 1, n - 1, n + 1 (secp256k1 keeps it unreduced),
        // 2^256 - 1.
        if (i == 0) {
            dBytes.assign(32, 0);
            dBytes[31] = 1;
        } else if (i == 1 || i == 2) {
            mp_int v = fromHexText(kN);
            if (i == 1) {
                ASSERT_EQ(v.subtractDigit(1, v), mp_int::Ok);
            } else {
                ASSERT_EQ(v.addDigit(1, v), mp_int::Ok);
            }
            dBytes = ectest::fixedBytes(v, 32);
        } else if (i == 3) {
            dBytes.assign(32, 0xFF);
        }
        SCOPED_TRACE(zvtest::toHex(dBytes));
        _zvEccKey key;
        ectest::setPrivateKey(key, "secp256k1", dBytes);
        mp_int d;
        ectest::loadBytes(d, dBytes);

        // d G.
        ASSERT_TRUE(key.genPubKey(log));
        EXPECT_EQ(key.m_scalar.compareSigned(d), 0) << "the scalar stays unreduced";
        _zvEccPoint g;
        ASSERT_TRUE(g.x.loadRadixText(key.m_curve.m_gx.getString(), 16));
        ASSERT_TRUE(g.y.loadRadixText(key.m_curve.m_gy.getString(), 16));
        _zvEccPoint generic;
        ASSERT_TRUE(zavora::pointMultiply(d, g, generic, key.m_curve, log));
        ASSERT_EQ(key.m_point.x.compareSigned(generic.x), 0);
        ASSERT_EQ(key.m_point.y.compareSigned(generic.y), 0);

        // d Q.
        zavora::DataBuffer secret;
        ASSERT_TRUE(key.sharedSecret(peer, secret, log));
        _zvEccPoint dq;
        ASSERT_TRUE(zavora::pointMultiply(d, peer.m_point, dq, key.m_curve, log));
        ASSERT_EQ(zvtest::toHex(secret.getData(), secret.getSize()),
                  zvtest::toHex(ectest::fixedBytes(dq.x, 32)));

        // Verification of a good signature, a bad one and a hash at or above n.
        Bytes hash(chunk + 32, chunk + 64);
        if (i % 10 == 0) {
            hash.assign(32, 0xFF);
        } else if (i % 10 == 1) {
            hash = ectest::fixedBytes(n, 32);
        }
        mp_int k;
        ectest::loadBytes(k, Bytes(chunk + 64, chunk + 96));
        if (k.modulo(n, k) != mp_int::Ok || k.isZero()) {
            continue;
        }
        mp_int dr;
        ASSERT_EQ(d.modulo(n, dr), mp_int::Ok);
        const Bytes sig = sign(key, dr, k, hash);
        const Verdict a = verifyK1(key, sig, hash);
        const Verdict b = verifyGeneric(key, sig, hash);
        ASSERT_TRUE(a.ran && a.valid);
        ASSERT_TRUE(b.ran && b.valid);
        // A tampered signature on every tenth scalar (both paths refuse it).
        if (i % 10 != 5) {
            continue;
        }
        Bytes bad = sig;
        bad[static_cast<size_t>(i) % 64] ^= 0x10;
        const Verdict c = verifyK1(key, bad, hash);
        const Verdict e = verifyGeneric(key, bad, hash);
        ASSERT_FALSE(c.valid);
        ASSERT_FALSE(e.valid);
    }
}

TEST(Secp256k1, PointAdditionEdgeCases) {
    K1 ops;
    EcParams c;
    _zvEccKey key;
    LogNull log;
    ASSERT_TRUE(key.m_curve.loadCurveByName("secp256k1", log));
    ASSERT_TRUE(zavora::loadEcParams(key.m_curve, c));
    ops.setCoefficients(c.a, c.b, 32);
    K1::Point g, negG, sum, twice, inf;
    ops.fromAffineBytes(g, c.gx, c.gy, 32);
    const K1::Elem zero{};
    ops.f.sub(negG.y, zero, g.y);
    negG.x = g.x;
    negG.z = g.z;
    auto affine = [&](const K1::Point& p) {
        uint8_t x[32], y[32];
        ops.eccMapToAffine(x, y, 32, p);
        return zvtest::toHex(x, 32) + zvtest::toHex(y, 32);
    };
    // P + (-P) is the point at infinity.
    ops.eccProjectiveAdd(sum, g, negG);
    EXPECT_NE(ops.isInfinity(sum), 0u);
    // P + P equals the doubling, also with P in another projective representation.
    ops.eccProjectiveDouble(twice, g);
    ops.eccProjectiveAdd(sum, g, g);
    EXPECT_EQ(affine(sum), affine(twice));
    K1::Point scaled = g;
    K1::Elem lambda;
    ops.f.fromBytes(lambda, zvtest::fromHex(std::string(63, '0') + "7").data(), 32);
    ops.f.mul(scaled.x, g.x, lambda);
    ops.f.mul(scaled.y, g.y, lambda);
    ops.f.mul(scaled.z, g.z, lambda);
    ops.eccProjectiveAdd(sum, g, scaled);
    EXPECT_EQ(affine(sum), affine(twice));
    // Infinity on either side gives the other point.
    ops.setInfinity(inf);
    ops.eccProjectiveAdd(sum, inf, g);
    EXPECT_EQ(affine(sum), affine(g));
    ops.eccProjectiveAdd(sum, g, inf);
    EXPECT_EQ(affine(sum), affine(g));
    // Two points with equal y (x and beta x, beta a cube root of unity) add to a finite point.
    const Bytes beta =
        zvtest::fromHex("7AE96A2B657C07106E64479EAC3434E99CF0497512F58995C1396C28719501EE");
    K1::Elem b;
    ops.f.fromBytes(b, beta.data(), 32);
    K1::Point other = g;
    ops.f.mul(other.x, g.x, b);
    uint8_t ox[32], oy[32];
    ops.eccMapToAffine(ox, oy, 32, other);
    EXPECT_TRUE(zavora::ecIsOnCurve(c, zavora::EcFieldKind::Secp256k1, ox, oy));
    ops.eccProjectiveAdd(sum, g, other);
    EXPECT_EQ(ops.isInfinity(sum), 0u);
    // n G is the point at infinity, which maps to (0, 0) with the flag set.
    uint8_t rx[32], ry[32];
    EXPECT_NE(zavora::ecMultiplySecret(c, zavora::EcFieldKind::Secp256k1, c.n, nullptr, nullptr,
                                       rx, ry),
              0u);
    EXPECT_EQ(Bytes(rx, rx + 32), Bytes(32, 0));
    EXPECT_EQ(Bytes(ry, ry + 32), Bytes(32, 0));
}

TEST(Secp256k1, VerificationEdgeCases) {
    _zvEccKey key;
    ectest::setPrivateKey(key, "secp256k1", zvtest::fromHex(std::string(62, '0') + "2a"));
    LogNull quiet;
    ASSERT_TRUE(key.genPubKey(quiet));
    const Bytes hash(32, 0x42);
    const mp_int n = fromHexText(kN);
    Bytes good = sign(key, key.m_scalar, fromHexText("1234567"), hash);
    ASSERT_TRUE(verifyK1(key, good, hash).valid);

    // r = 0, s = n and a key off the curve: a completed check with an invalid result.
    Bytes rZero = good;
    std::fill(rZero.begin(), rZero.begin() + 32, 0);
    Bytes sN = good;
    const Bytes nb = ectest::fixedBytes(n, 32);
    std::copy(nb.begin(), nb.end(), sN.begin() + 32);
    for (const Bytes& sig : {rZero, sN}) {
        const Verdict v = verifyK1(key, sig, hash);
        EXPECT_TRUE(v.ran);
        EXPECT_FALSE(v.valid);
    }
    _zvEccKey offCurve;
    ASSERT_TRUE(offCurve.copyFrom(key));
    ASSERT_EQ(offCurve.m_point.y.addDigit(1, offCurve.m_point.y), mp_int::Ok);
    const Verdict off = verifyK1(offCurve, good, hash);
    EXPECT_TRUE(off.ran);
    EXPECT_FALSE(off.valid);

    // A longer hash counts by its leftmost 32 bytes (SEC 1 4.1.4), as on every other curve:
    // the signature over those bytes verifies whatever follows them; the generic path agrees.
    Bytes longHash = hash;
    longHash.insert(longHash.end(), 32, 0x99);
    Bytes otherLong = longHash;
    otherLong[31] ^= 1;
    for (const auto& [h, want] : {std::pair<Bytes, bool>{Bytes(longHash.begin(),
                                                               longHash.begin() + 48), true},
                                  {longHash, true},
                                  {otherLong, false}}) {
        const Verdict k1 = verifyK1(key, good, h);
        EXPECT_TRUE(k1.ran) << h.size();
        EXPECT_EQ(k1.valid, want) << h.size();
        const Verdict generic = verifyGeneric(key, good, h);
        EXPECT_EQ(generic.valid, k1.valid) << h.size();
    }
    // A shorter hash is the number it spells, not padded on the right.
    const Bytes shortHash(20, 0x42);
    const Bytes shortSig = sign(key, key.m_scalar, fromHexText("7654321"), shortHash);
    EXPECT_TRUE(verifyK1(key, shortSig, shortHash).valid);
    EXPECT_TRUE(verifyGeneric(key, shortSig, shortHash).valid);
}

TEST(Secp256k1, PublicXAbovePIsReducedOnce) {
    // Q = (1, y); a signature for Q made without its private key: R = a G + b Q,
    // r = x(R) mod n, s = r / b, e = a s (mod n).
    EcParams c;
    _zvEccKey key;
    ectest::setPublicKey(key, "secp256k1", zvtest::fromHex(std::string(63, '0') + "1"),
                         zvtest::fromHex(kY1));
    ASSERT_TRUE(zavora::loadEcParams(key.m_curve, c));
    const mp_int n = fromHexText(kN);
    const Bytes a = zvtest::fromHex("1111111111111111111111111111111111111111111111111111111111111111");
    const Bytes b = zvtest::fromHex("2222222222222222222222222222222222222222222222222222222222222222");
    const Bytes qx = ectest::fixedBytes(key.m_point.x, 32);
    const Bytes qy = ectest::fixedBytes(key.m_point.y, 32);
    uint8_t rx[32], ry[32];
    ASSERT_TRUE(zavora::ecMulAddPublic(c, zavora::EcFieldKind::Montgomery, a.data(), b.data(),
                                       qx.data(), qy.data(), rx, ry));
    mp_int r, s, e, av, bv, binv;
    ectest::loadBytes(r, Bytes(rx, rx + 32));
    ASSERT_EQ(r.modulo(n, r), mp_int::Ok);
    ectest::loadBytes(av, a);
    ectest::loadBytes(bv, b);
    ASSERT_EQ(bv.inverseModulo(n, binv), mp_int::Ok);
    ASSERT_EQ(r.multiplyModulo(binv, n, s), mp_int::Ok);
    ASSERT_EQ(av.multiplyModulo(s, n, e), mp_int::Ok);
    Bytes sig = ectest::fixedBytes(r, 32);
    const Bytes sb = ectest::fixedBytes(s, 32);
    sig.insert(sig.end(), sb.begin(), sb.end());
    const Bytes hash = ectest::fixedBytes(e, 32);
    EXPECT_TRUE(verifyK1(key, sig, hash).valid);
    EXPECT_TRUE(verifyGeneric(key, sig, hash).valid);

    // x = p + 1 reads as 1 on the secp256k1 path.
    mp_int p;
    ASSERT_TRUE(p.loadRadixText(key.m_curve.m_p.getString(), 16));
    ASSERT_EQ(p.addDigit(1, key.m_point.x), mp_int::Ok);
    EXPECT_TRUE(verifyK1(key, sig, hash).valid);
}

namespace {

// The addition edge cases on a Montgomery-field curve: the same point in another projective
// representation doubles, a point and its negative give infinity, infinity on either side
// gives the other point.
template <int N>
void montgomeryEdgeCases(const char* curveName) {
    SCOPED_TRACE(curveName);
    using Ops = zavora::ec::EcCurveOps<zavora::ec::MontField<N>>;
    _zvEccKey key;
    LogNull log;
    ASSERT_TRUE(key.m_curve.loadCurveByName(curveName, log));
    EcParams c;
    ASSERT_TRUE(zavora::loadEcParams(key.m_curve, c));
    Ops ops;
    ops.f.init(c.p, c.byteSize);
    ops.setCoefficients(c.a, c.b, c.byteSize);
    EXPECT_EQ(ops.aMinus3, key.m_curve.m_aGiven == 0 && !key.m_curve.isSecp256k1());
    auto affine = [&](const typename Ops::Point& p) {
        uint8_t x[EcParams::MaxBytes], y[EcParams::MaxBytes];
        ops.eccMapToAffine(x, y, c.byteSize, p);
        return zvtest::toHex(x, static_cast<size_t>(c.byteSize)) +
               zvtest::toHex(y, static_cast<size_t>(c.byteSize));
    };
    typename Ops::Point g, scaled, neg, twice, sum, inf;
    ops.fromAffineBytes(g, c.gx, c.gy, c.byteSize);
    ops.eccProjectiveDouble(twice, g);
    typename Ops::Elem seven;
    uint8_t sevenBytes[EcParams::MaxBytes] = {};
    sevenBytes[c.byteSize - 1] = 7;
    ops.f.fromBytes(seven, sevenBytes, c.byteSize);
    ops.f.mul(scaled.x, g.x, seven);
    ops.f.mul(scaled.y, g.y, seven);
    ops.f.mul(scaled.z, g.z, seven);
    ops.eccProjectiveAdd(sum, g, scaled);
    EXPECT_EQ(affine(sum), affine(twice));
    neg = scaled;
    const typename Ops::Elem zero{};
    ops.f.sub(neg.y, zero, scaled.y);
    ops.eccProjectiveAdd(sum, g, neg);
    EXPECT_NE(ops.isInfinity(sum), 0u);
    ops.setInfinity(inf);
    ops.eccProjectiveAdd(sum, inf, scaled);
    EXPECT_EQ(affine(sum), affine(g));
    ops.eccProjectiveAdd(sum, scaled, inf);
    EXPECT_EQ(affine(sum), affine(g));
    ops.eccProjectiveDouble(sum, inf);
    EXPECT_NE(ops.isInfinity(sum), 0u);
}

}  // namespace

TEST(EcPointArithmetic, AdditionEdgeCasesOnMontgomeryFields) {
    montgomeryEdgeCases<4>("secp256r1");
    montgomeryEdgeCases<4>("brainpoolp256r1");
    montgomeryEdgeCases<3>("brainpoolp160r1");
    montgomeryEdgeCases<9>("secp521r1");
    montgomeryEdgeCases<4>("secp256k1");
}
