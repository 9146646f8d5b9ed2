// The Montgomery exponentiation kernels against mp_int's generic Barrett exponentiation on
// 28-bit digits (code that shares nothing with them): the secret-exponent pair that runs the
// two halves of an RSA private key together (interleaved on AVX-512 IFMA processors), the
// single constant-time and variable-time routines, on moduli of the RSA sizes, with the edge
// values that stress carries: 0, 1, m - 1, numbers whose high limbs are all ones, moduli just
// above a power of two and just below 2^(64 n).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/MpIntTestUtil.h"
#include "crypto/bignum/mp_int.h"

using zavora::Montgomery64;
using zavora::mp_int;
using zvtest::hexOf;

namespace {

using Limbs = std::vector<uint64_t>;

uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

mp_int toMp(const Limbs& x) {
    std::vector<uint8_t> be(8 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        for (size_t b = 0; b < 8; ++b) {
            be[be.size() - 1 - 8 * i - b] = static_cast<uint8_t>(x[i] >> (8 * b));
        }
    }
    mp_int a;
    EXPECT_TRUE(a.loadUnsignedBytes(be.data(), static_cast<int>(be.size())));
    return a;
}

Limbs toLimbs(const mp_int& a, size_t n) {
    // The minimal big-endian bytes, least significant last.
    std::vector<uint8_t> be(static_cast<size_t>(a.unsignedByteCount()));
    EXPECT_LE(be.size(), 8 * n);
    if (!be.empty()) {
        EXPECT_EQ(a.storeUnsignedBytes(be.data(), static_cast<uint32_t>(be.size())), mp_int::Ok);
    }
    Limbs x(n, 0);
    for (size_t k = 0; k < be.size() && k < 8 * n; ++k) {
        x[k / 8] |= static_cast<uint64_t>(be[be.size() - 1 - k]) << (8 * (k % 8));
    }
    return x;
}

// g^x mod m by the generic code.
Limbs reference(const Limbs& g, const Limbs& x, const Limbs& m) {
    mp_int y;
    EXPECT_EQ(toMp(g).powerModuloBarrett(toMp(x), toMp(m), y, mp_int::ReduceBarrett), mp_int::Ok);
    return toLimbs(y, m.size());
}

Limbs montgomerySquare(const Limbs& m) {
    mp_int rr;
    EXPECT_EQ(rr.setPowerOfTwo(128 * static_cast<int>(m.size())), mp_int::Ok);
    EXPECT_EQ(rr.modulo(toMp(m), rr), mp_int::Ok);
    return toLimbs(rr, m.size());
}

// Moduli of n limbs: random full-size, all-ones high limbs, just above 2^(64 n - 1), and a few
// bits shorter than the limbs.
std::vector<Limbs> moduli(size_t n, uint64_t& seed) {
    std::vector<Limbs> out;
    for (int kind = 0; kind < 6; ++kind) {
        Limbs m(n);
        for (uint64_t& w : m) {
            w = next(seed);
        }
        switch (kind) {
            case 1:  // high limbs all ones
                for (size_t i = n / 2; i < n; ++i) {
                    m[i] = ~uint64_t{0};
                }
                break;
            case 2:  // 2^(64 n - 1) + small
                std::fill(m.begin() + 1, m.end(), 0);
                m[n - 1] = uint64_t{1} << 63;
                break;
            case 3:  // all ones
                std::fill(m.begin(), m.end(), ~uint64_t{0});
                break;
            case 4:  // 60 bits shorter than the limbs
                m[n - 1] >>= 60;
                break;
            default:
                break;
        }
        m[0] |= 1;
        m[n - 1] |= kind == 4 ? 0 : uint64_t{1} << 63;
        if (kind == 4) {
            m[n - 1] |= 8;
        }
        out.push_back(m);
    }
    return out;
}

// Bases below m: 0, 1, 2, m - 1, m - 2, high limbs all ones (reduced), random.
std::vector<Limbs> bases(const Limbs& m, int randomCount, uint64_t& seed) {
    const size_t n = m.size();
    std::vector<Limbs> out;
    Limbs z(n, 0);
    out.push_back(z);
    z[0] = 1;
    out.push_back(z);
    z[0] = 2;
    out.push_back(z);
    Limbs m1 = m;
    m1[0] -= 1;
    out.push_back(m1);
    m1[0] -= 1;
    out.push_back(m1);
    Limbs ones(n);
    for (size_t i = 0; i < n; ++i) {
        ones[i] = i >= n / 2 ? ~uint64_t{0} : next(seed);
    }
    mp_int r;
    EXPECT_EQ(toMp(ones).modulo(toMp(m), r), mp_int::Ok);
    out.push_back(toLimbs(r, n));
    for (int i = 0; i < randomCount; ++i) {
        Limbs g(n);
        for (uint64_t& w : g) {
            w = next(seed);
        }
        EXPECT_EQ(toMp(g).modulo(toMp(m), r), mp_int::Ok);
        out.push_back(toLimbs(r, n));
    }
    return out;
}

// Short exponents (one or two limbs, every window value reached) and the edge ones.
std::vector<Limbs> exponents(size_t limbs, int randomCount, uint64_t& seed) {
    std::vector<Limbs> out;
    out.push_back(Limbs(limbs, 0));
    Limbs e(limbs, 0);
    e[0] = 1;
    out.push_back(e);
    e[0] = 0x10001;
    out.push_back(e);
    out.push_back(Limbs(limbs, ~uint64_t{0}));
    for (int i = 0; i < randomCount; ++i) {
        for (uint64_t& w : e) {
            w = next(seed);
        }
        out.push_back(e);
    }
    return out;
}

// The pair against the reference, with every base of one modulus raised to every exponent and
// paired with the same case on the next modulus (so that the two halves differ).
TEST(Montgomery64, PairAgreesWithTheGenericCode) {
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    int checked = 0;
    for (size_t n : {size_t{16}, size_t{8}}) {
        const std::vector<Limbs> ms = moduli(n, seed);
        for (size_t mi = 0; mi < ms.size(); ++mi) {
            const Limbs& m1 = ms[mi];
            const Limbs& m2 = ms[(mi + 1) % ms.size()];
            const Limbs rr1 = montgomerySquare(m1);
            const Limbs rr2 = montgomerySquare(m2);
            const std::vector<Limbs> g1 = bases(m1, 4, seed);
            const std::vector<Limbs> g2 = bases(m2, 4, seed);
            for (size_t expLimbs = 1; expLimbs <= (n == 16 ? 2 : 1); ++expLimbs) {
                const std::vector<Limbs> es = exponents(expLimbs, 2, seed);
                for (size_t gi = 0; gi < g1.size(); ++gi) {
                    for (size_t ei = 0; ei < es.size(); ++ei) {
                        const Limbs& e1 = es[ei];
                        const Limbs& e2 = es[(ei + 1) % es.size()];
                        Limbs out1(n), out2(n);
                        const uint64_t* const base[2] = {g1[gi].data(), g2[gi].data()};
                        const uint64_t* const exp[2] = {e1.data(), e2.data()};
                        const uint64_t* const m[2] = {m1.data(), m2.data()};
                        const uint64_t* const rr[2] = {rr1.data(), rr2.data()};
                        uint64_t* const out[2] = {out1.data(), out2.data()};
                        ASSERT_TRUE(Montgomery64::powerConstantTimePair(
                            base, exp, static_cast<int>(expLimbs), m, rr, static_cast<int>(n),
                            out));
                        ASSERT_EQ(out1, reference(g1[gi], e1, m1))
                            << n << " limbs, modulus " << mi << ", base " << gi << ", exp " << ei;
                        ASSERT_EQ(out2, reference(g2[gi], e2, m2))
                            << n << " limbs, modulus " << mi + 1 << ", base " << gi << ", exp "
                            << ei;
                        checked += 2;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

// The single routines (multiplication and squaring kernels of every size class: the 16- and
// 32-limb ones of RSA, the 64-limb one of 4096-bit groups and the general one) against the
// same reference.
TEST(Montgomery64, SingleRoutinesAgreeWithTheGenericCode) {
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    int checked = 0;
    for (size_t n : {size_t{64}, size_t{32}, size_t{16}, size_t{5}}) {
        for (const Limbs& m : moduli(n, seed)) {
            const Limbs rr = montgomerySquare(m);
            for (const Limbs& g : bases(m, n == 64 ? 1 : n == 32 ? 4 : 8, seed)) {
                for (const Limbs& e : exponents(1, 2, seed)) {
                    const Limbs want = reference(g, e, m);
                    Limbs ct(n), vt(n);
                    ASSERT_TRUE(Montgomery64::powerConstantTime(g.data(), e.data(), 1, m.data(),
                                                                rr.data(), static_cast<int>(n),
                                                                ct.data()));
                    ASSERT_TRUE(Montgomery64::powerVariableTime(g.data(), e.data(), 1, m.data(),
                                                                rr.data(), static_cast<int>(n),
                                                                vt.data()));
                    ASSERT_EQ(ct, want) << n << " limbs";
                    ASSERT_EQ(vt, want) << n << " limbs";
                    checked += 2;
                }
            }
        }
    }
    EXPECT_GT(checked, 500);
}

// Each 64-bit kernel this processor runs, by name, on its own: products and squares of the edge
// values and random ones on every size from 1 to 17 limbs, both sides of 32 and 64 (the
// written-out sizes) and a few larger ones, equal to the portable kernel's and checked against
// mp_int (r R = a b mod m, r below m), in place as the exponentiations call them.
TEST(Montgomery64, EveryKernelAgreesWithMpIntOnEveryLength) {
    using Kernel = Montgomery64::Kernel;
    std::vector<Kernel> kernels = {Kernel::Portable};
    if (Montgomery64::kernelAvailable(Kernel::Adx)) {
        kernels.push_back(Kernel::Adx);
    }
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 17; ++n) {
        sizes.push_back(n);
    }
    for (size_t n : {31, 32, 33, 48, 63, 64, 65, 80}) {
        sizes.push_back(n);
    }
    uint64_t seed = 0x8BADF00DDEADBEEFull;
    int checked = 0;
    for (size_t n : sizes) {
        const int ni = static_cast<int>(n);
        mp_int bigR;
        ASSERT_EQ(bigR.setPowerOfTwo(64 * ni), mp_int::Ok);
        for (const Limbs& m : moduli(n, seed)) {
            const mp_int mm = toMp(m);
            const uint64_t k0 = Montgomery64::negativeInverse(m[0]);
            const std::vector<Limbs> xs = bases(m, 2, seed);
            Limbs t(2 * n + 1);
            for (size_t i = 0; i < xs.size(); ++i) {
                const Limbs& a = xs[i];
                const Limbs& b = xs[(i * 5 + 3) % xs.size()];
                Limbs wantMul(n), wantSqr(n);
                Montgomery64::multiplyWith(Kernel::Portable, wantMul.data(), a.data(), b.data(),
                                           m.data(), k0, ni, t.data());
                Montgomery64::squareWith(Kernel::Portable, wantSqr.data(), a.data(), m.data(), k0,
                                         ni, t.data());
                // The portable results against mp_int: r R = x y mod m and r < m.
                for (const bool square : {false, true}) {
                    const Limbs& r = square ? wantSqr : wantMul;
                    mp_int lhs, rhs;
                    ASSERT_EQ(toMp(r).multiply(bigR, lhs), mp_int::Ok);
                    ASSERT_EQ(lhs.modulo(mm, lhs), mp_int::Ok);
                    ASSERT_EQ(toMp(a).multiply(toMp(square ? a : b), rhs), mp_int::Ok);
                    ASSERT_EQ(rhs.modulo(mm, rhs), mp_int::Ok);
                    ASSERT_EQ(hexOf(lhs), hexOf(rhs)) << n << " limbs, operand " << i << square;
                    ASSERT_LT(toMp(r).compareMagnitude(mm), 0) << n << " limbs";
                }
                for (Kernel k : kernels) {
                    Limbs r = a;
                    Montgomery64::multiplyWith(k, r.data(), r.data(), b.data(), m.data(), k0, ni,
                                               t.data());
                    EXPECT_EQ(r, wantMul) << n << " limbs, kernel " << static_cast<int>(k);
                    r = a;
                    Montgomery64::squareWith(k, r.data(), r.data(), m.data(), k0, ni, t.data());
                    EXPECT_EQ(r, wantSqr) << n << " limbs, kernel " << static_cast<int>(k);
                    checked += 2;
                }
            }
        }
    }
    EXPECT_GT(checked, 2000);
}

// The mp_int entry of the pair: arguments as powerModuloConstantTime, moduli of different
// limb counts (or a modulus of 1) one after the other, the result equal to two single calls.
TEST(Montgomery64, MpIntPairMatchesTwoSingleCalls) {
    struct Case {
        const char *g, *x1, *p1, *x2, *p2;
        int code;
    };
    const std::string p1024 = "e" + std::string(254, '3') + "5";
    const std::string q1024 = "d" + std::string(254, '9') + "b";
    const std::string g2048 = std::string(512, 'f');
    const std::string negativeQ = "-" + q1024;
    const Case cases[] = {
        {"3", "5", "7", "6", "b", mp_int::Ok},
        {g2048.c_str(), q1024.c_str(), p1024.c_str(), p1024.c_str(), q1024.c_str(), mp_int::Ok},
        {g2048.c_str(), "0", p1024.c_str(), "1", q1024.c_str(), mp_int::Ok},
        {"-3", "5", p1024.c_str(), "5", "1", mp_int::Ok},
        {"3", "5", "1", "5", "7", mp_int::Ok},
        {"3", "0", "9", "5", "1", mp_int::Ok},
        {"3", "5", p1024.c_str(), "5", "10001", mp_int::Ok},
        {"3", "5", "8", "5", "7", mp_int::ValueError},
        {"3", "-5", p1024.c_str(), "5", q1024.c_str(), mp_int::ValueError},
        {"3", "5", p1024.c_str(), "5", negativeQ.c_str(), mp_int::ValueError},
    };
    for (const Case& c : cases) {
        mp_int g, x1, p1, x2, p2, y1, y2, w1, w2;
        zvtest::setHex(g, c.g);
        zvtest::setHex(x1, c.x1);
        zvtest::setHex(p1, c.p1);
        zvtest::setHex(x2, c.x2);
        zvtest::setHex(p2, c.p2);
        ASSERT_EQ(g.powerModuloConstantTimePair(x1, p1, y1, x2, p2, y2), c.code) << c.p1;
        if (c.code != mp_int::Ok) {
            continue;
        }
        ASSERT_EQ(g.powerModuloConstantTime(x1, p1, w1), mp_int::Ok);
        ASSERT_EQ(g.powerModuloConstantTime(x2, p2, w2), mp_int::Ok);
        EXPECT_EQ(hexOf(y1), hexOf(w1)) << c.g << " " << c.p1;
        EXPECT_EQ(hexOf(y2), hexOf(w2)) << c.g << " " << c.p2;
        mp_int v1;
        ASSERT_EQ(g.powerModuloBarrett(x1, p1, v1, mp_int::ReduceBarrett), mp_int::Ok);
        EXPECT_EQ(hexOf(y1), hexOf(v1));
    }
}

}  // namespace
