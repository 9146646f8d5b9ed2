#include "crypto/cipher/Ghash.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"

namespace zavora::ghash {

namespace {

// ---- Portable: constant time, from integer multiplications ----
//
// A block loaded as two big-endian words (hi, lo) holds the field element
// with its coefficients reflected: the coefficient of x^i is bit 127 - i of
// the 128-bit value hi:lo. The carry-less product of two such values holds
// the coefficient of x^k at bit 254 - k, so one bit of left shift puts
// x^0 .. x^127 in the high 128 bits and x^128 .. x^255 in the low 128 bits,
// which are then folded back with x^128 = x^7 + x^2 + x + 1.
//
// No look-up and no branch depends on the data or the key: the carry-less
// 64 x 64 multiply is built from ordinary integer multiplications of
// operands with holes. Keeping one bit in five, a column of an integer
// product sums at most 13 one-bit terms, which fit in the 5 bits up to the
// next kept bit, so the carries never reach a kept bit and the kept bits are
// the carry-less product. Karatsuba makes the 128 x 128 product from three
// such multiplies.

using Uint128 = unsigned __int128;

// Bit i of mask j is set when i = j (mod 5).
constexpr uint64_t kHole0 = 0x1084210842108421ull;
constexpr uint64_t kHoles[5] = {kHole0, kHole0 << 1, kHole0 << 2, kHole0 << 3, kHole0 << 4};

// One 64-bit operand of the key split into its five holed parts.
struct Split {
    uint64_t part[5];
};

Split split(uint64_t y) {
    Split s;
    for (int j = 0; j < 5; ++j) {
        s.part[j] = y & kHoles[j];
    }
    return s;
}

// The 128-bit carry-less product of x and the word split into y.
inline void clmul64(uint64_t x, const Split& y, uint64_t& hi, uint64_t& lo) {
    uint64_t xs[5];
    for (int i = 0; i < 5; ++i) {
        xs[i] = x & kHoles[i];
    }
    // z[k] sums the products whose kept bits sit at positions = k (mod 5).
    Uint128 z[5];
    for (int k = 0; k < 5; ++k) {
        z[k] = static_cast<Uint128>(xs[0]) * y.part[k];
        for (int i = 1; i < 5; ++i) {
            z[k] ^= static_cast<Uint128>(xs[i]) * y.part[(k + 5 - i) % 5];
        }
    }
    // Position 64 + q is = k (mod 5) when q = k + 1 (mod 5).
    uint64_t h = 0;
    uint64_t l = 0;
    for (int k = 0; k < 5; ++k) {
        l |= static_cast<uint64_t>(z[k]) & kHoles[k];
        h |= static_cast<uint64_t>(z[k] >> 64) & kHoles[(k + 1) % 5];
    }
    hi = h;
    lo = l;
}

// The key: H's high word, low word and their sum, split.
struct PortableKey {
    Split hi;
    Split lo;
    Split sum;
};

static_assert(sizeof(PortableKey) <= Key::kStoreBytes);

void initPortable(uint8_t* store, const uint8_t h[16]) {
    PortableKey& k = *reinterpret_cast<PortableKey*>(store);
    const uint64_t hh = loadBe64(h);
    const uint64_t hl = loadBe64(h + 8);
    k.hi = split(hh);
    k.lo = split(hl);
    k.sum = split(hh ^ hl);
}

// (ah:al) * H, reduced.
inline void multiplyPortable(const PortableKey& k, uint64_t& ah, uint64_t& al) {
    uint64_t p3, p2, q1, q0, m1, m0;
    clmul64(ah, k.hi, p3, p2);
    clmul64(al, k.lo, q1, q0);
    clmul64(ah ^ al, k.sum, m1, m0);
    m1 ^= p3 ^ q1;
    m0 ^= p2 ^ q0;
    // The 255-bit product <z3:z2:z1:z0>, shifted left by one bit.
    uint64_t z3 = p3;
    uint64_t z2 = p2 ^ m1;
    uint64_t z1 = q1 ^ m0;
    uint64_t z0 = q0;
    z3 = (z3 << 1) | (z2 >> 63);
    z2 = (z2 << 1) | (z1 >> 63);
    z1 = (z1 << 1) | (z0 >> 63);
    z0 <<= 1;
    // Fold x^128 .. x^255 (in z1:z0) onto x^0 .. x^127 (in z3:z2): the
    // coefficient of x^(128 + m) adds to x^m, x^(m+1), x^(m+2), x^(m+7), a
    // shift right by 0, 1, 2, 7. The bits shifted out of the bottom are
    // x^128 .. x^134 again; they go in first, at the top of z1.
    z1 ^= (z0 << 63) ^ (z0 << 62) ^ (z0 << 57);
    ah = z3 ^ z1 ^ (z1 >> 1) ^ (z1 >> 2) ^ (z1 >> 7);
    al = z2 ^ z0 ^ (z0 >> 1) ^ (z0 >> 2) ^ (z0 >> 7) ^ (z1 << 63) ^ (z1 << 62) ^ (z1 << 57);
}

void absorbPortable(const uint8_t* store, uint8_t acc[16], const uint8_t* blocks, size_t n) {
    const PortableKey& k = *reinterpret_cast<const PortableKey*>(store);
    uint64_t ah = loadBe64(acc);
    uint64_t al = loadBe64(acc + 8);
    for (; n > 0; --n, blocks += 16) {
        ah ^= loadBe64(blocks);
        al ^= loadBe64(blocks + 8);
        multiplyPortable(k, ah, al);
    }
    storeBe64(acc, ah);
    storeBe64(acc + 8, al);
}

const Kernel* select() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    if (cpu.pclmulqdq && cpu.vpclmulqdq && cpu.avx2) {
        return &kVpclmul;
    }
    if (cpu.pclmulqdq) {
        return &kPclmul;
    }
#endif
    return &kPortable;
}

}  // namespace

const Kernel kPortable = {"portable", initPortable, absorbPortable};

const Kernel* chosen() {
    static const Kernel* const k = select();
    return k;
}

const KernelEntry* allKernels(size_t* count) {
#if defined(__x86_64__)
    // What the processor can run, whatever ZAVORA_CPU says.
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
#endif
    static const KernelEntry all[] = {
        {&kPortable, true},
#if defined(__x86_64__)
        {&kPclmul, cpu.pclmulqdq},
        {&kVpclmul, cpu.pclmulqdq && cpu.vpclmulqdq && cpu.avx2},
#endif
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
}

Key::~Key() { os::secureZero(m_store, sizeof(m_store)); }

void Key::init(const uint8_t h[16], const Kernel* kernel) {
    m_kernel = kernel != nullptr ? kernel : chosen();
    m_kernel->init(m_store, h);
}

void Key::multiply(uint8_t acc[16]) const {
    static const uint8_t zero[16] = {};
    m_kernel->absorb(m_store, acc, zero, 1);
}

}  // namespace zavora::ghash
