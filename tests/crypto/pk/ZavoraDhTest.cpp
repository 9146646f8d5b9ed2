// Diffie-Hellman: the fixed groups against the formulas of RFC 2409 and RFC 3526 (evaluated by
// python from pi) and openssl's modp_2048, the private exponents and public values against
// python's pow, the range check of the peer's value, and the agreement of two objects.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "crypto/bignum/MpIntTestUtil.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/pk/ZavoraDh.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::ZavoraBignum;
using zavora::ZavoraDh;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::pythonEval;
using zvtest::RecordingLog;
using zvtest::toHex;

namespace {

// Lower-case hex without leading zeros, "0" for zero (python's format through X()).
std::string hexOf(const ZavoraBignum& b) {
    DataBuffer out;
    EXPECT_TRUE(b.toBigEndian(out));
    std::string h = toHex(out.getData(), out.getSize());
    const size_t nz = h.find_first_not_of('0');
    return nz == std::string::npos ? "0" : h.substr(nz);
}

ZavoraBignum* loadHex(ZavoraBignum& b, const std::string& hex) {
    const Bytes bytes = fromHex((hex.size() % 2 ? "0" : "") + hex);
    EXPECT_TRUE(b.fromBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size()))) << hex;
    return &b;
}

// The MODP primes from their defining formulas, 2^n - 2^(n-64) - 1 + 2^64 ([2^(n-130) pi] + c)
// (RFC 2409 section 6.2, RFC 3526 section 3), with pi computed by Machin's formula.
const char* kPiPrelude =
    "def pi_bits(bits):\n"
    "    one = 1 << (bits + 64)\n"
    "    def atan_inv(n):\n"
    "        total, term, k, sign = 0, one // n, 1, 1\n"
    "        while term:\n"
    "            total += sign * (term // k)\n"
    "            term //= n * n; k += 2; sign = -sign\n"
    "        return total\n"
    "    return (16 * atan_inv(5) - 4 * atan_inv(239)) >> 64\n"
    "def modp(n, c):\n"
    "    return 2**n - 2**(n - 64) - 1 + 2**64 * (pi_bits(n - 130) + c)\n";

TEST(ZavoraDh, FixedGroupsEqualTheRfcFormulas) {
    std::vector<std::vector<std::string>> none = {{}};
    const std::string group2 = pythonEval(none, "X(modp(1024, 129093))", kPiPrelude).at(0);
    const std::string group14 = pythonEval(none, "X(modp(2048, 124476))", kPiPrelude).at(0);
    ASSERT_EQ(group2.size(), 256u);
    ASSERT_EQ(group14.size(), 512u);

    ZavoraDh dh;
    ASSERT_TRUE(dh.useOakleyGroup(14));
    EXPECT_EQ(hexOf(dh.p), group14);
    EXPECT_EQ(hexOf(dh.g), "2");
    EXPECT_EQ(dh.p.bitLength(), 2048u);
    EXPECT_EQ(dh.q.bitLength(), 2047u);
    const auto derived = pythonEval({{group14}}, "X((a[0] - 1) // 2) + ' ' + X(2**2047 - 1)");
    EXPECT_EQ(hexOf(dh.q) + " " + hexOf(dh.mask), derived.at(0));

    // Every number but 14 selects group 2.
    for (int n : {2, 1, 5, 0, -1, 15}) {
        ZavoraDh other;
        ASSERT_TRUE(other.useOakleyGroup(n));
        EXPECT_EQ(hexOf(other.p), group2) << n;
        EXPECT_EQ(other.q.bitLength(), 1023u) << n;
        EXPECT_EQ(hexOf(other.g), "2");
    }
}

class ZavoraDhOpenssl : public zvtest::TempDirTest {};

TEST_F(ZavoraDhOpenssl, Group14EqualsOpensslModp2048) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    bool ok = false;
    const std::string out = zvtest::runCommand(
        "cd '" + tmp.path() +
            "' && openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out par.pem"
            " && openssl genpkey -paramfile par.pem -out key.pem"
            " && openssl pkey -in key.pem -pubout -outform DER | openssl asn1parse -inform DER",
        &ok);
    ASSERT_TRUE(ok) << out;
    // The first two INTEGERs of the SubjectPublicKeyInfo's parameters are p and g.
    std::vector<std::string> ints;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("INTEGER");
        const auto colon = line.find(':', at == std::string::npos ? line.size() : at);
        if (at != std::string::npos && colon != std::string::npos) {
            ints.push_back(line.substr(colon + 1));
        }
    }
    ASSERT_GE(ints.size(), 2u) << out;
    ZavoraDh dh;
    ASSERT_TRUE(dh.useOakleyGroup(14));
    DataBuffer p, g, e;
    ASSERT_TRUE(dh.getPGE(p, g, e));
    EXPECT_EQ(toHex(p.getData(), p.getSize()), toHex(fromHex(ints[0])));
    EXPECT_EQ(toHex(g.getData(), g.getSize()), toHex(fromHex(ints[1])));
}

