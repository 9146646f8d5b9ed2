// The secp256r1 engine against the library's generic code: its field against big-integer
// arithmetic modulo p, its multiplications against the generic curve arithmetic (complete
// formulas on the Montgomery field of four limbs), each build of the engine that the
// processor can run (the portable one always).

#include "crypto/ec/P256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/bignum/mp_int.h"
#include "crypto/ec/EcField.h"
#include "support/Hex.h"

namespace {

using zavora::mp_int;
using zavora::ec::EcCurveOps;
using zavora::ec::MontField;
namespace p256 = zavora::p256;
using Bytes = zvtest::Bytes;

// SEC 2, section 2.4.2.
const char* const kPHex = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
const char* const kAHex = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC";
const char* const kNHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

struct Engine {
    const char* name;
    const p256::Kernels* k;
};

std::vector<Engine> engines() {
    std::vector<Engine> out = {{"portable", &p256::portableKernels()}};
    if (p256::adxKernels() != nullptr) {
        out.push_back({"bmi2+adx", p256::adxKernels()});
    }
    return out;
}

// Deterministic pseudo-random bytes (xorshift).
struct Rng {
    uint64_t s = 0x243F6A8885A308D3ull;
    Bytes bytes(size_t n) {
        Bytes b(n);
        for (auto& x : b) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            x = static_cast<uint8_t>(s >> 29);
        }
        return b;
    }
};

mp_int toInt(const Bytes& b) {
    mp_int v;
    EXPECT_TRUE(v.loadUnsignedBytes(b.data(), static_cast<int>(b.size())));
    return v;
}

Bytes toBytes32(const mp_int& v) {
    Bytes out(32, 0);
    const int n = v.unsignedByteCount();
    EXPECT_LE(n, 32);
    EXPECT_EQ(v.storeUnsignedBytes(out.data() + (32 - n), static_cast<uint32_t>(n)), zavora::mp_int::Ok);
    return out;
}

Bytes hex32(const char* h) { return zvtest::fromHex(h); }

// a + d (d small, may be negative) as 32 bytes.
Bytes offset(const char* h, int d) {
    mp_int v = toInt(hex32(h));
    mp_int r;
    if (d >= 0) {
        EXPECT_EQ(v.addDigit(static_cast<uint32_t>(d), r), mp_int::Ok);
    } else {
        EXPECT_EQ(v.subtractDigit(static_cast<uint32_t>(-d), r), mp_int::Ok);
    }
    return toBytes32(r);
}

// Field values that stress the carries and the final subtraction: 0, 1, 2, p - 2, p - 1,
// values at and above p (reduced on the way in), 2^256 - 1 and limb patterns of p.
std::vector<Bytes> edgeValues() {
    std::vector<Bytes> v = {
        offset(kPHex, 0) /* p itself: 0 */,
        hex32("0000000000000000000000000000000000000000000000000000000000000000"),
        hex32("0000000000000000000000000000000000000000000000000000000000000001"),
        hex32("0000000000000000000000000000000000000000000000000000000000000002"),
        offset(kPHex, -1),
        offset(kPHex, -2),
        offset(kPHex, 1),
        hex32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
        hex32("8000000000000000000000000000000000000000000000000000000000000000"),
        hex32("00000000FFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF00000001"),
        hex32("FFFFFFFF00000000000000000000000000000000000000000000000000000000"),
        hex32("0000000000000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"),
        hex32("FFFFFFFF0000000000000000FFFFFFFFFFFFFFFF000000000000000000000000"),
    };
    return v;
}

Bytes roundTrip(const p256::Kernels& k, const p256::Fe& a) {
    Bytes out(32);
    k.toBytes(out.data(), a);
    return out;
}

