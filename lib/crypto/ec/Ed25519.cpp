#include "crypto/ec/Ed25519.h"

#include <cstring>

#include "crypto/ec/Ed25519Tables.h"
#include "crypto/ec/Field25519.h"
#include "crypto/hash/zvSha2.h"

namespace zavora {

using namespace f25519;

namespace {

// ---- Points of edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2) ----

// Projective: x = X/Z, y = Y/Z.
struct P2 {
    Fe X, Y, Z;
};
// Extended: as P2 with T = XY/Z.
struct P3 {
    Fe X, Y, Z, T;
};
// Completed: x = X/Z, y = Y/T; the result of an addition or doubling before it is projected.
struct P1P1 {
    Fe X, Y, Z, T;
};
// A P3 point prepared for additions: Y + X, Y - X, Z and 2dT.
struct Cached {
    Fe yPlusX, yMinusX, Z, T2d;
};

void toP2(P2& r, const P1P1& p) {
    feMul(r.X, p.X, p.T);
    feMul(r.Y, p.Y, p.Z);
    feMul(r.Z, p.Z, p.T);
}

void toP3(P3& r, const P1P1& p) {
    feMul(r.X, p.X, p.T);
    feMul(r.Y, p.Y, p.Z);
    feMul(r.Z, p.Z, p.T);
    feMul(r.T, p.X, p.Y);
}

void toCached(Cached& r, const P3& p) {
    feAdd(r.yPlusX, p.Y, p.X);
    feSub(r.yMinusX, p.Y, p.X);
    r.Z = p.Z;
    feMul(r.T2d, p.T, ed25519::kD2);
}

// r = 2p (doubling formulas for a = -1 in extended coordinates).
void dbl(P1P1& r, const P2& p) {
    Fe xx, yy, zz2, s;
    feSq(xx, p.X);
    feSq(yy, p.Y);
    feSq(zz2, p.Z);
    feAdd(zz2, zz2, zz2);
    feAdd(s, p.X, p.Y);
    feSq(s, s);
    Fe sum;
    feAdd(sum, yy, xx);
    feSub(r.X, s, sum);    // E = 2XY
    feSub(r.Z, yy, xx);    // G = Y^2 - X^2
    feNeg(r.Y, sum);       // H = -(X^2 + Y^2)
    feSub(r.T, r.Z, zz2);  // F = G - 2Z^2
}

// The addition core: given A = (Y1 - X1)(Y2 - X2), B = (Y1 + X1)(Y2 + X2), C = 2d T1 T2 and
// D = 2 Z1 Z2, the sum has x = (B - A)/(D + C) and y = (B + A)/(D - C). For a difference
// (`negate`) the caller forms A and B from -q, whose Y + X and Y - X are exchanged, and C
// changes sign here.
void addCore(P1P1& r, const Fe& a, const Fe& b, const Fe& c, const Fe& d, bool negate) {
    feSub(r.X, b, a);
    feAdd(r.Y, b, a);
    if (!negate) {
        feAdd(r.Z, d, c);
        feSub(r.T, d, c);
    } else {
        feSub(r.Z, d, c);
        feAdd(r.T, d, c);
    }
}

// r = p + q, or p - q when negate, for q given as Y + X, Y - X, 2dT and d = 2 Z1 Z2.
void addPrepared(P1P1& r, const P3& p, const Fe& qYPlusX, const Fe& qYMinusX, const Fe& qT2d,
                 const Fe& d, bool negate) {
    Fe ypx, ymx, a, b, c;
    feAdd(ypx, p.Y, p.X);
    feSub(ymx, p.Y, p.X);
    feMul(a, ymx, negate ? qYPlusX : qYMinusX);
    feMul(b, ypx, negate ? qYMinusX : qYPlusX);
    feMul(c, p.T, qT2d);
    addCore(r, a, b, c, d, negate);
}

void addCached(P1P1& r, const P3& p, const Cached& q, bool negate) {
    Fe d;
    feMul(d, p.Z, q.Z);
    feAdd(d, d, d);
    addPrepared(r, p, q.yPlusX, q.yMinusX, q.T2d, d, negate);
}

// For an affine q (Z2 = 1).
void addNiels(P1P1& r, const P3& p, const ed25519::NielsPoint& q, bool negate) {
    Fe d;
    feAdd(d, p.Z, p.Z);
    addPrepared(r, p, q.yPlusX, q.yMinusX, q.xy2d, d, negate);
}

bool feIsZero(const Fe& f) {
    uint8_t s[32];
    feToBytes(s, f);
    uint8_t acc = 0;
    for (uint8_t v : s) {
        acc |= v;
    }
    return acc == 0;
}

int feParity(const Fe& f) {
    uint8_t s[32];
    feToBytes(s, f);
    return s[0] & 1;
}

// Decodes the key s as the point A and stores -A (RFC 8032 section 5.1.3, leniently: y is
// the low 255 bits whatever its size, and x = 0 with the sign bit set stays 0). False when
// no x exists for that y.
bool decodeNegated(P3& r, const uint8_t* s) {
    Fe y, u, v, v3, x, check;
    feFromBytes(y, s);
    r.Y = y;
    r.Z = kOne;
    feSq(u, y);
    feMul(v, u, ed25519::kD);
    feSub(u, u, kOne);  // u = y^2 - 1
    feAdd(v, v, kOne);  // v = d y^2 + 1
    // x = u v^3 (u v^7)^((p - 5) / 8)
    feSq(v3, v);
    feMul(v3, v3, v);
    feSq(x, v3);
    feMul(x, x, v);
    feMul(x, x, u);
    fePow22523(x, x);
    feMul(x, x, v3);
    feMul(x, x, u);
    // v x^2 is u (x is a root), -u (x times the root of -1 is), or neither (no root).
    Fe vxx;
    feSq(vxx, x);
    feMul(vxx, vxx, v);
    feSub(check, vxx, u);
    if (!feIsZero(check)) {
        feAdd(check, vxx, u);
        if (!feIsZero(check)) {
            return false;
        }
        feMul(x, x, ed25519::kSqrtM1);
    }
    if (feParity(x) != (s[31] >> 7)) {
        feNeg(x, x);
    }
    // -A = (-x, y).
    feNeg(r.X, x);
    feMul(r.T, r.X, r.Y);
    return true;
}

// ---- Scalars modulo L ----

// a < b for 4-word values.
bool lessThan4(const uint64_t* a, const uint64_t* b) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] != b[i]) {
            return a[i] < b[i];
        }
    }
    return false;
}

