// The body of the secp256r1 engine, compiled twice (P256_Portable.cpp, and P256_Adx.cpp with
// BMI2/ADX code generation) into the namespace ZV_P256_NS that the including file names.
// Not a header of its own: no include guard on purpose, never included elsewhere.
//
// Field: p = 2^256 - 2^224 + 2^192 + 2^96 - 1, elements as 4 little-endian 64-bit limbs in
// Montgomery form (x R mod p, R = 2^256), always fully reduced. Since p = -1 mod 2^64 the
// Montgomery factor of each reduction step is the low limb itself, and the limbs of p
// (2^64 - 1, 2^32 - 1, 0, 2^64 - 2^32 + 1) turn the step into shifts and one multiplication.
//
// Points: Jacobian coordinates (X / Z^2, Y / Z^3), Z = 0 for the point at infinity, formulas
// for a = -3 (doubling dbl-2001-b, addition add-1998-cmo-2 and its mixed form).
//
// Constant time: the secret scalar multiplications use only masks for every choice that
// depends on the scalar or the points (table scans over whole rows, the infinity and zero
// digit cases); the doubling and addition formulas have no branch. The simultaneous
// multiplication of signature checks works on public values and branches freely.

namespace ZV_P256_NS {

using zavora::ec::maskIsZero;
using zavora::ec::maskOfBit;
using zavora::ec::U128;
using zavora::p256::Affine;
using zavora::p256::Fe;
using zavora::p256::kBaseWindows;
using zavora::p256::kRowSize;

#define ZV_P256_INLINE __attribute__((always_inline)) inline

constexpr uint64_t kP0 = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kP1 = 0x00000000FFFFFFFFull;
constexpr uint64_t kP3 = 0xFFFFFFFF00000001ull;
// R^2 mod p and R mod p (1 in Montgomery form).
constexpr Fe kRR = {{0x0000000000000003ull, 0xFFFFFFFBFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull,
                     0x00000004FFFFFFFDull}};
constexpr Fe kOne = {{0x0000000000000001ull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull,
                      0x00000000FFFFFFFEull}};

// r = s + top 2^256 less p when that is not negative; the value is below 2p.
ZV_P256_INLINE void reduceOnce(Fe& r, const uint64_t* s, uint64_t top) {
    U128 t = static_cast<U128>(s[0]) - kP0;
    const uint64_t d0 = static_cast<uint64_t>(t);
    t = static_cast<U128>(s[1]) - kP1 - (static_cast<uint64_t>(t >> 64) & 1);
    const uint64_t d1 = static_cast<uint64_t>(t);
    t = static_cast<U128>(s[2]) - (static_cast<uint64_t>(t >> 64) & 1);
    const uint64_t d2 = static_cast<uint64_t>(t);
    t = static_cast<U128>(s[3]) - kP3 - (static_cast<uint64_t>(t >> 64) & 1);
    const uint64_t d3 = static_cast<uint64_t>(t);
    const uint64_t borrow = static_cast<uint64_t>(t >> 64) & 1;
    // Keep s when the subtraction went below zero and no top word covers it.
    const uint64_t keep = maskOfBit(borrow & ~top);
    r.v[0] = (s[0] & keep) | (d0 & ~keep);
    r.v[1] = (s[1] & keep) | (d1 & ~keep);
    r.v[2] = (s[2] & keep) | (d2 & ~keep);
    r.v[3] = (s[3] & keep) | (d3 & ~keep);
}

#if defined(ZV_P256_ASM_ADD)
// r = a + b and r = a - b mod p by the including file's assembly.
ZV_P256_INLINE void feAdd(Fe& r, const Fe& a, const Fe& b) { ZV_P256_ASM_ADD(r.v, a.v, b.v); }
ZV_P256_INLINE void feSub(Fe& r, const Fe& a, const Fe& b) { ZV_P256_ASM_SUB(r.v, a.v, b.v); }
#else
ZV_P256_INLINE void feAdd(Fe& r, const Fe& a, const Fe& b) {
    uint64_t s[4];
    uint64_t c = 0;
    for (int i = 0; i < 4; ++i) {
        const U128 t = static_cast<U128>(a.v[i]) + b.v[i] + c;
        s[i] = static_cast<uint64_t>(t);
        c = static_cast<uint64_t>(t >> 64);
    }
    reduceOnce(r, s, c);
}

ZV_P256_INLINE void feSub(Fe& r, const Fe& a, const Fe& b) {
    uint64_t d[4];
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const U128 t = static_cast<U128>(a.v[i]) - b.v[i] - borrow;
        d[i] = static_cast<uint64_t>(t);
        borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    const uint64_t m = maskOfBit(borrow);
    U128 t = static_cast<U128>(d[0]) + (kP0 & m);
    r.v[0] = static_cast<uint64_t>(t);
    t = static_cast<U128>(d[1]) + (kP1 & m) + static_cast<uint64_t>(t >> 64);
    r.v[1] = static_cast<uint64_t>(t);
    t = static_cast<U128>(d[2]) + static_cast<uint64_t>(t >> 64);
    r.v[2] = static_cast<uint64_t>(t);
    r.v[3] = d[3] + (kP3 & m) + static_cast<uint64_t>(t >> 64);
}
#endif

#if defined(ZV_P256_ASM_MUL)
// r = a b / R mod p and r = a^2 / R mod p by the including file's assembly.
ZV_P256_INLINE void feMul(Fe& r, const Fe& a, const Fe& b) { ZV_P256_ASM_MUL(r.v, a.v, b.v); }
ZV_P256_INLINE void feSqr(Fe& r, const Fe& a) { ZV_P256_ASM_SQR(r.v, a.v); }
#else
// Montgomery reduction of the 512-bit t (below p R): r = t / R mod p.
ZV_P256_INLINE void reduceWide(Fe& r, uint64_t* t) {
    uint64_t carryOut = 0;
    for (int i = 0; i < 4; ++i) {
        // t += m p 2^(64 i) with m = t[i]: m (2^64 - 1) + t[i] = m 2^64 clears limb i and
        // carries m; m (2^32 - 1) + m = m 2^32 at limb i + 1; limb i + 2 takes no product.
        const uint64_t m = t[i];
        U128 s = static_cast<U128>(t[i + 1]) + (static_cast<U128>(m) << 32);
        t[i + 1] = static_cast<uint64_t>(s);
        s = static_cast<U128>(t[i + 2]) + static_cast<uint64_t>(s >> 64);
        t[i + 2] = static_cast<uint64_t>(s);
        s = static_cast<U128>(m) * kP3 + t[i + 3] + static_cast<uint64_t>(s >> 64);
        t[i + 3] = static_cast<uint64_t>(s);
        s = static_cast<U128>(t[i + 4]) + static_cast<uint64_t>(s >> 64) + carryOut;
        t[i + 4] = static_cast<uint64_t>(s);
        carryOut = static_cast<uint64_t>(s >> 64);
    }
    reduceOnce(r, t + 4, carryOut);
}

// r = a b / R mod p. r may be a or b.
ZV_P256_INLINE void feMul(Fe& r, const Fe& a, const Fe& b) {
    uint64_t t[8];
    {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const U128 s = static_cast<U128>(a.v[j]) * b.v[0] + c;
            t[j] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        t[4] = c;
    }
    for (int i = 1; i < 4; ++i) {
        uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const U128 s = static_cast<U128>(a.v[j]) * b.v[i] + t[i + j] + c;
            t[i + j] = static_cast<uint64_t>(s);
            c = static_cast<uint64_t>(s >> 64);
        }
        t[i + 4] = c;
    }
    reduceWide(r, t);
}

