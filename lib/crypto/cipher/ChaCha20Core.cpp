/*
 * Builds the key part of a ChaCha20 state, produces key-stream blocks and picks the kernel that
 * XORs them over data. keySetup leaves words 12 to 15 for the caller to fill; after that
 * blockFunction and xorBlocksPortable share the rounds in blockWords. xorBlocks returns one kernel
 * picked on its first call, while kernels lists them all with their availability.
 */
#include "crypto/cipher/ChaCha20Core.h"

#include "core/base/ByteOrder.h"
#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"

namespace zavora::chacha20 {

namespace {

// The 16 output words of one block: ten double rounds (columns, then
// diagonals), then the input words added.
inline void blockWords(const uint32_t in[16], uint32_t x[16]) {
    uint32_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
    uint32_t x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7];
    uint32_t x8 = in[8], x9 = in[9], x10 = in[10], x11 = in[11];
    uint32_t x12 = in[12], x13 = in[13], x14 = in[14], x15 = in[15];
    for (int i = 0; i < 10; ++i) {
        quarterRound(x0, x4, x8, x12);
        quarterRound(x1, x5, x9, x13);
        quarterRound(x2, x6, x10, x14);
        quarterRound(x3, x7, x11, x15);
        quarterRound(x0, x5, x10, x15);
        quarterRound(x1, x6, x11, x12);
        quarterRound(x2, x7, x8, x13);
        quarterRound(x3, x4, x9, x14);
    }
    // Without this addition the rounds could be run backwards from the output to recover the key
    // words.
    x[0] = x0 + in[0];
    x[1] = x1 + in[1];
    x[2] = x2 + in[2];
    x[3] = x3 + in[3];
    x[4] = x4 + in[4];
    x[5] = x5 + in[5];
    x[6] = x6 + in[6];
    x[7] = x7 + in[7];
    x[8] = x8 + in[8];
    x[9] = x9 + in[9];
    x[10] = x10 + in[10];
    x[11] = x11 + in[11];
    x[12] = x12 + in[12];
    x[13] = x13 + in[13];
    x[14] = x14 + in[14];
    x[15] = x15 + in[15];
}

// "expand 32-byte k" and "expand 16-byte k" as little-endian words.
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr uint32_t kTau[4] = {0x61707865, 0x3120646e, 0x79622d36, 0x6b206574};

// The kernel for this processor: the widest it can run (the portable one under
// ZAVORA_CPU=portable, when every feature reads as absent).
XorBlocksFn selectKernel() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    // Widest first, because a processor with AVX-512 has the narrower sets too and would otherwise
    // stop at one of them.
    if (cpu.avx512) {
        return xorBlocksAvx512;
    }
    if (cpu.avx2) {
        return xorBlocksAvx2;
    }
    if (cpu.sse2) {
        return xorBlocksSse2;
    }
#endif
    return xorBlocksPortable;
}

}  // namespace

void keySetup(uint32_t state[16], const uint8_t* key, uint32_t keyLen) {
    const bool k16 = keyLen == 16;
    for (int i = 0; i < 4; ++i) {
        state[i] = k16 ? kTau[i] : kSigma[i];
        state[4 + i] = loadLe32(key + 4 * i);
        // A 16-byte key is read again from its start; any other keyLen reads bytes 16 to 31, so
        // key must then hold 32 bytes.
        state[8 + i] = loadLe32(key + (k16 ? 0 : 16) + 4 * i);
    }
}

// The counter is not advanced, so the caller must change it between calls or get the same block
// again.
void blockFunction(const uint32_t state[16], uint8_t out[64]) {
    uint32_t x[16];
    blockWords(state, x);
    for (int i = 0; i < 16; ++i) {
        storeLe32(out + 4 * i, x[i]);
    }
    os::secureZero(x, sizeof(x));
}

void xorBlocksPortable(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks) {
    uint32_t x[16];
    for (size_t b = 0; b < nblocks; ++b) {
        blockWords(state, x);
        for (int i = 0; i < 16; ++i) {
            // Each word is loaded before its place is written, which lets in and out be the same
            // buffer.
            storeLe32(out + 4 * i, loadLe32(in + 4 * i) ^ x[i]);
        }
        in += 64;
        out += 64;
        // Carries into the high half: 0xFFFFFFFF becomes 0 and word 13 goes up by one.
        if (++state[12] == 0) {
            ++state[13];
        }
    }
    os::secureZero(x, sizeof(x));
}

XorBlocksFn xorBlocks() {
    // A local static is initialised once even when several threads arrive together; later calls
    // just read it.
    static const XorBlocksFn chosen = selectKernel();
    return chosen;
}

const Kernel* kernels(size_t* count) {
#if defined(__x86_64__)
    // What the processor can run, whatever ZAVORA_CPU says.
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
#endif
    // Must come after cpu, whose flags its initialisers read.
    static const Kernel all[] = {
        {"portable", xorBlocksPortable, true},
#if defined(__x86_64__)
        {"sse2", xorBlocksSse2, cpu.sse2},
        {"avx2", xorBlocksAvx2, cpu.avx2},
        {"avx512", xorBlocksAvx512, cpu.avx512},
#endif
    };
    *count = sizeof(all) / sizeof(all[0]);
    // The table is static, so the pointer stays valid and the caller does not free it.
    return all;
}

}  // namespace zavora::chacha20
