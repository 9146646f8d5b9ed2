// Constant-time check of the secp256r1 engine, run under valgrind's memcheck (see
// tests/crypto/CMakeLists.txt).
//
// For each build of the engine (portable, and BMI2/ADX where the processor or memcheck runs it)
// the scalars 1, 15, n - 1 and pseudo-random ones are marked undefined, and so are the
// coordinates of the point they multiply; memcheck then reports every conditional jump and
// every memory address that depends on them. Both secret multiplications run on them: k P
// with signed 5-bit windows (field products, table scans, the masked negation, infinity and
// zero digit cases, the inversion of the affine map) and k G from the fixed-base table. Only the
// results are then marked defined and compared with the variable-time simultaneous
// multiplication. With --control the program also branches on one bit of each scalar, which
// memcheck must report: that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/ec/P256.h"
#include "support/ConstantTimeCheck.h"

namespace {

using namespace zavora::p256;

zvtest::CheckCount checks;

uint64_t rngState = 0x6A09E667F3BCC909ull;
uint8_t nextByte() { return static_cast<uint8_t>(zvtest::xorshift64(rngState) >> 24); }

// n - 1 of secp256r1.
const uint8_t kNMinus1[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                              0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x50};

void runEngine(const Kernels& k, const Affine* table, const char* name, bool control) {
    std::printf("%s engine checked\n", name);
    constexpr int kScalars = 5;
    uint8_t scalars[kScalars][32] = {};
    scalars[0][31] = 1;
    scalars[1][31] = 15;
    std::memcpy(scalars[2], kNMinus1, 32);
    for (int s = 3; s < kScalars; ++s) {
        for (int i = 0; i < 32; ++i) {
            scalars[s][i] = nextByte();
        }
        scalars[s][0] &= 0x7F;  // below n
    }
    const uint8_t zero[32] = {};
    // A point other than G: 7 G.
    uint8_t seven[32] = {};
    seven[31] = 7;
    uint8_t px[32], py[32];
    checks.expect(k.mulAddPublic(table, seven, zero, kGx, kGy, px, py), "%s: 7 G", name);

    for (auto& scalar : scalars) {
        uint8_t key[32];
        uint8_t sx[32];
        uint8_t sy[32];
        std::memcpy(key, scalar, 32);
        std::memcpy(sx, px, 32);
        std::memcpy(sy, py, 32);
        VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
        VALGRIND_MAKE_MEM_UNDEFINED(sx, sizeof sx);
        VALGRIND_MAKE_MEM_UNDEFINED(sy, sizeof sy);

        uint8_t x[32] = {}, y[32] = {}, bx[32] = {}, by[32] = {};
        uint64_t infinity = k.multiplySecret(key, sx, sy, x, y);
        uint64_t baseInfinity = k.multiplyBase(table, key, bx, by);

        volatile int sink = 0;
        if (control && (key[31] & 1) != 0) {
            sink = 1;
        }
        (void)sink;

        // Declassify the results (not the scalar) before looking at them.
        VALGRIND_MAKE_MEM_DEFINED(x, sizeof x);
        VALGRIND_MAKE_MEM_DEFINED(y, sizeof y);
        VALGRIND_MAKE_MEM_DEFINED(bx, sizeof bx);
        VALGRIND_MAKE_MEM_DEFINED(by, sizeof by);
        VALGRIND_MAKE_MEM_DEFINED(&infinity, sizeof infinity);
        VALGRIND_MAKE_MEM_DEFINED(&baseInfinity, sizeof baseInfinity);

        uint8_t rx[32], ry[32], gx[32], gy[32];
        checks.expect(k.mulAddPublic(table, zero, scalar, px, py, rx, ry), "%s: finite reference",
                      name);
        checks.expect(k.mulAddPublic(table, scalar, zero, kGx, kGy, gx, gy),
                      "%s: finite base reference", name);
        checks.expect(infinity == 0 && baseInfinity == 0, "%s: finite products", name);
        checks.expect(std::memcmp(x, rx, 32) == 0 && std::memcmp(y, ry, 32) == 0,
                      "%s: k P equals the simultaneous multiplication's", name);
        checks.expect(std::memcmp(bx, gx, 32) == 0 && std::memcmp(by, gy, 32) == 0,
                      "%s: k G equals the simultaneous multiplication's", name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    const Affine* table = baseTable();
    if (table == nullptr) {
        std::fprintf(stderr, "no table\n");
        return 2;
    }
    runEngine(portableKernels(), table, "portable", control);
    // Memcheck hides BMI2 and ADX from CPUID but runs their instructions.
    const Kernels* adx = RUNNING_ON_VALGRIND ? adxBuild() : adxKernels();
    if (adx != nullptr) {
        runEngine(*adx, table, "bmi2+adx", control);
    }
    return checks.finish();
}