// r = a^2 / R mod p: the six cross products once, doubled, plus the four squares.
ZV_P256_INLINE void feSqr(Fe& r, const Fe& a) {
    uint64_t t[8];
    U128 s = static_cast<U128>(a.v[1]) * a.v[0];
    t[1] = static_cast<uint64_t>(s);
    s = static_cast<U128>(a.v[2]) * a.v[0] + static_cast<uint64_t>(s >> 64);
    t[2] = static_cast<uint64_t>(s);
    s = static_cast<U128>(a.v[3]) * a.v[0] + static_cast<uint64_t>(s >> 64);
    t[3] = static_cast<uint64_t>(s);
    t[4] = static_cast<uint64_t>(s >> 64);
    s = static_cast<U128>(a.v[2]) * a.v[1] + t[3];
    t[3] = static_cast<uint64_t>(s);
    s = static_cast<U128>(a.v[3]) * a.v[1] + t[4] + static_cast<uint64_t>(s >> 64);
    t[4] = static_cast<uint64_t>(s);
    t[5] = static_cast<uint64_t>(s >> 64);
    s = static_cast<U128>(a.v[3]) * a.v[2] + t[5];
    t[5] = static_cast<uint64_t>(s);
    t[6] = static_cast<uint64_t>(s >> 64);
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] = t[1] << 1;
    s = static_cast<U128>(a.v[0]) * a.v[0];
    t[0] = static_cast<uint64_t>(s);
    uint64_t c = static_cast<uint64_t>(s >> 64);
    for (int i = 1; i < 4; ++i) {
        const U128 sq = static_cast<U128>(a.v[i]) * a.v[i];
        s = static_cast<U128>(t[2 * i - 1]) + c;
        t[2 * i - 1] = static_cast<uint64_t>(s);
        s = static_cast<U128>(t[2 * i]) + static_cast<uint64_t>(sq) + static_cast<uint64_t>(s >> 64);
        t[2 * i] = static_cast<uint64_t>(s);
        c = static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(s >> 64);
    }
    t[7] += c;
    reduceWide(r, t);
}

