#include "crypto/cipher/Ghash.h"

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"

namespace zavora::ghash {

namespace {

// ---- Portable: a table of 16 x 256 products ----
//
// Entry [i][b] is H times the block whose byte i is b and whose other bytes
// are zero, so one multiplication is 16 look-ups and XORs. The look-ups are
// indexed by the hashed data and the accumulator, which depend on secrets.

using Table = uint8_t[16][256][16];

// Multiplication in GF(2^128) with the bit order and polynomial of GCM
// (bit 0 is the most significant bit of byte 0; R = 11100001 || 0^120).
void multiplySlow(const uint8_t* x, const uint8_t* y, uint8_t* out) {
    uint64_t zh = 0;
    uint64_t zl = 0;
    uint64_t vh = loadBe64(y);
    uint64_t vl = loadBe64(y + 8);
    for (int i = 0; i < 128; ++i) {
        if (((x[i / 8] >> (7 - i % 8)) & 1) != 0) {
            zh ^= vh;
            zl ^= vl;
        }
        bool lsb = (vl & 1) != 0;
        vl = (vl >> 1) | (vh << 63);
        vh >>= 1;
        if (lsb) {
            vh ^= 0xE100000000000000ull;
        }
    }
    storeBe64(out, zh);
    storeBe64(out + 8, zl);
}

// Multiplies an entry by x^8 (one byte position to the right).
void shiftEntryByte(const uint8_t* in, uint8_t* out) {
    uint64_t vh = loadBe64(in);
    uint64_t vl = loadBe64(in + 8);
    for (int k = 0; k < 8; ++k) {
        bool lsb = (vl & 1) != 0;
        vl = (vl >> 1) | (vh << 63);
        vh >>= 1;
        if (lsb) {
            vh ^= 0xE100000000000000ull;
        }
    }
    storeBe64(out, vh);
    storeBe64(out + 8, vl);
}

void initPortable(uint8_t* store, const uint8_t h[16]) {
    Table& t = *reinterpret_cast<Table*>(store);
    uint8_t x[16] = {};
    for (int b = 0; b < 256; ++b) {
        x[0] = static_cast<uint8_t>(b);
        multiplySlow(x, h, t[0][b]);
    }
    for (int i = 1; i < 16; ++i) {
        for (int b = 0; b < 256; ++b) {
            shiftEntryByte(t[i - 1][b], t[i][b]);
        }
    }
}

void absorbPortable(const uint8_t* store, uint8_t acc[16], const uint8_t* blocks, size_t n) {
    const Table& t = *reinterpret_cast<const Table*>(store);
    uint8_t z[16];
    std::memcpy(z, acc, 16);
    for (size_t k = 0; k < n; ++k, blocks += 16) {
        uint64_t r[2] = {0, 0};
        for (int i = 0; i < 16; ++i) {
            uint64_t e[2];
            std::memcpy(e, t[i][static_cast<uint8_t>(z[i] ^ blocks[i])], 16);
            r[0] ^= e[0];
            r[1] ^= e[1];
        }
        std::memcpy(z, r, 16);
    }
    std::memcpy(acc, z, 16);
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
