// Constant-time check of the scalar multiplication of every named curve, run under valgrind's
// memcheck (see tests/crypto/CMakeLists.txt).
//
// For each curve of the table the scalars 1, n - 1 and a pseudo-random one are marked
// undefined; memcheck then reports every conditional jump and every memory address that
// depends on them. The fixed-window multiplication k G runs on them (the Montgomery field of
// the curve's size, or the secp256k1 field), and the result is mapped to affine coordinates
// (the inversion's exponent is public). Only the results are then marked defined again and
// compared with the variable-time simultaneous multiplication of the same scalar. Memcheck
// must report nothing. With --control the program also branches on one bit of each scalar,
// which memcheck must report: that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstring>

#include "crypto/ec/EcCurveTable.h"
#include "crypto/ec/EcField.h"
#include "support/ConstantTimeCheck.h"

namespace {

using namespace zavora;
using namespace zavora::ec;

constexpr int kMax = 72;

// The curve's numbers, big-endian, each `size` bytes.
struct Numbers {
    int size = 0;
    int nBits = 0;
    uint8_t p[kMax] = {}, a[kMax] = {}, b[kMax] = {}, n[kMax] = {}, gx[kMax] = {}, gy[kMax] = {};
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

// A hexadecimal text, right-aligned into len bytes.
void fromHex(const char* hex, uint8_t* out, int len) {
    std::memset(out, 0, static_cast<size_t>(len));
    int pos = len - 1;
    int shift = 0;
    for (int i = static_cast<int>(std::strlen(hex)) - 1; i >= 0 && pos >= 0; --i) {
        out[pos] = static_cast<uint8_t>(out[pos] | (hexValue(hex[i]) << shift));
        shift ^= 4;
        if (shift == 0) {
            --pos;
        }
    }
}

Numbers numbersOf(const CurveRow& row) {
    Numbers c;
    c.size = static_cast<int>(row.byteSize);
    fromHex(row.p, c.p, c.size);
    fromHex(row.b, c.b, c.size);
    fromHex(row.n, c.n, c.size);
    fromHex(row.gx, c.gx, c.size);
    fromHex(row.gy, c.gy, c.size);
    if (row.a[0] != '\0') {
        fromHex(row.a, c.a, c.size);
    } else if (std::strcmp(row.name, "secp256k1") != 0) {
        // a = p - 3.
        int borrow = 3;
        for (int i = c.size - 1; i >= 0; --i) {
            const int v = c.p[i] - borrow;
            c.a[i] = static_cast<uint8_t>(v);
            borrow = v < 0 ? 1 : 0;
        }
    }
    int top = 0;
    while (c.n[top] == 0) {
        ++top;
    }
    int bits = 0;
    for (int v = c.n[top]; v != 0; v >>= 1) {
        ++bits;
    }
    c.nBits = (c.size - top - 1) * 8 + bits;
    return c;
}

zvtest::CheckCount checks;

uint64_t rngState = 0x9E3779B97F4A7C15ull;
uint8_t nextByte() { return static_cast<uint8_t>(zvtest::xorshift64(rngState) >> 24); }

template <class F>
void runCurve(EcCurveOps<F>& ops, const Numbers& c, const char* name, bool control) {
    ops.setCoefficients(c.a, c.b, c.size);
    typename EcCurveOps<F>::Point g;
    ops.fromAffineBytes(g, c.gx, c.gy, c.size);
    const int bits = (c.nBits + 3) / 4 * 4;
    uint8_t scalars[3][kMax] = {};
    scalars[0][c.size - 1] = 1;
    std::memcpy(scalars[1], c.n, static_cast<size_t>(c.size));
    scalars[1][c.size - 1] = static_cast<uint8_t>(scalars[1][c.size - 1] - 1);  // n is odd
    for (int i = 0; i < c.size; ++i) {
        scalars[2][i] = nextByte();
    }
    // Below 2^(nBits - 1), hence below n.
    const int clearFrom = c.size * 8 - (c.nBits - 1);
    for (int bit = 0; bit < clearFrom; ++bit) {
        scalars[2][bit / 8] = static_cast<uint8_t>(scalars[2][bit / 8] & ~(0x80 >> (bit % 8)));
    }

    for (auto& scalar : scalars) {
        uint8_t k[kMax];
        std::memcpy(k, scalar, sizeof k);
        VALGRIND_MAKE_MEM_UNDEFINED(k, sizeof k);

        typename EcCurveOps<F>::Point r;
        ops.multiplyFixedWindow(r, g, k, c.size, bits);
        uint64_t infinity = ops.isInfinity(r);
        uint8_t x[kMax] = {}, y[kMax] = {};
        ops.eccMapToAffine(x, y, c.size, r);

        volatile int sink = 0;
        if (control && (k[c.size - 1] & 1) != 0) {
            sink = 1;
        }
        (void)sink;

        // Declassify the results (not the scalar) before looking at them.
        VALGRIND_MAKE_MEM_DEFINED(x, sizeof x);
        VALGRIND_MAKE_MEM_DEFINED(y, sizeof y);
        VALGRIND_MAKE_MEM_DEFINED(&infinity, sizeof infinity);

        const uint8_t zero[kMax] = {};
        typename EcCurveOps<F>::Point ref;
        ops.eccMulAdd(ref, g, scalar, g, zero, c.size);
        uint8_t rx[kMax] = {}, ry[kMax] = {};
        ops.eccMapToAffine(rx, ry, c.size, ref);
        checks.expect(infinity == 0, "%s: finite product", name);
        checks.expect(std::memcmp(x, rx, static_cast<size_t>(c.size)) == 0 &&
                          std::memcmp(y, ry, static_cast<size_t>(c.size)) == 0,
                      "%s: product equals the simultaneous multiplication's", name);
    }
}

template <int N>
void runMont(const Numbers& c, const char* name, bool control) {
    EcCurveOps<MontField<N>> ops;
    ops.f.init(c.p, c.size);
    runCurve(ops, c, name, control);
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    for (const CurveRow& row : kCurves) {
        const Numbers c = numbersOf(row);
        if (std::strcmp(row.name, "secp256k1") == 0) {
            EcCurveOps<K1Field> k1;
            runCurve(k1, c, row.name, control);
        }
        // The Montgomery field of the curve's size (also for secp256k1).
        switch ((c.size + 7) / 8) {
            case 3:
                runMont<3>(c, row.name, control);
                break;
            case 4:
                runMont<4>(c, row.name, control);
                break;
            case 5:
                runMont<5>(c, row.name, control);
                break;
            case 6:
                runMont<6>(c, row.name, control);
                break;
            case 8:
                runMont<8>(c, row.name, control);
                break;
            default:
                runMont<9>(c, row.name, control);
                break;
        }
    }
    return checks.finish();
}