#endif

ZV_P256_INLINE void feSqrN(Fe& r, const Fe& a, int n) {
    feSqr(r, a);
    for (int i = 1; i < n; ++i) {
        feSqr(r, r);
    }
}

// r = a^(p - 2) = 1 / a (0 for 0) by a fixed addition chain: 255 squarings, 12 products.
// p - 2 = ones in bits 255..224 and 95..2, bits 192 and 0.
inline void feInv(Fe& r, const Fe& a) {
    Fe x2, x4, x8, x16, x32, t;
    feSqr(t, a);
    feMul(x2, t, a);  // a^(2^2 - 1)
    feSqrN(t, x2, 2);
    feMul(x4, t, x2);
    feSqrN(t, x4, 4);
    feMul(x8, t, x4);
    feSqrN(t, x8, 8);
    feMul(x16, t, x8);
    feSqrN(t, x16, 16);
    feMul(x32, t, x16);  // bits 255..224
    feSqrN(t, x32, 32);
    feMul(t, t, a);  // bit 192
    feSqrN(t, t, 128);
    feMul(t, t, x32);  // bits 95..64
    feSqrN(t, t, 32);
    feMul(t, t, x32);  // bits 63..32
    feSqrN(t, t, 16);
    feMul(t, t, x16);
    feSqrN(t, t, 8);
    feMul(t, t, x8);
    feSqrN(t, t, 4);
    feMul(t, t, x4);
    feSqrN(t, t, 2);
    feMul(t, t, x2);  // bits 3..2
    feSqrN(t, t, 2);
    feMul(r, t, a);  // bits 1..0 = 01
}

ZV_P256_INLINE uint64_t feIsZero(const Fe& a) { return maskIsZero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

ZV_P256_INLINE void feSelect(Fe& r, const Fe& a, uint64_t mask) {
    for (int i = 0; i < 4; ++i) {
        r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
    }
}

// The Montgomery form of a big-endian 32-byte value (any value below 2^256: the product with
// R^2 reduces it).
inline void feFromBytes(Fe& r, const uint8_t* b) {
    Fe v;
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) {
            w = (w << 8) | b[(3 - i) * 8 + j];
        }
        v.v[i] = w;
    }
    feMul(r, v, kRR);
}

inline void feToBytes(uint8_t* out, const Fe& a) {
    const Fe unit = {{1, 0, 0, 0}};
    Fe v;
    feMul(v, a, unit);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            out[(3 - i) * 8 + j] = static_cast<uint8_t>(v.v[i] >> (56 - 8 * j));
        }
    }
}

struct Jac {
    Fe x, y, z;
};

ZV_P256_INLINE void jacSelect(Jac& r, const Jac& a, uint64_t mask) {
    feSelect(r.x, a.x, mask);
    feSelect(r.y, a.y, mask);
    feSelect(r.z, a.z, mask);
}