// r = 64-byte little-endian x modulo L, by Barrett reduction in radix 2^64 (k = 4 words):
// q = floor(floor(x / 2^192) mu / 2^320), r = x - q L modulo 2^320, then at most two
// subtractions of L.
void reduce512(uint64_t* r, const uint8_t* bytes) {
    uint64_t x[8];
    for (int i = 0; i < 8; ++i) {
        x[i] = loadLe64(bytes + 8 * i);
    }
    // q2 = q1 mu with q1 = x[3..7]; only its words 5..9 (q3) are needed.
    uint64_t q2[10] = {};
    for (int i = 0; i < 5; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 5; ++j) {
            u128 t = static_cast<u128>(x[3 + i]) * ed25519::kBarrettMu[j] + q2[i + j] + carry;
            q2[i + j] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
        q2[i + 5] = static_cast<uint64_t>(carry);
    }
    const uint64_t* q3 = q2 + 5;
    // r2 = q3 L modulo 2^320.
    uint64_t r2[5] = {};
    for (int i = 0; i < 5; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4 && i + j < 5; ++j) {
            u128 t = static_cast<u128>(q3[i]) * ed25519::kOrder[j] + r2[i + j] + carry;
            r2[i + j] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
        if (i + 4 < 5) {
            r2[i + 4] += static_cast<uint64_t>(carry);
        }
    }
    // rr = x[0..4] - r2 modulo 2^320.
    uint64_t rr[5];
    uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
        u128 t = static_cast<u128>(x[i]) - r2[i] - borrow;
        rr[i] = static_cast<uint64_t>(t);
        borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    // Now rr < 3L: subtract L while rr >= L.
    for (;;) {
        if (rr[4] == 0 && lessThan4(rr, ed25519::kOrder)) {
            break;
        }
        borrow = 0;
        for (int i = 0; i < 5; ++i) {
            const uint64_t li = i < 4 ? ed25519::kOrder[i] : 0;
            u128 t = static_cast<u128>(rr[i]) - li - borrow;
            rr[i] = static_cast<uint64_t>(t);
            borrow = static_cast<uint64_t>(t >> 64) & 1;
        }
    }
    std::memcpy(r, rr, 4 * sizeof(uint64_t));
}

// Width-w non-adjacent form of a scalar below 2^253: naf[i] is 0 or odd with
// |naf[i]| < 2^(w-1), and the scalar is the sum of naf[i] 2^i. Returns the highest index
// with a non-zero digit plus one.
int computeNaf(int8_t* naf, int nafSize, const uint64_t* scalar, int w) {
    uint64_t t[5] = {scalar[0], scalar[1], scalar[2], scalar[3], 0};
    std::memset(naf, 0, static_cast<size_t>(nafSize));
    const int64_t window = int64_t(1) << w;
    int top = 0;
    for (int i = 0; i < nafSize; ++i) {
        if ((t[0] | t[1] | t[2] | t[3] | t[4]) == 0) {
            break;
        }
        if (t[0] & 1) {
            int64_t digit = static_cast<int64_t>(t[0] & static_cast<uint64_t>(window - 1));
            if (digit >= window / 2) {
                digit -= window;
            }
            naf[i] = static_cast<int8_t>(digit);
            top = i + 1;
            // t -= digit (t + |digit| for a negative digit).
            if (digit > 0) {
                uint64_t borrow = static_cast<uint64_t>(digit);
                for (int j = 0; j < 5 && borrow != 0; ++j) {
                    const uint64_t old = t[j];
                    t[j] = old - borrow;
                    borrow = old < borrow ? 1 : 0;
                }
            } else {
                uint64_t carry = static_cast<uint64_t>(-digit);
                for (int j = 0; j < 5 && carry != 0; ++j) {
                    t[j] += carry;
                    carry = t[j] < carry ? 1 : 0;
                }
            }
        }
        for (int j = 0; j < 4; ++j) {
            t[j] = (t[j] >> 1) | (t[j + 1] << 63);
        }
        t[4] >>= 1;
    }
    return top;
}

