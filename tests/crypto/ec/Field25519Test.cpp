// The arithmetic modulo 2^255 - 19 under X25519 and Ed25519, against python's integers: every
// operation on elements whose limbs sit at the edges of the documented bounds (0, 1, around
// 2^51 and 2^52, the largest allowed) and on seeded random limbs; outputs are canonical and
// reduced outputs keep their limb bound.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/bignum/MpIntTestUtil.h"
#include "crypto/ec/Field25519.h"
#include "support/Hex.h"

using namespace zavora::f25519;
using zvtest::toHex;

namespace {

constexpr uint64_t kTop = (uint64_t(1) << 53) - 77;  // largest limb of a wide input
constexpr uint64_t kReduced = (uint64_t(1) << 51) + (uint64_t(1) << 16);  // reduced bound

// The limbs as one hex number, 14 digits (56 bits) per limb, limb 4 first; python's V()
// rebuilds the value from them, independently of our carries.
std::string hexOf(const Fe& f) {
    std::string s;
    for (int i = 4; i >= 0; --i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%014llx", static_cast<unsigned long long>(f.v[i]));
        s += buf;
    }
    return s;
}

std::string bytesOf(const Fe& f) {
    uint8_t b[32];
    feToBytes(b, f);
    return toHex(b, 32);
}

bool isReduced(const Fe& f) {
    for (uint64_t l : f.v) {
        if (l >= kReduced) {
            return false;
        }
    }
    return true;
}

// Elements whose limbs are drawn from `edges` and from seeded random values below `limit`.
std::vector<Fe> elements(const std::vector<uint64_t>& edges, uint64_t limit, uint64_t seed) {
    std::vector<Fe> out;
    for (uint64_t e : edges) {
        out.push_back(Fe{{e, e, e, e, e}});
    }
    // The modulus and its neighbours in canonical limbs.
    const uint64_t m = kMask51;
    out.push_back(Fe{{m - 18, m, m, m, m}});  // p
    out.push_back(Fe{{m - 17, m, m, m, m}});  // p + 1
    out.push_back(Fe{{m - 19, m, m, m, m}});  // p - 1
    out.push_back(Fe{{m, m, m, m, m}});       // 2^255 - 1
    zvtest::NumberSource rnd(seed);
    for (int i = 0; i < 60; ++i) {
        Fe f;
        for (uint64_t& l : f.v) {
            const uint64_t r = rnd.next();
            l = (i % 3 == 0) ? edges[r % edges.size()] : r % (limit + 1);
        }
        out.push_back(f);
    }
    return out;
}

const char* kPrelude =
    "p = 2**255 - 19\n"
    "def V(v):\n"
    "    return sum(((v >> (56 * i)) & (2**56 - 1)) << (51 * i) for i in range(5))\n"
    "def E(v):\n"
    "    return (v % p).to_bytes(32, 'little').hex()\n";

TEST(Field25519, WideInputsAgainstPython) {
    const std::vector<uint64_t> edges = {
        0, 1, 19, kMask51 - 18, kMask51, kMask51 + 1, (uint64_t(1) << 52) - 1, kTop};
    const std::vector<Fe> fs = elements(edges, kTop, 11);
    const std::vector<Fe> gs = elements(edges, kTop, 12);
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    for (size_t i = 0; i < fs.size(); ++i) {
        const Fe& f = fs[i];
        const Fe& g = gs[(i * 7) % gs.size()];
        Fe mul, sq, small, sum, diff, inv, pw;
        feMul(mul, f, g);
        feSq(sq, f);
        feMulSmall(small, f, 121665);
        feAdd(sum, f, g);
        feSub(diff, f, g);
        feInvert(inv, f);
        fePow22523(pw, f);
        for (const Fe* r : {&mul, &sq, &small, &diff, &inv, &pw}) {
            EXPECT_TRUE(isReduced(*r)) << hexOf(f) << " / " << hexOf(g);
        }
        cases.push_back({hexOf(f), hexOf(g)});
        ours.push_back(bytesOf(f) + " " + bytesOf(mul) + " " + bytesOf(sq) + " " + bytesOf(small) +
                       " " + bytesOf(sum) + " " + bytesOf(diff) + " " + bytesOf(inv) + " " +
                       bytesOf(pw));
    }
    const auto want = zvtest::pythonEval(
        cases,
        "(lambda f, g: ' '.join([E(f), E(f * g), E(f * f), E(f * 121665), E(f + g), E(f - g), "
        "E(pow(f, p - 2, p)), E(pow(f, (p - 5) // 8, p))]))(V(a[0]), V(a[1]))",
        kPrelude);
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], want[i]) << cases[i][0] << " / " << cases[i][1];
    }
}

TEST(Field25519, LazySubtractionOfReducedInputs) {
    const std::vector<uint64_t> edges = {0, 1, 19, kMask51 - 18, kMask51, kReduced - 1};
    const std::vector<Fe> fs = elements(edges, kReduced - 1, 21);
    const std::vector<Fe> gs = elements(edges, kReduced - 1, 22);
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    for (size_t i = 0; i < fs.size(); ++i) {
        const Fe& f = fs[i];
        const Fe& g = gs[(i * 5) % gs.size()];
        Fe lazy, prod;
        feSubLazy(lazy, f, g);
        // A lazy difference is a valid product input.
        feMul(prod, lazy, f);
        cases.push_back({hexOf(f), hexOf(g)});
        ours.push_back(bytesOf(lazy) + " " + bytesOf(prod));
    }
    const auto want = zvtest::pythonEval(
        cases, "(lambda f, g: E(f - g) + ' ' + E((f - g) * f))(V(a[0]), V(a[1]))", kPrelude);
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], want[i]) << cases[i][0] << " / " << cases[i][1];
    }
}

// Decoding ignores bit 255 and takes values at or above p modulo p; encoding is canonical.
TEST(Field25519, BytesRoundTrip) {
    std::vector<std::vector<std::string>> cases;
    std::vector<std::string> ours;
    std::vector<zvtest::Bytes> inputs = {
        zvtest::fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        zvtest::fromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
        zvtest::fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
        zvtest::fromHex("0000000000000000000000000000000000000000000000000000000000000080")};
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        inputs.push_back(zvtest::randomBytes(32, seed));
    }
    for (const auto& in : inputs) {
        Fe f;
        feFromBytes(f, in.data());
        ours.push_back(bytesOf(f));
        zvtest::Bytes be(in.rbegin(), in.rend());
        cases.push_back({toHex(be)});
    }
    const auto want = zvtest::pythonEval(
        cases, "((a[0] & (2**255 - 1)) % (2**255 - 19)).to_bytes(32, 'little').hex()");
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], want[i]) << cases[i][0];
    }
}

}  // namespace
