#pragma once
// The point arithmetic that the EC key operations run: curve numbers in fixed-width form, the
// constant-time scalar multiplication for secret scalars, the simultaneous multiplication of
// signature checks and the curve-membership test. Two fields serve: a Montgomery field of
// 64-bit limbs sized to the curve (every curve), and the secp256k1 field with its special
// reduction (the fixed-width secp256k1 path). secp256r1 itself, recognised by its numbers, goes
// to the dedicated engine of P256.h. Points cross this interface as big-endian affine
// coordinates of the curve's byte size.

#include <cstdint>

#include "crypto/bignum/mp_int.h"

namespace zavora {

class _zvEccCurve;
class _zvEccPoint;
class LogBase;

// The numbers of one curve, big-endian, each the curve's byte size long.
struct EcParams {
    // The largest coordinate: 9 limbs of 64 bits (secp521r1 needs 66 bytes).
    static constexpr int MaxBytes = 72;

    int byteSize = 0;
    // The bit length of n: the width of the scalar multiplications.
    int nBits = 0;
    uint8_t p[MaxBytes] = {};
    uint8_t a[MaxBytes] = {};
    uint8_t b[MaxBytes] = {};
    uint8_t n[MaxBytes] = {};
    uint8_t gx[MaxBytes] = {};
    uint8_t gy[MaxBytes] = {};
    // The same numbers as integers (the order arithmetic of signature checks uses them).
    mp_int pInt;
    mp_int nInt;
};

// Which field carries the arithmetic.
enum class EcFieldKind { Montgomery, Secp256k1 };

// Fills p, a (p - 3 when the curve does not give it; 0 on secp256k1), b, n, Gx and Gy from the
// curve's texts. The texts of a table row are read once per process and their numbers shared
// by every thread, so a curve that holds a row's texts (every loaded curve) is copied from
// them; other texts are read here. False, nothing logged, when no curve is loaded, a text does
// not read or a number does not fit the byte size.
bool loadEcParams(const _zvEccCurve& curve, EcParams& out);

// k P for a secret scalar k (byteSize bytes, big-endian; below 2^nBits), P = (px, py) affine
// (the base point G when px is null). The time and memory accesses depend on the curve only:
// a fixed 4-bit window over nBits rounded up to a multiple of 4, table reads by masks, complete
// formulas, inversion by a public exponent. Writes the affine result into rx, ry and returns
// all ones when the result is the point at infinity (rx, ry then zero), else zero; the caller
// decides on that value.
uint64_t ecMultiplySecret(const EcParams& c, EcFieldKind field, const uint8_t* k, const uint8_t* px,
                          const uint8_t* py, uint8_t* rx, uint8_t* ry);

// u1 G + u2 Q for public scalars (byteSize bytes each) and Q = (qx, qy) affine; the affine
// result into rx, ry. False when the sum is the point at infinity. Variable time.
bool ecMulAddPublic(const EcParams& c, EcFieldKind field, const uint8_t* u1, const uint8_t* u2,
                    const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry);

// The last steps of an ECDSA check (SEC 1 4.1.4, steps 4 to 8) on a curve with arithmetic of
// its own for the order n (secp256r1, recognised by its numbers): w = 1 / s, u1 = e w,
// u2 = r w (mod n), and whether the x-coordinate of u1 G + u2 Q is r modulo n. r and s (in
// 1 .. n - 1), e (the hash's leftmost bits, below 2^(8 byteSize)) and Q's coordinates are
// byteSize bytes, big-endian, all public. 1 for a valid signature, 0 for an invalid one, -1
// when the curve has no such arithmetic (the caller then runs the steps itself).
int ecVerifyDedicated(const EcParams& c, EcFieldKind field, const uint8_t* r, const uint8_t* s,
                      const uint8_t* e, const uint8_t* qx, const uint8_t* qy);

// Whether (x, y), both below p, satisfies y^2 = x^3 + a x + b.
bool ecIsOnCurve(const EcParams& c, EcFieldKind field, const uint8_t* x, const uint8_t* y);

// Exactly len big-endian bytes of a non-negative integer; false when it needs more.
bool mpToFixedBytes(const mp_int& v, uint8_t* out, int len);

// k P on the curve with the Montgomery field: the scalar is reduced modulo n when not below
// it, and the result written affine (z = 1, format 4) into out. False, with "Big integer
// calculations failed." when the curve's numbers do not read, or with nothing logged when the
// scalar is zero modulo n or the result is the point at infinity. Log context "pointMultiply".
bool pointMultiply(const mp_int& k, const _zvEccPoint& base, _zvEccPoint& out,
                   const _zvEccCurve& curve, LogBase& log);

}  // namespace zavora