// r = a / 2 mod p: a, plus p when a is odd (under a mask), shifted right by one bit.
ZV_P256_INLINE void feHalf(Fe& r, const Fe& a) {
    const uint64_t m = maskOfBit(a.v[0]);
    U128 t = static_cast<U128>(a.v[0]) + (kP0 & m);
    const uint64_t s0 = static_cast<uint64_t>(t);
    t = static_cast<U128>(a.v[1]) + (kP1 & m) + static_cast<uint64_t>(t >> 64);
    const uint64_t s1 = static_cast<uint64_t>(t);
    t = static_cast<U128>(a.v[2]) + static_cast<uint64_t>(t >> 64);
    const uint64_t s2 = static_cast<uint64_t>(t);
    t = static_cast<U128>(a.v[3]) + (kP3 & m) + static_cast<uint64_t>(t >> 64);
    const uint64_t s3 = static_cast<uint64_t>(t);
    const uint64_t top = static_cast<uint64_t>(t >> 64);
    r.v[0] = (s0 >> 1) | (s1 << 63);
    r.v[1] = (s1 >> 1) | (s2 << 63);
    r.v[2] = (s2 >> 1) | (s3 << 63);
    r.v[3] = (s3 >> 1) | (top << 63);
}

// r = 2 P (dbl-2001-b for a = -3: 4 products, 4 squares), arranged around S = 2 Y as
// Z3 = S Z, 4 beta = X S^2 and 8 gamma^2 = (S^2)^2 / 2, which takes fewer sums than the
// formula's own order. The point at infinity stays there (Z3 = 0); P-256 has no point of
// order 2. r may be P.
inline void jacDouble(Jac& r, const Jac& P) {
    Fe s, delta, alpha, beta4, t, u;
    feAdd(s, P.y, P.y);
    feSqr(delta, P.z);
    Fe z3;
    feMul(z3, s, P.z);
    feSqr(s, s);  // 4 gamma = 4 Y^2
    // alpha = 3 (X - delta)(X + delta).
    feSub(t, P.x, delta);
    feAdd(u, P.x, delta);
    feMul(alpha, t, u);
    feAdd(t, alpha, alpha);
    feAdd(alpha, t, alpha);
    feMul(beta4, s, P.x);  // 4 beta = 4 X Y^2
    feSqr(s, s);
    feHalf(s, s);  // 8 gamma^2
    // X3 = alpha^2 - 8 beta.
    feSqr(t, alpha);
    feAdd(u, beta4, beta4);
    feSub(r.x, t, u);
    // Y3 = alpha (4 beta - X3) - 8 gamma^2.
    feSub(t, beta4, r.x);
    feMul(t, alpha, t);
    feSub(r.y, t, s);
    r.z = z3;
}

// The sum of two finite points P + Q with P != Q, by add-1998-cmo-2 (12 products, 4
// squares): correct also for P = -Q (Z3 = 0). h and rr are left for the caller's check of the
// case P = Q (both zero). r may be P or Q.
inline void jacAddCore(Jac& r, const Jac& P, const Jac& Q, Fe& h, Fe& rr) {
    Fe z1z1, z2z2, u1, u2, s1, s2, hh, hhh, v, t;
    feSqr(z1z1, P.z);
    feSqr(z2z2, Q.z);
    feMul(u1, P.x, z2z2);
    feMul(u2, Q.x, z1z1);
    feMul(t, Q.z, z2z2);
    feMul(s1, P.y, t);
    feMul(t, P.z, z1z1);
    feMul(s2, Q.y, t);
    feSub(h, u2, u1);
    feSub(rr, s2, s1);
    feSqr(hh, h);
    feMul(hhh, hh, h);
    feMul(v, u1, hh);
    // X3 = R^2 - H^3 - 2 V.
    feSqr(t, rr);
    feSub(t, t, hhh);
    feSub(t, t, v);
    feSub(t, t, v);
    // Y3 = R (V - X3) - S1 H^3.
    feSub(v, v, t);
    feMul(v, rr, v);
    feMul(s1, s1, hhh);
    // Z3 = Z1 Z2 H.
    feMul(u1, P.z, Q.z);
    feMul(r.z, u1, h);
    feSub(r.y, v, s1);
    r.x = t;
}

