#pragma once
// Fixed-width arithmetic of the prime curves: field elements as arrays of 64-bit limbs, points
// in homogeneous projective coordinates with complete addition formulas, and the scalar
// multiplications built on them. Internal to lib/crypto/ec (EcArith.cpp instantiates it).
//
// Two fields share the point code:
//  - MontField<N>: any odd prime below 2^(64 N), elements held in Montgomery form (x R mod p,
//    R = 2^(64 N)); every curve of the table.
//  - K1Field: p = 2^256 - 2^32 - 977 (secp256k1), elements in normal form, products reduced
//    with the special form of p instead of Montgomery's reduction.
//
// Constant time: field operations, point addition, the table reads and the fixed-window
// multiplication branch only on loop counters and public sizes; every choice that depends on
// a value is made with masks. Only eccMulAdd (verification: public scalars) and the inversion
// (whose exponent p - 2 is public) branch, and only on public bits.

#include <cstdint>
#include <cstring>

#include "core/os/SecureZero.h"

namespace zavora::ec {

__extension__ typedef unsigned __int128 U128;

#define ZV_EC_INLINE __attribute__((always_inline)) inline

// Hides a value from the optimiser so that selections on it stay arithmetic.
ZV_EC_INLINE uint64_t opaque(uint64_t x) {
    __asm__("" : "+r"(x));
    return x;
}

// All ones when the low bit is set, else zero.
ZV_EC_INLINE uint64_t maskOfBit(uint64_t bit) { return opaque(0 - (bit & 1)); }

// All ones when x is zero, else zero.
ZV_EC_INLINE uint64_t maskIsZero(uint64_t x) { return maskOfBit(~((x | (0 - x)) >> 63)); }

// Limb arrays shared by both fields: p, and addition and subtraction modulo p of reduced
// values (below p).
template <int N>
struct PrimeBase {
    static constexpr int Limbs = N;
    struct Elem {
        uint64_t v[N];
    };

    uint64_t p[N];