TEST(P256Field, ArithmeticMatchesBigIntegersModuloP) {
    const mp_int p = toInt(hex32(kPHex));
    std::vector<Bytes> values = edgeValues();
    Rng rng;
    for (int i = 0; i < 60; ++i) {
        values.push_back(rng.bytes(32));
    }
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const p256::Kernels& k = *e.k;
        for (const Bytes& a : values) {
            const mp_int ai = toInt(a);
            p256::Fe fa;
            k.fromBytes(fa, a.data());
            mp_int ar;
            ASSERT_EQ(ai.modulo(p, ar), mp_int::Ok);
            ASSERT_EQ(roundTrip(k, fa), toBytes32(ar));
            // The inverse, 0 for 0.
            p256::Fe fi;
            k.inv(fi, fa);
            if (ar.isZero()) {
                EXPECT_EQ(roundTrip(k, fi), Bytes(32, 0));
            } else {
                mp_int inv;
                ASSERT_EQ(ar.inverseModulo(p, inv), mp_int::Ok);
                EXPECT_EQ(roundTrip(k, fi), toBytes32(inv)) << zvtest::toHex(a);
            }
            for (const Bytes& b : values) {
                const mp_int bi = toInt(b);
                p256::Fe fb;
                k.fromBytes(fb, b.data());
                mp_int want;
                mp_int sum;
                p256::Fe r;
                k.mul(r, fa, fb);
                ASSERT_EQ(ai.multiplyModulo(bi, p, want), mp_int::Ok);
                ASSERT_EQ(roundTrip(k, r), toBytes32(want))
                    << zvtest::toHex(a) << " * " << zvtest::toHex(b);
                k.add(r, fa, fb);
                ASSERT_EQ(ai.addSigned(bi, sum), mp_int::Ok);
                ASSERT_EQ(sum.modulo(p, want), mp_int::Ok);
                ASSERT_EQ(roundTrip(k, r), toBytes32(want))
                    << zvtest::toHex(a) << " + " << zvtest::toHex(b);
                k.sub(r, fa, fb);
                ASSERT_EQ(ai.subtractSigned(bi, sum), mp_int::Ok);
                ASSERT_EQ(sum.modulo(p, want), mp_int::Ok);
                if (want.sign != 0) {
                    mp_int t;
                    ASSERT_EQ(want.addSigned(p, t), mp_int::Ok);
                    t.exchange(want);
                }
                ASSERT_EQ(roundTrip(k, r), toBytes32(want))
                    << zvtest::toHex(a) << " - " << zvtest::toHex(b);
            }
            p256::Fe sq;
            p256::Fe prod;
            k.sqr(sq, fa);
            k.mul(prod, fa, fa);
            EXPECT_EQ(roundTrip(k, sq), roundTrip(k, prod));
        }
    }
}

// The products, squares, sums and differences on Montgomery forms (x 2^256 mod p, the values
// the kernels' carry chains see) built from limb patterns: 0, 1, all ones, the 32-bit halves
// and the limbs of p, and values just below p, against python's integers. Python picks the
// forms and hands over the field values they stand for.
TEST(P256Field, MontgomeryFormsOfLimbPatternsMatchPython) {
    bool ok = false;
    const std::string out = zvtest::runPython(R"(
import random
p = 2**256 - 2**224 + 2**192 + 2**96 - 1
ri = pow(2**256, -1, p)
rnd = random.Random(256)
limbs = [0, 1, 2, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFF00000000, 0xFFFFFFFF00000001,
         0x8000000000000000, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF]
def form():
    while True:
        if rnd.random() < 0.1:
            x = p - rnd.randrange(1, 2**rnd.choice([2, 8, 64, 128]))
        else:
            x = sum((rnd.choice(limbs) if rnd.random() < 0.85 else rnd.getrandbits(64)) << (64 * i)
                    for i in range(4))
        if x < p:
            return x
for _ in range(3000):
    a, b = form() * ri % p, form() * ri % p
    print(' '.join('%064x' % v for v in (a, b, a * b % p, (a + b) % p, (a - b) % p, a * a % p)))
)",
                                              &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 is not available";
    }
    const std::vector<std::string> rows = zvtest::splitLines(out);
    ASSERT_EQ(rows.size(), 3000u);
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const p256::Kernels& k = *e.k;
        for (const std::string& row : rows) {
            ASSERT_EQ(row.size(), 6 * 65 - 1u);
            Bytes v[6];
            for (int i = 0; i < 6; ++i) {
                v[i] = zvtest::fromHex(row.substr(65 * static_cast<size_t>(i), 64));
            }
            p256::Fe a;
            p256::Fe b;
            p256::Fe r;
            k.fromBytes(a, v[0].data());
            k.fromBytes(b, v[1].data());
            k.mul(r, a, b);
            EXPECT_EQ(roundTrip(k, r), v[2]) << "mul " << row;
            k.add(r, a, b);
            EXPECT_EQ(roundTrip(k, r), v[3]) << "add " << row;
            k.sub(r, a, b);
            EXPECT_EQ(roundTrip(k, r), v[4]) << "sub " << row;
            k.sqr(r, a);
            EXPECT_EQ(roundTrip(k, r), v[5]) << "sqr " << row;
        }
    }
}