// With group 14, a bit count of 256 gives an x of exactly 257 bits; 2048 (more than q's 2047
// bits) gives 1 < x < q. e = g^x mod p in both cases.
TEST(ZavoraDh, CreateEChoosesXByBitCount) {
    RecordingLog log;
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    for (int round = 0; round < 4; ++round) {
        ZavoraDh dh;
        ASSERT_TRUE(dh.useOakleyGroup(14));
        ASSERT_TRUE(dh.create_E(256, log));
        EXPECT_EQ(dh.x.bitLength(), 257u);
        cases.push_back({hexOf(dh.g), hexOf(dh.x), hexOf(dh.p)});
        ours.push_back(hexOf(dh.e));

        ASSERT_TRUE(dh.create_E(2048, log));
        EXPECT_LE(dh.x.bitLength(), 2047u);
        EXPECT_LT(dh.x.compare(dh.q), 0);
        EXPECT_GT(dh.x.bitLength(), 1u);
        cases.push_back({hexOf(dh.g), hexOf(dh.x), hexOf(dh.p)});
        ours.push_back(hexOf(dh.e));
    }
    zvtest::expectSame(cases, ours, pythonEval(cases, "X(pow(a[0], a[1], a[2]))"), "e = g^x mod p");
    EXPECT_EQ(log.text().find("error:"), std::string::npos) << log.text();
}

// A small group shows both ways of drawing x: p = 23, g = 5, q = 11, mask = 15.
TEST(ZavoraDh, CreateEOnASmallGroup) {
    ZavoraBignum p, g;
    loadHex(p, "17");
    loadHex(g, "5");
    RecordingLog log;
    for (int round = 0; round < 20; ++round) {
        ZavoraDh dh;
        ASSERT_TRUE(dh.setPG(p, g));
        EXPECT_EQ(hexOf(dh.q), "b");
        EXPECT_EQ(hexOf(dh.mask), "f");
        // b = 4 < 8: x = mask AND random, accepted only in 1 < x < 11.
        ASSERT_TRUE(dh.create_E(8, log));
        const uint32_t x = dh.x.wordAt(0);
        EXPECT_GT(x, 1u);
        EXPECT_LT(x, 11u);
        uint32_t e = 1;
        for (uint32_t i = 0; i < x; ++i) {
            e = e * 5 % 23;
        }
        EXPECT_EQ(dh.e.wordAt(0), e);
        // b = 4 >= 2: x = 4 plus two random bits.
        ASSERT_TRUE(dh.create_E(2, log));
        EXPECT_GE(dh.x.wordAt(0), 4u);
        EXPECT_LE(dh.x.wordAt(0), 7u);
    }
}

TEST(ZavoraDh, CreateERefusesBitCountsOutOfRangeAndAMissingGroup) {
    RecordingLog log;
    ZavoraDh dh;
    ASSERT_TRUE(dh.useOakleyGroup(14));
    ASSERT_TRUE(dh.create_E(256, log));
    // The first use of the random source may log its seeding.
    log.reset();
    for (uint32_t n : {0u, 60001u}) {
        EXPECT_FALSE(dh.create_E(n, log)) << n;
        EXPECT_EQ(hexOf(dh.e), "0") << n;
    }
    ZavoraDh empty;
    EXPECT_FALSE(empty.create_E(256, log));
    EXPECT_EQ(hexOf(empty.e), "0");
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // The log context is entered only for a verbose log.
    log.m_verboseLogging = true;
    EXPECT_FALSE(dh.create_E(0, log));
    EXPECT_EQ(log.text(), "enter: create_E\nleave");
}

// Two objects that exchange e compute the same K, which is python's pow(f, x, p), on both
// fixed groups and on a group loaded from bytes.
TEST(ZavoraDh, TwoObjectsAgreeOnK) {
    RecordingLog log;
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    for (int group : {2, 14, -14}) {
        ZavoraDh a, b;
        if (group > 0) {
            ASSERT_TRUE(a.useOakleyGroup(group));
            ASSERT_TRUE(b.useOakleyGroup(group));
        } else {
            ZavoraDh ref;
            ASSERT_TRUE(ref.useOakleyGroup(14));
            DataBuffer p, g, unused;
            ASSERT_TRUE(ref.getPGE(p, g, unused));
            ASSERT_TRUE(a.setPGBytes(p, g));
            ASSERT_TRUE(b.setPG(ref.p, ref.g));
            EXPECT_EQ(hexOf(a.q), hexOf(ref.q));
            EXPECT_EQ(hexOf(a.mask), hexOf(ref.mask));
        }
        ASSERT_TRUE(a.create_E(a.p.bitLength(), log));
        ASSERT_TRUE(b.create_E(256, log));
        ASSERT_TRUE(a.computeK(b.e));
        ASSERT_TRUE(b.computeK(a.e));
        EXPECT_EQ(hexOf(a.K), hexOf(b.K)) << group;
        cases.push_back({hexOf(b.e), hexOf(a.x), hexOf(a.p)});
        ours.push_back(hexOf(a.K));
    }
    zvtest::expectSame(cases, ours, pythonEval(cases, "X(pow(a[0], a[1], a[2]))"), "K = f^x mod p");
}