// The same with Q affine (Z2 = 1): 8 products, 3 squares.
inline void jacAddAffineCore(Jac& r, const Jac& P, const Affine& Q, Fe& h, Fe& rr) {
    Fe z1z1, u2, s2, hh, hhh, v, t;
    feSqr(z1z1, P.z);
    feMul(u2, Q.x, z1z1);
    feMul(t, P.z, z1z1);
    feMul(s2, Q.y, t);
    feSub(h, u2, P.x);
    feSub(rr, s2, P.y);
    feSqr(hh, h);
    feMul(hhh, hh, h);
    feMul(v, P.x, hh);
    feSqr(t, rr);
    feSub(t, t, hhh);
    feSub(t, t, v);
    feSub(t, t, v);
    feSub(v, v, t);
    feMul(v, rr, v);
    feMul(s2, P.y, hhh);
    feMul(r.z, P.z, h);
    feSub(r.y, v, s2);
    r.x = t;
}

// ---- Secret scalars: constant time -------------------------------------------------------

// The 4-bit digit w (0 = least significant) of a big-endian 32-byte scalar.
ZV_P256_INLINE uint64_t nibble(const uint8_t* k, int w) {
    return (static_cast<uint64_t>(k[31 - w / 2]) >> (4 * (w & 1))) & 0xF;
}

// Writes the affine coordinates of P (0, 0 for the point at infinity) and returns all ones
// when P is the point at infinity.
inline uint64_t toAffineBytes(const Jac& P, uint8_t* rx, uint8_t* ry) {
    Fe zi, zi2, t;
    feInv(zi, P.z);
    feSqr(zi2, zi);
    feMul(t, P.x, zi2);
    feToBytes(rx, t);
    feMul(zi2, zi2, zi);
    feMul(t, P.y, zi2);
    feToBytes(ry, t);
    return feIsZero(P.z);
}

// The signed 5-bit window w of a secret scalar (Booth's recoding): from the bits 5 w - 1 ..
// 5 w + 4 of k (little-endian limbs with a zero limb above; bit -1 is 0), the digit's
// magnitude 0 .. 16 and a mask of all ones when it is negative. The digits d_w, w = 0 .. 51,
// give k = sum d_w 32^w. Only the window's position chooses the limbs and shifts.
ZV_P256_INLINE uint64_t boothDigit(const uint64_t* k, int w, uint64_t& negative) {
    uint64_t bits;
    if (w == 0) {
        bits = (k[0] << 1) & 63;
    } else {
        const int pos = 5 * w - 1;
        const int shift = pos % 64;
        bits = k[pos / 64] >> shift;
        if (shift > 58) {
            bits |= k[pos / 64 + 1] << (64 - shift);
        }
        bits &= 63;
    }
    negative = maskOfBit(bits >> 5);
    // A negative digit is -(64 - bits) / 2 = -((63 - bits) + 1) / 2.
    return ((bits ^ (negative & 63)) + 1) >> 1;
}

ZV_P256_INLINE void feNeg(Fe& r, const Fe& a) {
    const Fe zero = {{0, 0, 0, 0}};
    feSub(r, zero, a);
}

