#pragma once
// The operations of EcArith.h on one field F. Each field's point formulas inline that field's
// multiplication dozens of times, so every field is instantiated in a source file of its own
// (EcArith_K1.cpp, EcArith_Mont3.cpp ... EcArith_Mont9.cpp): a build compiles them side by
// side instead of one after the other, and EcArith.cpp, which dispatches to them, instantiates
// none of them.

#include <cstdint>

#include "core/os/SecureZero.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/EcField.h"

namespace zavora::ec {

template <class F>
struct EcOn {
    using Ops = EcCurveOps<F>;

    // ecMultiplySecret, ecMulAddPublic and ecIsOnCurve on the field F.
    static uint64_t multiplySecret(const EcParams& c, const uint8_t* k, const uint8_t* px,
                                   const uint8_t* py, uint8_t* rx, uint8_t* ry);
    static bool mulAddPublic(const EcParams& c, const uint8_t* u1, const uint8_t* u2,
                             const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry);
    static bool isOnCurve(const EcParams& c, const uint8_t* x, const uint8_t* y);

    // The curve's arithmetic on F, set up from the numbers.
    static void setUp(Ops& ops, const EcParams& c);
};

// Defined out of the class (not inline), so that the extern declarations below keep every
// source but the field's own from instantiating them.

template <class F>
void EcOn<F>::setUp(Ops& ops, const EcParams& c) {
    ops.f.init(c.p, c.byteSize);
    ops.setCoefficients(c.a, c.b, c.byteSize);
}

// The secp256k1 field has its prime built in.
template <>
inline void EcOn<K1Field>::setUp(Ops& ops, const EcParams& c) {
    ops.setCoefficients(c.a, c.b, c.byteSize);
}

template <class F>
uint64_t EcOn<F>::multiplySecret(const EcParams& c, const uint8_t* k, const uint8_t* px,
                                 const uint8_t* py, uint8_t* rx, uint8_t* ry) {
    Ops ops;
    setUp(ops, c);
    typename Ops::Point base;
    typename Ops::Point r;
    ops.fromAffineBytes(base, px != nullptr ? px : c.gx, px != nullptr ? py : c.gy, c.byteSize);
    const int bits = (c.nBits + 3) / 4 * 4;
    ops.multiplyFixedWindow(r, base, k, c.byteSize, bits);
    const uint64_t infinity = ops.isInfinity(r);
    ops.eccMapToAffine(rx, ry, c.byteSize, r);
    os::secureZero(&r, sizeof r);
    return infinity;
}

template <class F>
bool EcOn<F>::mulAddPublic(const EcParams& c, const uint8_t* u1, const uint8_t* u2,
                           const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry) {
    Ops ops;
    setUp(ops, c);
    typename Ops::Point g;
    typename Ops::Point q;
    typename Ops::Point r;
    ops.fromAffineBytes(g, c.gx, c.gy, c.byteSize);
    ops.fromAffineBytes(q, qx, qy, c.byteSize);
    ops.eccMulAdd(r, g, u1, q, u2, c.byteSize);
    if (ops.isInfinity(r) != 0) {
        return false;
    }
    ops.eccMapToAffine(rx, ry, c.byteSize, r);
    return true;
}

template <class F>
bool EcOn<F>::isOnCurve(const EcParams& c, const uint8_t* x, const uint8_t* y) {
    Ops ops;
    setUp(ops, c);
    typename F::Elem ex;
    typename F::Elem ey;
    ops.f.fromBytes(ex, x, c.byteSize);
    ops.f.fromBytes(ey, y, c.byteSize);
    return ops.isOnCurve(ex, ey) != 0;
}

extern template struct EcOn<K1Field>;
extern template struct EcOn<MontField<3>>;
extern template struct EcOn<MontField<4>>;
extern template struct EcOn<MontField<5>>;
extern template struct EcOn<MontField<6>>;
extern template struct EcOn<MontField<8>>;
extern template struct EcOn<MontField<9>>;

}  // namespace zavora::ec