// The generic curve arithmetic of the library on the same curve: the reference.
struct Generic {
    EcCurveOps<MontField<4>> ops;
    using Point = EcCurveOps<MontField<4>>::Point;
    Bytes p = hex32(kPHex), a = hex32(kAHex), n = hex32(kNHex);
    Point g;
    Generic() {
        ops.f.init(p.data(), 32);
        ops.setCoefficients(a.data(), p256::kB, 32);
        ops.fromAffineBytes(g, p256::kGx, p256::kGy, 32);
    }
    // u1 G + u2 Q as affine bytes (empty for the point at infinity).
    Bytes mulAdd(const Bytes& u1, const Bytes& u2, const Bytes& qx, const Bytes& qy) {
        Point q;
        Point r;
        ops.fromAffineBytes(q, qx.data(), qy.data(), 32);
        ops.eccMulAdd(r, g, u1.data(), q, u2.data(), 32);
        if (ops.isInfinity(r) != 0) {
            return {};
        }
        Bytes out(64);
        ops.eccMapToAffine(out.data(), out.data() + 32, 32, r);
        return out;
    }
};

Bytes join(const uint8_t* x, const uint8_t* y) {
    Bytes out(x, x + 32);
    out.insert(out.end(), y, y + 32);
    return out;
}

// Scalars at the window and order boundaries, then pseudo-random ones below n.
std::vector<Bytes> scalars(Rng& rng, int randomCount) {
    std::vector<Bytes> s = {
        offset("00", 1),   offset("00", 2),    offset("00", 15),   offset("00", 16),
        offset("00", 17),  offset("00", 255),  offset(kNHex, -1),  offset(kNHex, -2),
        offset(kNHex, -15), offset(kNHex, -16), offset(kNHex, -17),
        hex32("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8"),  // (n-1)/2
        hex32("0000000000000000000000000000000100000000000000000000000000000000"),
        hex32("0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
        hex32("F000000000000000000000000000000000000000000000000000000000000000"),
    };
    // The signed 5-bit windows of k P: digits of 16 and -1, and a carry into the next window.
    for (int d : {31, 32, 33}) {
        s.push_back(offset("00", d));
        s.push_back(offset(kNHex, -d));
    }
    for (int i = 0; i < randomCount; ++i) {
        Bytes b = rng.bytes(32);
        b[0] &= 0x7F;  // below n
        s.push_back(b);
    }
    return s;
}

TEST(P256Point, SecretMultiplicationsMatchGenericCode) {
    Generic gen;
    Rng rng;
    const Bytes zero(32, 0);
    const Bytes gx(p256::kGx, p256::kGx + 32), gy(p256::kGy, p256::kGy + 32);
    // Points of the curve other than G: r G for a few r.
    std::vector<Bytes> points = {join(p256::kGx, p256::kGy)};
    for (int i = 0; i < 3; ++i) {
        Bytes r = rng.bytes(32);
        r[0] &= 0x7F;
        points.push_back(gen.mulAdd(r, zero, gx, gy));
    }
    const std::vector<Bytes> ks = scalars(rng, 20);
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const p256::Kernels& k = *e.k;
        for (const Bytes& pt : points) {
            const Bytes px(pt.begin(), pt.begin() + 32), py(pt.begin() + 32, pt.end());
            for (const Bytes& s : ks) {
                uint8_t rx[32], ry[32];
                EXPECT_EQ(k.multiplySecret(s.data(), px.data(), py.data(), rx, ry), 0u);
                EXPECT_EQ(join(rx, ry), gen.mulAdd(zero, s, px, py)) << zvtest::toHex(s);
            }
            // The scalar 0 gives the point at infinity, written as (0, 0).
            uint8_t rx[32], ry[32];
            EXPECT_EQ(k.multiplySecret(zero.data(), px.data(), py.data(), rx, ry), ~0ull);
            EXPECT_EQ(join(rx, ry), Bytes(64, 0));
        }
        // The fixed-base table of this build is the one the process uses, and k G from it.
        std::vector<p256::Affine> table(p256::kBaseWindows * p256::kRowSize);
        ASSERT_TRUE(k.buildBaseTable(table.data()));
        ASSERT_NE(p256::baseTable(), nullptr);
        EXPECT_EQ(std::memcmp(table.data(), p256::baseTable(), table.size() * sizeof table[0]), 0);
        for (const Bytes& s : ks) {
            uint8_t rx[32], ry[32];
            EXPECT_EQ(k.multiplyBase(table.data(), s.data(), rx, ry), 0u);
            EXPECT_EQ(join(rx, ry), gen.mulAdd(s, zero, gx, gy)) << zvtest::toHex(s);
        }
        uint8_t rx[32], ry[32];
        EXPECT_EQ(k.multiplyBase(table.data(), zero.data(), rx, ry), ~0ull);
        EXPECT_EQ(join(rx, ry), Bytes(64, 0));
    }
}