// k P for a secret k below n and a point P of the curve (affine, big-endian), into rx, ry.
// Signed 5-bit windows (Booth's recoding) from the top over a table of 1P .. 16P, each
// digit's multiple read by a scan of the whole table and negated under a mask. For k < n no
// addition meets equal or opposite points: before the addition of digit d_w the
// accumulator is 32 K P with 0 <= 32 K <= k / 32^w + 32, so 32 K = +-d_w (mod n), 0 < |d_w| <=
// 16, needs w = 0 and k - 2 d_0 = n (or k = 0 mod n); as d_0 = k mod 32 that makes d_0 =
// -n mod 32 = 15, so k = n + 30. The accumulator at infinity (K = 0: leading zero digits) and
// the digit 0 are chosen by masks.
inline uint64_t multiplySecret(const uint8_t* k, const uint8_t* px, const uint8_t* py,
                               uint8_t* rx, uint8_t* ry) {
    static_assert((0xF3B9CAC2FC632551ull & 31) == 17, "the case analysis above uses n mod 32");
    Affine p;
    feFromBytes(p.x, px);
    feFromBytes(p.y, py);
    // table[j - 1] = j P: the even multiples by doubling, the odd ones by adding P.
    Jac table[16];
    table[0].x = p.x;
    table[0].y = p.y;
    table[0].z = kOne;
    Fe h, rr;
    for (int j = 2; j <= 16; ++j) {
        if (j % 2 == 0) {
            jacDouble(table[j - 1], table[j / 2 - 1]);
        } else {
            jacAddAffineCore(table[j - 1], table[j - 2], p, h, rr);
        }
    }
    uint64_t limbs[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            limbs[i] = (limbs[i] << 8) | k[(3 - i) * 8 + j];
        }
    }
    Jac acc = {};
    Jac chosen;  // one stack slot for every window's pick, wiped once at the end
    Fe negY;
    for (int w = 51; w >= 0; --w) {
        if (w != 51) {
            for (int d = 0; d < 5; ++d) {
                jacDouble(acc, acc);
            }
        }
        uint64_t negative;
        const uint64_t digit = boothDigit(limbs, w, negative);
        chosen = Jac{};
        for (uint64_t i = 1; i <= 16; ++i) {
            jacSelect(chosen, table[i - 1], maskIsZero(i ^ digit));
        }
        feNeg(negY, chosen.y);
        feSelect(chosen.y, negY, negative);
        Jac sum;
        jacAddCore(sum, acc, chosen, h, rr);
        jacSelect(sum, chosen, feIsZero(acc.z));
        jacSelect(sum, acc, maskIsZero(digit));
        acc = sum;
    }
    const uint64_t infinity = toAffineBytes(acc, rx, ry);
    zavora::os::secureZero(table, sizeof table);
    zavora::os::secureZero(&chosen, sizeof chosen);
    zavora::os::secureZero(&acc, sizeof acc);
    zavora::os::secureZero(&negY, sizeof negY);
    zavora::os::secureZero(limbs, sizeof limbs);
    zavora::os::secureZero(&p, sizeof p);
    return infinity;
}

// Fills the fixed-base table of G: row w holds j 16^w G for j = 1 .. 15, affine. All points
// are computed in Jacobian form, then made affine with one inversion (Montgomery's trick).
// False when memory runs out.
inline bool buildBaseTable(Affine* table, const uint8_t* gx, const uint8_t* gy) {
    constexpr int kCount = kBaseWindows * kRowSize;
    Jac* jac = new (std::nothrow) Jac[kCount];
    Fe* prefix = new (std::nothrow) Fe[kCount];
    if (jac == nullptr || prefix == nullptr) {
        delete[] jac;
        delete[] prefix;
        return false;
    }
    Jac base;
    feFromBytes(base.x, gx);
    feFromBytes(base.y, gy);
    base.z = kOne;
    Fe h, rr;
    for (int w = 0; w < kBaseWindows; ++w) {
        Jac* row = jac + w * kRowSize;
        row[0] = base;
        jacDouble(row[1], base);
        for (int j = 2; j < kRowSize; ++j) {
            jacAddCore(row[j], row[j - 1], base, h, rr);
        }
        jacDouble(base, row[7]);  // 16 base = 2 (8 base)
    }
    // prefix[i] = z_0 ... z_i; one inversion, then walk back.
    prefix[0] = jac[0].z;
    for (int i = 1; i < kCount; ++i) {
        feMul(prefix[i], prefix[i - 1], jac[i].z);
    }
    Fe inv;
    feInv(inv, prefix[kCount - 1]);
    for (int i = kCount - 1; i >= 0; --i) {
        Fe zi;
        if (i > 0) {
            feMul(zi, inv, prefix[i - 1]);
            feMul(inv, inv, jac[i].z);
        } else {
            zi = inv;
        }
        Fe zi2;
        feSqr(zi2, zi);
        feMul(table[i].x, jac[i].x, zi2);
        feMul(zi2, zi2, zi);
        feMul(table[i].y, jac[i].y, zi2);
    }
    delete[] jac;
    delete[] prefix;
    return true;
}

