#pragma once
// The secp256r1 engine: a dedicated field of four 64-bit limbs with Montgomery reduction
// shaped by the prime's form, points in Jacobian coordinates, a fixed-base table of the
// generator, a constant-time multiplication for secret scalars and a variable-time
// simultaneous one for signature checks. Internal to lib/crypto/ec (EcArith.cpp routes the
// curve here).
//
// The code is built twice from P256Impl.h: a portable build and one that lets the compiler
// use BMI2/ADX (MULX ...). The build is chosen once per process from os::cpuFeatures(), so
// ZAVORA_CPU=portable forces the portable one.
//
// Scalars and coordinates cross this interface as big-endian 32-byte arrays.

#include <cstdint>

namespace zavora::p256 {

// A field element: little-endian limbs, Montgomery form (x 2^256 mod p), below p.
struct Fe {
    uint64_t v[4];
};

// An affine point in Montgomery form.
struct Affine {
    Fe x, y;
};

// The fixed-base table: 64 rows of 4-bit digits, row w holding j 16^w G for j = 1 .. 15.
constexpr int kBaseWindows = 64;
constexpr int kRowSize = 15;

// The curve's b and generator, big-endian.
extern const uint8_t kB[32];
extern const uint8_t kGx[32];
extern const uint8_t kGy[32];

// One build of the engine. The field operations are here for the tests.
struct Kernels {
    // k P (see multiplySecret below), and k G from the table.
    uint64_t (*multiplySecret)(const uint8_t* k, const uint8_t* px, const uint8_t* py,
                               uint8_t* rx, uint8_t* ry);
    uint64_t (*multiplyBase)(const Affine* table, const uint8_t* k, uint8_t* rx, uint8_t* ry);
    bool (*mulAddPublic)(const Affine* table, const uint8_t* u1, const uint8_t* u2,
                         const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry);
    bool (*isOnCurve)(const uint8_t* x, const uint8_t* y);
    bool (*buildBaseTable)(Affine* table);
    void (*mul)(Fe& r, const Fe& a, const Fe& b);
    void (*sqr)(Fe& r, const Fe& a);
    void (*add)(Fe& r, const Fe& a, const Fe& b);
    void (*sub)(Fe& r, const Fe& a, const Fe& b);
    void (*inv)(Fe& r, const Fe& a);
    void (*fromBytes)(Fe& r, const uint8_t* bytes);
    void (*toBytes)(uint8_t* out, const Fe& a);
};

// The portable build, and the BMI2/ADX build (null when the processor lacks either).
const Kernels& portableKernels();
const Kernels* adxKernels();
// The BMI2/ADX build whatever the processor (null when not compiled in): for the checks run
// under an emulator, which hides the extensions from CPUID but runs their instructions.
const Kernels* adxBuild();
// The build this process uses.
const Kernels& kernels();

// The generator's table, built on first use and then shared read-only by every thread; null
// when memory ran out.
const Affine* baseTable();

// k P for a secret k (32 bytes, below n) and a point (px, py) of the curve; P = G (from the
// table) when px is null. Time and memory accesses do not depend on k or P. Writes the affine
// result into rx, ry and returns all ones when it is the point at infinity (rx, ry then
// zero), else zero.
uint64_t multiplySecret(const uint8_t* k, const uint8_t* px, const uint8_t* py, uint8_t* rx,
                        uint8_t* ry);

// u1 G + u2 Q for public scalars (32 bytes each, any value) and a point Q of the curve; the
// affine result into rx, ry. False when the sum is the point at infinity. Variable time.
bool mulAddPublic(const uint8_t* u1, const uint8_t* u2, const uint8_t* qx, const uint8_t* qy,
                  uint8_t* rx, uint8_t* ry);

// Whether (x, y), both below p, is a point of the curve.
bool isOnCurve(const uint8_t* x, const uint8_t* y);

// ---- Signature checks: arithmetic modulo the group order n (public values, variable time) --

// w = 1 / a mod n for 0 < a < n (big-endian, 32 bytes each), by a binary extended Euclid
// whose steps depend on a: only for public values (the s of a signature being checked). False,
// w untouched, when a is 0 or not below n.
bool inverseModOrder(const uint8_t* a, uint8_t* w);

// The ECDSA check of SEC 1 4.1.4, steps 4 to 8, for r, s (valid when both are in 1 .. n - 1)
// and e (the hash's leftmost 256 bits, any value below 2^256), 32 bytes big-endian each,
// against a point Q = (qx, qy) of the curve: w = 1 / s, u1 = e w and u2 = r w (mod n), and
// whether the x-coordinate of u1 G + u2 Q equals r modulo n. False when r or s is out of range
// or the sum is the point at infinity. Variable time.
bool verifyEcdsa(const uint8_t* r, const uint8_t* s, const uint8_t* e, const uint8_t* qx,
                 const uint8_t* qy);

}  // namespace zavora::p256