TEST(P256Point, SimultaneousMultiplicationMatchesGenericCode) {
    Generic gen;
    Rng rng;
    const Bytes zero(32, 0);
    const Bytes gx(p256::kGx, p256::kGx + 32), gy(p256::kGy, p256::kGy + 32);
    Bytes r = rng.bytes(32);
    r[0] &= 0x7F;
    const Bytes q = gen.mulAdd(r, zero, gx, gy);
    const Bytes qx(q.begin(), q.begin() + 32), qy(q.begin() + 32, q.end());
    // -G = (Gx, p - Gy).
    mp_int negY;
    ASSERT_EQ(toInt(hex32(kPHex)).subtractSigned(toInt(gy), negY), mp_int::Ok);
    const Bytes ngy = toBytes32(negY);
    const Bytes one = offset("00", 1), nMinus1 = offset(kNHex, -1);
    const Bytes u = scalars(rng, 0)[11];

    struct Case {
        const char* what;
        Bytes u1, u2, qx, qy;
    };
    std::vector<Case> cases = {
        // u1 G and u2 G are the same point: the last addition meets equal points.
        {"u G + u G", u, u, gx, gy},
        {"G + G", one, one, gx, gy},
        // The sum is the point at infinity.
        {"G + (n-1) G", one, nMinus1, gx, gy},
        {"u G + u (-G)", u, u, gx, ngy},
        {"0 G + 0 Q", zero, zero, qx, qy},
        {"0 G + u Q", zero, u, qx, qy},
        {"u G + 0 Q", u, zero, qx, qy},
        {"(n-1) G + (n-1) Q", nMinus1, nMinus1, qx, qy},
    };
    for (int i = 0; i < 24; ++i) {
        Bytes u1 = rng.bytes(32), u2 = rng.bytes(32);
        u1[0] &= 0x7F;
        u2[0] &= 0x7F;
        cases.push_back({"random", u1, u2, i % 2 == 0 ? qx : gx, i % 2 == 0 ? qy : gy});
    }
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            uint8_t rx[32], ry[32];
            const Bytes want = gen.mulAdd(c.u1, c.u2, c.qx, c.qy);
            const bool finite = e.k->mulAddPublic(p256::baseTable(), c.u1.data(), c.u2.data(),
                                                  c.qx.data(), c.qy.data(), rx, ry);
            EXPECT_EQ(finite, !want.empty());
            if (finite && !want.empty()) {
                EXPECT_EQ(join(rx, ry), want);
            }
        }
    }
}

// The inverse modulo the group order of signature checks: a w = 1 (mod n), w < n, at the ends
// of the range and for pseudo-random values; 0 and values not below n are refused.
TEST(P256Order, InverseModuloN) {
    const mp_int n = toInt(hex32(kNHex));
    Rng rng;
    std::vector<Bytes> values = {
        offset("00", 1),
        offset("00", 2),
        offset("00", 3),
        offset(kNHex, -1),
        offset(kNHex, -2),
        hex32("8000000000000000000000000000000000000000000000000000000000000000"),
        hex32("0000000000000000000000000000000100000000000000000000000000000000"),
        hex32("FFFFFFFF00000000FFFFFFFFFFFFFFFF00000000000000000000000000000000"),
    };
    for (int i = 0; i < 40; ++i) {
        Bytes b = rng.bytes(32);
        b[0] &= 0x7F;
        values.push_back(b);
    }
    for (const Bytes& a : values) {
        uint8_t w[32];
        ASSERT_TRUE(p256::inverseModOrder(a.data(), w)) << zvtest::toHex(a);
        const mp_int wi = toInt(Bytes(w, w + 32));
        mp_int product;
        ASSERT_EQ(toInt(a).multiplyModulo(wi, n, product), mp_int::Ok);
        EXPECT_EQ(product.compareDigit(1), 0) << zvtest::toHex(a);
        EXPECT_LT(wi.compareMagnitude(n), 0);
    }
    for (const Bytes& a : {Bytes(32, 0), hex32(kNHex), offset(kNHex, 1), Bytes(32, 0xFF)}) {
        uint8_t w[32] = {};
        EXPECT_FALSE(p256::inverseModOrder(a.data(), w)) << zvtest::toHex(a);
    }
}

TEST(P256Point, CurveMembership) {
    const Bytes gx(p256::kGx, p256::kGx + 32), gy(p256::kGy, p256::kGy + 32);
    Bytes gy1 = gy;
    gy1[31] ^= 1;
    mp_int negY;
    ASSERT_EQ(toInt(hex32(kPHex)).subtractSigned(toInt(gy), negY), mp_int::Ok);
    const Bytes zero(32, 0);
    struct Case {
        Bytes x, y;
        bool on;
    };
    const Case cases[] = {
        {gx, gy, true}, {gx, toBytes32(negY), true}, {gx, gy1, false}, {zero, zero, false},
        {gy, gx, false},
    };
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        for (const Case& c : cases) {
            EXPECT_EQ(e.k->isOnCurve(c.x.data(), c.y.data()), c.on);
        }
    }
}

}  // namespace