constexpr int kNafSize = 256;
constexpr int kWindowA = 5;  // 8 odd multiples of -A computed per signature
constexpr int kWindowB = 8;  // 64 odd multiples of B in the fixed table

// r = [a] negA + [b] B, processing both scalars together from the top digit down.
void doubleScalarMult(P2& r, const uint64_t* a, const P3& negA, const uint64_t* b) {
    int8_t nafA[kNafSize];
    int8_t nafB[kNafSize];
    const int topA = computeNaf(nafA, kNafSize, a, kWindowA);
    const int topB = computeNaf(nafB, kNafSize, b, kWindowB);

    // odd[k] = (2k + 1)(-A).
    Cached odd[1 << (kWindowA - 2)];
    toCached(odd[0], negA);
    P1P1 t;
    P3 twice, u;
    P2 negA2 = {negA.X, negA.Y, negA.Z};
    dbl(t, negA2);
    toP3(twice, t);
    for (int k = 1; k < (1 << (kWindowA - 2)); ++k) {
        addCached(t, twice, odd[k - 1], false);
        toP3(u, t);
        toCached(odd[k], u);
    }

    r.X = kZero;
    r.Y = kOne;
    r.Z = kOne;
    for (int i = (topA > topB ? topA : topB) - 1; i >= 0; --i) {
        dbl(t, r);
        if (nafA[i] != 0) {
            toP3(u, t);
            const int k = nafA[i] > 0 ? nafA[i] : -nafA[i];
            addCached(t, u, odd[k / 2], nafA[i] < 0);
        }
        if (nafB[i] != 0) {
            toP3(u, t);
            const int k = nafB[i] > 0 ? nafB[i] : -nafB[i];
            addNiels(t, u, ed25519::kBaseOdd[k / 2], nafB[i] < 0);
        }
        toP2(r, t);
    }
}

void encodePoint(uint8_t* s, const P2& p) {
    Fe zi, x, y;
    feInvert(zi, p.Z);
    feMul(x, p.X, zi);
    feMul(y, p.Y, zi);
    feToBytes(s, y);
    s[31] = static_cast<uint8_t>(s[31] | (feParity(x) << 7));
}

bool equal32(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

// The verification proper: true when the signature in sm[0..63] is valid for pk and the
// message sm[64..smLen).
bool verify(const uint8_t* sm, uint64_t smLen, const uint8_t* pk) {
    uint64_t s[4];
    for (int i = 0; i < 4; ++i) {
        s[i] = loadLe64(sm + 32 + 8 * i);
    }
    // S must be below L (RFC 8032 section 5.1.7); this also refuses the top three bits.
    if ((sm[63] & 0xE0) != 0 || !lessThan4(s, ed25519::kOrder)) {
        return false;
    }
    P3 negA;
    if (!decodeNegated(negA, pk)) {
        return false;
    }

    // h = SHA-512(R || A || M) modulo L.
    _zvSha2 sha(512);
    sha.update(sm, 32);
    sha.update(pk, 32);
    const uint8_t* msg = sm + 64;
    uint64_t left = smLen - 64;
    while (left > 0) {
        const uint32_t n = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        sha.update(msg, n);
        msg += n;
        left -= n;
    }
    uint8_t digest[64];
    sha.final(digest);
    uint64_t h[4];
    reduce512(h, digest);

    // R' = [h](-A) + [S]B must encode to R: [S]B = R + [h]A.
    P2 rCheck;
    doubleScalarMult(rCheck, h, negA, s);
    uint8_t rBytes[32];
    encodePoint(rBytes, rCheck);
    return equal32(rBytes, sm);
}

}  // namespace

bool ed25519SignOpen(uint8_t* m, uint64_t mSize, uint64_t& mLen, const uint8_t* sm, uint64_t smLen,
                     const uint8_t* pk) {
    const bool ok = sm != nullptr && pk != nullptr && m != nullptr && smLen >= 64 &&
                    mSize >= smLen && verify(sm, smLen, pk);
    if (!ok) {
        mLen = ~uint64_t(0);
        if (m != nullptr) {
            std::memset(m, 0, smLen < mSize ? smLen : mSize);
        }
        return false;
    }
    const uint64_t n = smLen - 64;
    std::memmove(m, sm + 64, n);
    std::memset(m + n, 0, 64);
    mLen = n;
    return true;
}

}  // namespace zavora