// k G for a secret k below n from the fixed-base table: one mixed addition per 4-bit digit
// and no doubling, each point read by a scan of its whole row. The accumulator holds
// (k mod 16^w) G, below 16^w G, and the added point d 16^w G (d >= 1) is below n G, so the
// two are never equal; their sum is the point at infinity only for k = n. Leading zero
// digits and zero digits are chosen by masks.
inline uint64_t multiplyBaseSecret(const Affine* table, const uint8_t* k, uint8_t* rx,
                                   uint8_t* ry) {
    Jac acc = {};
    Jac chosen;  // one stack slot for every window's pick, wiped once at the end
    Fe h, rr;
    for (int w = 0; w < kBaseWindows; ++w) {
        const uint64_t digit = nibble(k, w);
        const Affine* row = table + w * kRowSize;
        chosen = Jac{};
        for (uint64_t j = 1; j <= kRowSize; ++j) {
            const uint64_t mask = maskIsZero(j ^ digit);
            feSelect(chosen.x, row[j - 1].x, mask);
            feSelect(chosen.y, row[j - 1].y, mask);
        }
        Jac sum;
        jacAddAffineCore(sum, acc, Affine{chosen.x, chosen.y}, h, rr);
        chosen.z = kOne;
        jacSelect(sum, chosen, feIsZero(acc.z));
        jacSelect(sum, acc, maskIsZero(digit));
        acc = sum;
    }
    const uint64_t infinity = toAffineBytes(acc, rx, ry);
    zavora::os::secureZero(&chosen, sizeof chosen);
    zavora::os::secureZero(&acc, sizeof acc);
    return infinity;
}

// ---- Public scalars: variable time -------------------------------------------------------

// r = the sum from an addition core, or 2 P when the core met equal points (h = rr = 0).
inline void settlePublicSum(Jac& r, const Jac& P, const Jac& sum, const Fe& h, const Fe& rr) {
    if (feIsZero(h) != 0 && feIsZero(rr) != 0) {
        jacDouble(r, P);
    } else {
        r = sum;
    }
}

// r = P + Q for any points, infinity and P = Q included.
inline void jacAddPublic(Jac& r, const Jac& P, const Jac& Q) {
    if (feIsZero(P.z) != 0) {
        r = Q;
        return;
    }
    if (feIsZero(Q.z) != 0) {
        r = P;
        return;
    }
    Fe h, rr;
    Jac sum;
    jacAddCore(sum, P, Q, h, rr);
    settlePublicSum(r, P, sum, h, rr);
}

inline void jacAddAffinePublic(Jac& r, const Jac& P, const Affine& Q) {
    if (feIsZero(P.z) != 0) {
        r.x = Q.x;
        r.y = Q.y;
        r.z = kOne;
        return;
    }
    Fe h, rr;
    Jac sum;
    jacAddAffineCore(sum, P, Q, h, rr);
    settlePublicSum(r, P, sum, h, rr);
}

// The width-5 NAF of a big-endian 32-byte scalar: digits odd in -15 .. 15 or 0, at least 4
// zeros after each non-zero one, least significant first; 257 digits.
inline void wnaf5(const uint8_t* k, int8_t* digits) {
    uint64_t v[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) {
        v[(31 - i) / 8] |= static_cast<uint64_t>(k[i]) << (8 * ((31 - i) % 8));
    }
    for (int i = 0; i < 257; ++i) {
        int d = 0;
        if ((v[0] & 1) != 0) {
            d = static_cast<int>(v[0] & 31);
            if (d >= 16) {
                d -= 32;
            }
            if (d > 0) {
                U128 t = static_cast<U128>(v[0]) - static_cast<uint64_t>(d);
                v[0] = static_cast<uint64_t>(t);
                uint64_t borrow = static_cast<uint64_t>(t >> 64) & 1;
                for (int j = 1; j < 5; ++j) {
                    t = static_cast<U128>(v[j]) - borrow;
                    v[j] = static_cast<uint64_t>(t);
                    borrow = static_cast<uint64_t>(t >> 64) & 1;
                }
            } else {
                U128 t = static_cast<U128>(v[0]) + static_cast<uint64_t>(-d);
                v[0] = static_cast<uint64_t>(t);
                uint64_t carry = static_cast<uint64_t>(t >> 64);
                for (int j = 1; j < 5; ++j) {
                    t = static_cast<U128>(v[j]) + carry;
                    v[j] = static_cast<uint64_t>(t);
                    carry = static_cast<uint64_t>(t >> 64);
                }
            }
        }
        digits[i] = static_cast<int8_t>(d);
        for (int j = 0; j < 4; ++j) {
            v[j] = (v[j] >> 1) | (v[j + 1] << 63);
        }
        v[4] >>= 1;
    }
}