    // r = a + b mod p.
    ZV_EC_INLINE void add(Elem& r, const Elem& a, const Elem& b) const {
        uint64_t s[N];
        uint64_t carry = 0;
        for (int i = 0; i < N; ++i) {
            U128 t = static_cast<U128>(a.v[i]) + b.v[i] + carry;
            s[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        reduceOnce(r, s, carry);
    }

    // r = a - b mod p.
    ZV_EC_INLINE void sub(Elem& r, const Elem& a, const Elem& b) const {
        uint64_t borrow = 0;
        uint64_t d[N];
        for (int i = 0; i < N; ++i) {
            U128 t = static_cast<U128>(a.v[i]) - b.v[i] - borrow;
            d[i] = static_cast<uint64_t>(t);
            borrow = static_cast<uint64_t>(t >> 64) & 1;
        }
        const uint64_t mask = maskOfBit(borrow);
        uint64_t carry = 0;
        for (int i = 0; i < N; ++i) {
            U128 t = static_cast<U128>(d[i]) + (p[i] & mask) + carry;
            r.v[i] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }

    // r = s + top 2^(64 N) reduced by one subtraction of p when that does not go below zero;
    // the caller guarantees a value below 2p.
    ZV_EC_INLINE void reduceOnce(Elem& r, const uint64_t* s, uint64_t top) const {
        uint64_t d[N];
        uint64_t borrow = 0;
        for (int i = 0; i < N; ++i) {
            U128 t = static_cast<U128>(s[i]) - p[i] - borrow;
            d[i] = static_cast<uint64_t>(t);
            borrow = static_cast<uint64_t>(t >> 64) & 1;
        }
        // Keep s when the subtraction borrowed and no top word covers the borrow.
        const uint64_t keep = maskOfBit(borrow & ~top);
        for (int i = 0; i < N; ++i) {
            r.v[i] = (s[i] & keep) | (d[i] & ~keep);
        }
    }

    // All ones when a is zero.
    static ZV_EC_INLINE uint64_t isZero(const Elem& a) {
        uint64_t acc = 0;
        for (int i = 0; i < N; ++i) {
            acc |= a.v[i];
        }
        return maskIsZero(acc);
    }
    // All ones when a equals b (both reduced).
    static ZV_EC_INLINE uint64_t equal(const Elem& a, const Elem& b) {
        uint64_t acc = 0;
        for (int i = 0; i < N; ++i) {
            acc |= a.v[i] ^ b.v[i];
        }
        return maskIsZero(acc);
    }
    // r = a where the mask is set.
    static ZV_EC_INLINE void select(Elem& r, const Elem& a, uint64_t mask) {
        for (int i = 0; i < N; ++i) {
            r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
        }
    }
    static ZV_EC_INLINE void setZero(Elem& r) {
        for (int i = 0; i < N; ++i) {
            r.v[i] = 0;
        }
    }

    // Limbs from big-endian bytes (at most 8 N of them).
    static void limbsFromBytes(uint64_t* out, const uint8_t* bytes, int len) {
        for (int i = 0; i < N; ++i) {
            out[i] = 0;
        }
        for (int i = 0; i < len; ++i) {
            const int bit = 8 * (len - 1 - i);
            out[bit / 64] |= static_cast<uint64_t>(bytes[i]) << (bit % 64);
        }
    }
    // Big-endian bytes of the limbs, len bytes (the value must fit).
    static void limbsToBytes(uint8_t* out, const uint64_t* limbs, int len) {
        for (int i = 0; i < len; ++i) {
            const int bit = 8 * (len - 1 - i);
            out[i] = static_cast<uint8_t>(limbs[bit / 64] >> (bit % 64));
        }
    }
};

// The field of an odd prime p below 2^(64 N), elements in Montgomery form.
template <int N>
struct MontField : PrimeBase<N> {
    using Elem = typename PrimeBase<N>::Elem;
    using PrimeBase<N>::p;

    uint64_t pInv = 0;  // -1/p mod 2^64
    Elem rr{};          // R^2 mod p, normal form
    Elem oneM{};        // 1 in Montgomery form: R mod p
    uint64_t pMinus2[N]{};

    // p from big-endian bytes (len at most 8 N; p odd, above 3). Derives the constants.
    void init(const uint8_t* pBytes, int len) {
        PrimeBase<N>::limbsFromBytes(p, pBytes, len);
        uint64_t x = p[0];
        for (int i = 0; i < 5; ++i) {
            x *= 2 - p[0] * x;
        }
        pInv = 0 - x;
        // 2^(64 N) mod p and 2^(128 N) mod p by doublings of 1.
        Elem v{};
        v.v[0] = 1;
        for (int i = 0; i < 64 * N; ++i) {
            this->add(v, v, v);
        }
        oneM = v;
        for (int i = 0; i < 64 * N; ++i) {
            this->add(v, v, v);
        }
        rr = v;
        uint64_t borrow = 2;
        for (int i = 0; i < N; ++i) {
            U128 t = static_cast<U128>(p[i]) - borrow;
            pMinus2[i] = static_cast<uint64_t>(t);
            borrow = static_cast<uint64_t>(t >> 64) & 1;
        }
    }

    // r = a b / R mod p (coarsely integrated operand scanning). a b < R p keeps the sum
    // below 2p before the last subtraction. r may be a or b.
    ZV_EC_INLINE void mulMont(Elem& r, const Elem& a, const Elem& b) const {
        uint64_t t[N + 2];
        for (int j = 0; j < N + 2; ++j) {
            t[j] = 0;
        }
        for (int i = 0; i < N; ++i) {
            uint64_t c = 0;
            for (int j = 0; j < N; ++j) {
                U128 s = static_cast<U128>(a.v[j]) * b.v[i] + t[j] + c;
                t[j] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            U128 s = static_cast<U128>(t[N]) + c;
            t[N] = static_cast<uint64_t>(s);
            t[N + 1] = static_cast<uint64_t>(s >> 64);
            const uint64_t m = t[0] * pInv;
            s = static_cast<U128>(m) * p[0] + t[0];
            c = static_cast<uint64_t>(s >> 64);
            for (int j = 1; j < N; ++j) {
                s = static_cast<U128>(m) * p[j] + t[j] + c;
                t[j - 1] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            s = static_cast<U128>(t[N]) + c;
            t[N - 1] = static_cast<uint64_t>(s);
            t[N] = t[N + 1] + static_cast<uint64_t>(s >> 64);
        }
        this->reduceOnce(r, t, t[N]);
    }

    ZV_EC_INLINE void mul(Elem& r, const Elem& a, const Elem& b) const { mulMont(r, a, b); }
    ZV_EC_INLINE void sqr(Elem& r, const Elem& a) const { mulMont(r, a, a); }
    const Elem& one() const { return oneM; }

    // The element of a big-endian value below 2^(64 N) (reduced modulo p on the way).
    void fromBytes(Elem& r, const uint8_t* bytes, int len) const {
        Elem v;
        PrimeBase<N>::limbsFromBytes(v.v, bytes, len);
        mulMont(r, v, rr);
    }
    // The big-endian bytes (len of them) of the element's value.
    void toBytes(uint8_t* out, int len, const Elem& a) const {
        Elem unit{};
        unit.v[0] = 1;
        Elem v;
        mulMont(v, a, unit);
        PrimeBase<N>::limbsToBytes(out, v.v, len);
    }
    // r = a^(p - 2) = 1/a (0 for 0). The exponent is public: square and multiply.
    void inv(Elem& r, const Elem& a) const { powPublic(r, a, pMinus2); }

    void powPublic(Elem& r, const Elem& a, const uint64_t* e) const {
        Elem acc = oneM;
        for (int i = 64 * N - 1; i >= 0; --i) {
            sqr(acc, acc);
            if ((e[i / 64] >> (i % 64)) & 1) {
                mul(acc, acc, a);
            }
        }
        r = acc;
    }
};

// The field of secp256k1's prime p = 2^256 - 2^32 - 977, elements in normal form.
struct K1Field : PrimeBase<4> {
    // 2^256 mod p.
    static constexpr uint64_t kFold = 0x1000003D1ull;
    Elem oneN{};
    uint64_t pMinus2[4]{};

    K1Field() {
        p[0] = 0xFFFFFFFEFFFFFC2Full;
        p[1] = p[2] = p[3] = ~0ull;
        oneN.v[0] = 1;
        pMinus2[0] = p[0] - 2;
        pMinus2[1] = pMinus2[2] = pMinus2[3] = ~0ull;
    }

    // r = a b mod p: the 512-bit product, whose high half is folded in twice with
    // 2^256 = 2^32 + 977 (mod p), then one masked subtraction of p.
    ZV_EC_INLINE void mul(Elem& r, const Elem& a, const Elem& b) const {
        uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 4; ++i) {
            uint64_t c = 0;
            for (int j = 0; j < 4; ++j) {
                U128 s = static_cast<U128>(a.v[j]) * b.v[i] + t[i + j] + c;
                t[i + j] = static_cast<uint64_t>(s);
                c = static_cast<uint64_t>(s >> 64);
            }
            t[i + 4] = c;
        }
        reduceWide(r, t);
    }
    ZV_EC_INLINE void sqr(Elem& r, const Elem& a) const { mul(r, a, a); }

    ZV_EC_INLINE void reduceWide(Elem& r, const uint64_t* t) const {
        uint64_t s[4];
        uint64_t c = 0;
        for (int i = 0; i < 4; ++i) {
            U128 x = static_cast<U128>(t[4 + i]) * kFold + t[i] + c;
            s[i] = static_cast<uint64_t>(x);
            c = static_cast<uint64_t>(x >> 64);
        }
        // c < 2^34: fold it once more; a carry out of that leaves s small, so the third fold
        // cannot carry out.
        U128 x = static_cast<U128>(c) * kFold + s[0];
        s[0] = static_cast<uint64_t>(x);
        uint64_t carry = static_cast<uint64_t>(x >> 64);
        for (int i = 1; i < 4; ++i) {
            x = static_cast<U128>(s[i]) + carry;
            s[i] = static_cast<uint64_t>(x);
            carry = static_cast<uint64_t>(x >> 64);
        }
        x = static_cast<U128>(s[0]) + (kFold & maskOfBit(carry));
        s[0] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
        for (int i = 1; i < 4; ++i) {
            x = static_cast<U128>(s[i]) + carry;
            s[i] = static_cast<uint64_t>(x);
            carry = static_cast<uint64_t>(x >> 64);
        }
        reduceOnce(r, s, 0);
    }

    const Elem& one() const { return oneN; }
    // A 256-bit big-endian value, less p once when not below p.
    void fromBytes(Elem& r, const uint8_t* bytes, int len) const {
        uint64_t v[4];
        limbsFromBytes(v, bytes, len);
        reduceOnce(r, v, 0);
    }
    void toBytes(uint8_t* out, int len, const Elem& a) const { limbsToBytes(out, a.v, len); }
    void inv(Elem& r, const Elem& a) const {
        Elem acc = oneN;
        for (int i = 255; i >= 0; --i) {
            sqr(acc, acc);
            if ((pMinus2[i / 64] >> (i % 64)) & 1) {
                mul(acc, acc, a);
            }
        }
        r = acc;
    }
};

// A curve y^2 = x^3 + a x + b over the field F, with a, b and 3b as field elements.
template <class F>
struct EcCurveOps {
    using Elem = typename F::Elem;
    struct Point {
        Elem x, y, z;
    };

    F f;
    Elem a{};
    Elem b{};
    Elem b3{};
    // a = p - 3: the shorter formulas of that case (a public property of the curve).
    bool aMinus3 = false;

    void setCoefficients(const uint8_t* aBytes, const uint8_t* bBytes, int len) {
        f.fromBytes(a, aBytes, len);
        f.fromBytes(b, bBytes, len);
        f.add(b3, b, b);
        f.add(b3, b3, b);
        Elem t;
        f.add(t, a, f.one());
        f.add(t, t, f.one());
        f.add(t, t, f.one());
        aMinus3 = F::isZero(t) != 0;
    }

    // The point at infinity (0, 1, 0).
    void setInfinity(Point& r) const {
        F::setZero(r.x);
        r.y = f.one();
        F::setZero(r.z);
    }
    // The projective point of affine coordinates (big-endian, len bytes each).
    void fromAffineBytes(Point& r, const uint8_t* x, const uint8_t* y, int len) const {
        f.fromBytes(r.x, x, len);
        f.fromBytes(r.y, y, len);
        r.z = f.one();
    }

    // r = P + Q, complete (Renes, Costello and Batina 2016, algorithms 1 and 4): correct for
    // every pair of points of a prime-order curve, equal, opposite or at infinity, without a
    // branch on the points. r may be P or Q.
    void eccProjectiveAdd(Point& r, const Point& P, const Point& Q) const {
        if (aMinus3) {
            addMinus3(r, P, Q);
        } else {
            addGeneral(r, P, Q);
        }
    }

    // r = 2P, complete (the same paper, algorithms 3 and 6). r may be P.
    void eccProjectiveDouble(Point& r, const Point& P) const {
        if (aMinus3) {
            doubleMinus3(r, P);
        } else {
            doubleGeneral(r, P);
        }
    }

    void addGeneral(Point& r, const Point& P, const Point& Q) const {
        Elem t0, t1, t2, t3, t4, t5, X3, Y3, Z3;
        f.mul(t0, P.x, Q.x);
        f.mul(t1, P.y, Q.y);
        f.mul(t2, P.z, Q.z);
        f.add(t3, P.x, P.y);
        f.add(t4, Q.x, Q.y);
        f.mul(t3, t3, t4);
        f.add(t4, t0, t1);
        f.sub(t3, t3, t4);
        f.add(t4, P.x, P.z);
        f.add(t5, Q.x, Q.z);
        f.mul(t4, t4, t5);
        f.add(t5, t0, t2);
        f.sub(t4, t4, t5);
        f.add(t5, P.y, P.z);
        f.add(X3, Q.y, Q.z);
        f.mul(t5, t5, X3);
        f.add(X3, t1, t2);
        f.sub(t5, t5, X3);
        f.mul(Z3, a, t4);
        f.mul(X3, b3, t2);
        f.add(Z3, X3, Z3);
        f.sub(X3, t1, Z3);
        f.add(Z3, t1, Z3);
        f.mul(Y3, X3, Z3);
        f.add(t1, t0, t0);
        f.add(t1, t1, t0);
        f.mul(t2, a, t2);
        f.mul(t4, b3, t4);
        f.add(t1, t1, t2);
        f.sub(t2, t0, t2);
        f.mul(t2, a, t2);
        f.add(t4, t4, t2);
        f.mul(t0, t1, t4);
        f.add(Y3, Y3, t0);
        f.mul(t0, t5, t4);
        f.mul(X3, t3, X3);
        f.sub(X3, X3, t0);
        f.mul(t0, t3, t1);
        f.mul(Z3, t5, Z3);
        f.add(Z3, Z3, t0);
        r.x = X3;
        r.y = Y3;
        r.z = Z3;
    }

    void doubleGeneral(Point& r, const Point& P) const {
        Elem t0, t1, t2, t3, X3, Y3, Z3;
        f.sqr(t0, P.x);
        f.sqr(t1, P.y);
        f.sqr(t2, P.z);
        f.mul(t3, P.x, P.y);
        f.add(t3, t3, t3);
        f.mul(Z3, P.x, P.z);
        f.add(Z3, Z3, Z3);
        f.mul(X3, a, Z3);
        f.mul(Y3, b3, t2);
        f.add(Y3, X3, Y3);
        f.sub(X3, t1, Y3);
        f.add(Y3, t1, Y3);
        f.mul(Y3, X3, Y3);
        f.mul(X3, t3, X3);
        f.mul(Z3, b3, Z3);
        f.mul(t2, a, t2);
        f.sub(t3, t0, t2);
        f.mul(t3, a, t3);
        f.add(t3, t3, Z3);
        f.add(Z3, t0, t0);
        f.add(t0, Z3, t0);
        f.add(t0, t0, t2);
        f.mul(t0, t0, t3);
        f.add(Y3, Y3, t0);
        f.mul(t2, P.y, P.z);
        f.add(t2, t2, t2);
        f.mul(t0, t2, t3);
        f.sub(X3, X3, t0);
        f.mul(Z3, t2, t1);
        f.add(Z3, Z3, Z3);
        f.add(Z3, Z3, Z3);
        r.x = X3;
        r.y = Y3;
        r.z = Z3;
    }

    void addMinus3(Point& r, const Point& P, const Point& Q) const {
        Elem t0, t1, t2, t3, t4, X3, Y3, Z3;
        f.mul(t0, P.x, Q.x);
        f.mul(t1, P.y, Q.y);
        f.mul(t2, P.z, Q.z);
        f.add(t3, P.x, P.y);
        f.add(t4, Q.x, Q.y);
        f.mul(t3, t3, t4);
        f.add(t4, t0, t1);
        f.sub(t3, t3, t4);
        f.add(t4, P.y, P.z);
        f.add(X3, Q.y, Q.z);
        f.mul(t4, t4, X3);
        f.add(X3, t1, t2);
        f.sub(t4, t4, X3);
        f.add(X3, P.x, P.z);
        f.add(Y3, Q.x, Q.z);
        f.mul(X3, X3, Y3);
        f.add(Y3, t0, t2);
        f.sub(Y3, X3, Y3);
        f.mul(Z3, b, t2);
        f.sub(X3, Y3, Z3);
        f.add(Z3, X3, X3);
        f.add(X3, X3, Z3);
        f.sub(Z3, t1, X3);
        f.add(X3, t1, X3);
        f.mul(Y3, b, Y3);
        f.add(t1, t2, t2);
        f.add(t2, t1, t2);
        f.sub(Y3, Y3, t2);
        f.sub(Y3, Y3, t0);
        f.add(t1, Y3, Y3);
        f.add(Y3, t1, Y3);
        f.add(t1, t0, t0);
        f.add(t0, t1, t0);
        f.sub(t0, t0, t2);
        f.mul(t1, t4, Y3);
        f.mul(t2, t0, Y3);
        f.mul(Y3, X3, Z3);
        f.add(Y3, Y3, t2);
        f.mul(X3, t3, X3);
        f.sub(X3, X3, t1);
        f.mul(Z3, t4, Z3);
        f.mul(t1, t3, t0);
        f.add(Z3, Z3, t1);
        r.x = X3;
        r.y = Y3;
        r.z = Z3;
    }

    void doubleMinus3(Point& r, const Point& P) const {
        Elem t0, t1, t2, t3, X3, Y3, Z3;
        f.sqr(t0, P.x);
        f.sqr(t1, P.y);
        f.sqr(t2, P.z);
        f.mul(t3, P.x, P.y);
        f.add(t3, t3, t3);
        f.mul(Z3, P.x, P.z);
        f.add(Z3, Z3, Z3);
        f.mul(Y3, b, t2);
        f.sub(Y3, Y3, Z3);
        f.add(X3, Y3, Y3);
        f.add(Y3, X3, Y3);
        f.sub(X3, t1, Y3);
        f.add(Y3, t1, Y3);
        f.mul(Y3, X3, Y3);
        f.mul(X3, X3, t3);
        f.add(t3, t2, t2);
        f.add(t2, t2, t3);
        f.mul(Z3, b, Z3);
        f.sub(Z3, Z3, t2);
        f.sub(Z3, Z3, t0);
        f.add(t3, Z3, Z3);
        f.add(Z3, Z3, t3);
        f.add(t3, t0, t0);
        f.add(t0, t3, t0);
        f.sub(t0, t0, t2);
        f.mul(t0, t0, Z3);
        f.add(Y3, Y3, t0);
        f.mul(t0, P.y, P.z);
        f.add(t0, t0, t0);
        f.mul(Z3, t0, Z3);
        f.sub(X3, X3, Z3);
        f.mul(Z3, t0, t1);
        f.add(Z3, Z3, Z3);
        f.add(Z3, Z3, Z3);
        r.x = X3;
        r.y = Y3;
        r.z = Z3;
    }

    static void selectPoint(Point& r, const Point& a, uint64_t mask) {
        F::select(r.x, a.x, mask);
        F::select(r.y, a.y, mask);
        F::select(r.z, a.z, mask);
    }

    // r = k P for a big-endian scalar of kLen bytes, of which the low `bits` bits are used
    // (bits a multiple of 4, at most 8 kLen): a fixed 4-bit window from the top, each window
    // read from a table of 0 P .. 15 P by a scan of all 16 entries under masks. The sequence
    // of field operations and memory accesses depends on bits only.
    void multiplyFixedWindow(Point& r, const Point& P, const uint8_t* k, int kLen, int bits) const {
        Point table[16];
        setInfinity(table[0]);
        table[1] = P;
        eccProjectiveDouble(table[2], P);
        for (int i = 3; i < 16; ++i) {
            eccProjectiveAdd(table[i], table[i - 1], P);
        }
        Point acc;
        setInfinity(acc);
        for (int w = bits / 4 - 1; w >= 0; --w) {
            for (int d = 0; d < 4; ++d) {
                eccProjectiveDouble(acc, acc);
            }
            const int bit = 4 * w;
            const uint64_t nibble = (k[kLen - 1 - bit / 8] >> (bit % 8)) & 0xF;
            Point chosen;
            setInfinity(chosen);
            for (uint64_t i = 1; i < 16; ++i) {
                selectPoint(chosen, table[i], maskIsZero(i ^ nibble));
            }
            eccProjectiveAdd(acc, acc, chosen);
        }
        r = acc;
        os::secureZero(table, sizeof table);
        os::secureZero(&acc, sizeof acc);
    }

    // r = kA A + kB B for public scalars (big-endian, len bytes each): two bits of each per
    // step from a table of i A + j B (Shamir's trick). Variable time.
    void eccMulAdd(Point& r, const Point& A, const uint8_t* kA, const Point& B, const uint8_t* kB,
                   int len) const {
        Point t[16];
        setInfinity(t[0]);
        t[1] = A;
        eccProjectiveDouble(t[2], A);
        eccProjectiveAdd(t[3], t[1], t[2]);
        t[4] = B;
        eccProjectiveDouble(t[8], B);
        eccProjectiveAdd(t[12], t[4], t[8]);
        for (int j = 4; j < 16; j += 4) {
            for (int i = 1; i < 4; ++i) {
                eccProjectiveAdd(t[i + j], t[i], t[j]);
            }
        }
        Point acc;
        setInfinity(acc);
        bool started = false;
        for (int byte = 0; byte < len; ++byte) {
            for (int shift = 6; shift >= 0; shift -= 2) {
                const int iA = (kA[byte] >> shift) & 3;
                const int iB = (kB[byte] >> shift) & 3;
                if (started) {
                    eccProjectiveDouble(acc, acc);
                    eccProjectiveDouble(acc, acc);
                }
                if (iA != 0 || iB != 0) {
                    eccProjectiveAdd(acc, acc, t[iA + 4 * iB]);
                    started = true;
                }
            }
        }
        r = acc;
    }

    // All ones when P is the point at infinity (Z = 0).
    uint64_t isInfinity(const Point& P) const { return F::isZero(P.z); }

    // The affine coordinates of a finite point (big-endian, len bytes each); a point at
    // infinity gives (0, 0).
    void eccMapToAffine(uint8_t* x, uint8_t* y, int len, const Point& P) const {
        Elem zi, ax, ay;
        f.inv(zi, P.z);
        f.mul(ax, P.x, zi);
        f.mul(ay, P.y, zi);
        f.toBytes(x, len, ax);
        f.toBytes(y, len, ay);
    }

    // All ones when the affine (x, y) satisfies y^2 = x^3 + a x + b.
    uint64_t isOnCurve(const Elem& x, const Elem& y) const {
        Elem lhs, rhs;
        f.sqr(lhs, y);
        f.sqr(rhs, x);
        f.add(rhs, rhs, a);
        f.mul(rhs, rhs, x);
        f.add(rhs, rhs, b);
        return F::equal(lhs, rhs);
    }
};

}  // namespace zavora::ec