// The peer's value must lie in 1 < f < p - 1: 0, 1, p - 1, p and above are refused with K
// zero; 2 and p - 2 are taken.
TEST(ZavoraDh, ComputeKRefusesValuesOutsideTheRange) {
    RecordingLog log;
    ZavoraDh dh;
    ASSERT_TRUE(dh.useOakleyGroup(2));
    ZavoraBignum f;
    ASSERT_TRUE(f.fromUint32(2));
    EXPECT_FALSE(dh.computeK(f)) << "before create_E";
    ASSERT_TRUE(dh.create_E(dh.p.bitLength(), log));

    const std::string p = hexOf(dh.p);
    const auto around =
        pythonEval({{p}}, "' '.join(X(a[0] + d) for d in (-2, -1, 0, 1)) + ' ' + X(2**1100)");
    std::istringstream in(around.at(0));
    std::string pm2, pm1, p0, pp1, big;
    in >> pm2 >> pm1 >> p0 >> pp1 >> big;
    ASSERT_EQ(p0, p);

    for (const std::string& bad : {std::string("0"), std::string("1"), pm1, p0, pp1, big}) {
        ASSERT_TRUE(dh.computeK(*loadHex(f, "5")));
        EXPECT_FALSE(dh.computeK(*loadHex(f, bad))) << bad;
        EXPECT_EQ(hexOf(dh.K), "0") << bad;
    }
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    for (const std::string& good : {std::string("2"), pm2}) {
        ASSERT_TRUE(dh.computeK(*loadHex(f, good))) << good;
        cases.push_back({good, hexOf(dh.x), p});
        ours.push_back(hexOf(dh.K));
    }
    zvtest::expectSame(cases, ours, pythonEval(cases, "X(pow(a[0], a[1], a[2]))"),
                       "K at the edges");
}

// Groups from a hostile peer (TLS ServerKeyExchange, SSH group exchange) are not validated,
// but none of them may crash, hang or yield a value outside 0 .. p - 1.
TEST(ZavoraDh, HostileGroupsFailOrStayInRange) {
    RecordingLog log;
    const char* primes[] = {"00",
                            "01",
                            "02",
                            "03",
                            "04",
                            "ff",
                            "0000ff",
                            "0100",
                            "fffffffffffffffe",
                            "ffffffffffffffff"};
    const char* generators[] = {"00", "01", "02", "fe", "ffffffffffffffffff"};
    for (const char* ph : primes) {
        for (const char* gh : generators) {
            ZavoraDh dh;
            const Bytes pb = fromHex(ph), gb = fromHex(gh);
            DataBuffer pBuf, gBuf;
            ASSERT_TRUE(pBuf.append(pb.data(), static_cast<uint32_t>(pb.size())));
            ASSERT_TRUE(gBuf.append(gb.data(), static_cast<uint32_t>(gb.size())));
            if (!dh.setPGBytes(pBuf, gBuf)) {
                continue;
            }
            for (uint32_t n : {1u, 8u, 64u}) {
                if (dh.create_E(n, log)) {
                    EXPECT_LT(dh.e.compare(dh.p), 0) << ph << " " << gh << " " << n;
                    if (dh.computeK(dh.e)) {
                        EXPECT_LT(dh.K.compare(dh.p), 0) << ph << " " << gh << " " << n;
                    }
                }
            }
        }
    }
}

TEST(ZavoraDh, GetPGE) {
    ZavoraDh empty;
    DataBuffer p, g, e;
    p.appendStr("old");
    EXPECT_TRUE(empty.getPGE(p, g, e));
    EXPECT_EQ(toHex(p.getData(), p.getSize()), "00");
    EXPECT_EQ(toHex(g.getData(), g.getSize()), "00");
    EXPECT_EQ(toHex(e.getData(), e.getSize()), "00");

    RecordingLog log;
    ZavoraDh dh;
    ASSERT_TRUE(dh.useOakleyGroup(14));
    ASSERT_TRUE(dh.create_E(256, log));
    EXPECT_TRUE(dh.getPGE(p, g, e));
    EXPECT_EQ(p.getSize(), 256u);
    EXPECT_EQ(toHex(g.getData(), g.getSize()), "02");
    EXPECT_EQ(toHex(e.getData(), e.getSize()),
              hexOf(dh.e).size() % 2 ? "0" + hexOf(dh.e) : hexOf(dh.e));
}

}  // namespace