// u1 G + u2 Q for public scalars (big-endian, 32 bytes each) and an affine Q; the affine
// result into rx, ry. False when the sum is the point at infinity. u1 G comes from the
// fixed-base table (one addition per non-zero digit), u2 Q from a width-5 NAF over the odd
// multiples Q .. 15 Q.
inline bool mulAddPublic(const Affine* table, const uint8_t* u1, const uint8_t* u2,
                         const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry) {
    Jac accG = {};
    for (int w = 0; w < kBaseWindows; ++w) {
        const uint64_t digit = nibble(u1, w);
        if (digit != 0) {
            jacAddAffinePublic(accG, accG, table[w * kRowSize + digit - 1]);
        }
    }
    Jac odd[8];
    feFromBytes(odd[0].x, qx);
    feFromBytes(odd[0].y, qy);
    odd[0].z = kOne;
    Jac q2;
    jacDouble(q2, odd[0]);
    for (int i = 1; i < 8; ++i) {
        jacAddPublic(odd[i], odd[i - 1], q2);
    }
    int8_t digits[257];
    wnaf5(u2, digits);
    int top = 256;
    while (top >= 0 && digits[top] == 0) {
        --top;
    }
    Jac acc = {};
    for (int i = top; i >= 0; --i) {
        jacDouble(acc, acc);
        const int d = digits[i];
        if (d > 0) {
            jacAddPublic(acc, acc, odd[d / 2]);
        } else if (d < 0) {
            Jac neg = odd[-d / 2];
            feNeg(neg.y, neg.y);
            jacAddPublic(acc, acc, neg);
        }
    }
    jacAddPublic(acc, acc, accG);
    if (feIsZero(acc.z) != 0) {
        return false;
    }
    toAffineBytes(acc, rx, ry);
    return true;
}

// Whether the affine (x, y), both below p, satisfies y^2 = x^3 - 3 x + b.
inline bool isOnCurve(const uint8_t* x, const uint8_t* y, const uint8_t* b) {
    Fe ex, ey, eb, lhs, rhs, t;
    feFromBytes(ex, x);
    feFromBytes(ey, y);
    feFromBytes(eb, b);
    feSqr(lhs, ey);
    feSqr(rhs, ex);
    feMul(rhs, rhs, ex);
    feAdd(t, ex, ex);
    feAdd(t, t, ex);
    feSub(rhs, rhs, t);
    feAdd(rhs, rhs, eb);
    feSub(t, lhs, rhs);
    return feIsZero(t) != 0;
}

#undef ZV_P256_INLINE

}  // namespace ZV_P256_NS

namespace ZV_P256_NS {

// The entry points of this build.
inline bool isOnCurveEntry(const uint8_t* x, const uint8_t* y) {
    return isOnCurve(x, y, zavora::p256::kB);
}
inline bool buildBaseTableEntry(zavora::p256::Affine* table) {
    return buildBaseTable(table, zavora::p256::kGx, zavora::p256::kGy);
}
inline void mulEntry(Fe& r, const Fe& a, const Fe& b) { feMul(r, a, b); }
inline void sqrEntry(Fe& r, const Fe& a) { feSqr(r, a); }
inline void addEntry(Fe& r, const Fe& a, const Fe& b) { feAdd(r, a, b); }
inline void subEntry(Fe& r, const Fe& a, const Fe& b) { feSub(r, a, b); }

inline constexpr zavora::p256::Kernels kKernels = {
    multiplySecret, multiplyBaseSecret, mulAddPublic, isOnCurveEntry, buildBaseTableEntry,
    mulEntry,       sqrEntry,           addEntry,     subEntry,       feInv,
    feFromBytes,    feToBytes};

}  // namespace ZV_P256_NS
