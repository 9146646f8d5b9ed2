#pragma once
// The arithmetic of Poly1305 (RFC 8439 section 2.5) modulo p = 2^130 - 5,
// on numbers held as five 26-bit limbs in 32-bit words: the portable block
// step and, on x86-64, an AVX2 step that absorbs four blocks at a time with
// the powers r^1 to r^4. The vector step is chosen once at start-up from the
// processor's features (ZAVORA_CPU=portable forces the portable one).

#include <cstddef>
#include <cstdint>

namespace zavora::poly1305 {

// Limbs may exceed 2^26 by a little between steps (a carried bit or a
// summed lane); every function here accepts such input.
struct Limbs {
    uint32_t v[5];
};

// r from the first 16 key bytes, clamped as RFC 8439 section 2.5.1 says.
Limbs loadR(const uint8_t* key);

// a * b mod p, partly reduced.
Limbs multiply(const Limbs& a, const Limbs& b);

// For each of nblocks 16-byte blocks: h = (h + block + hibit * 2^128) * r
// mod p, hibit being 1 for whole message blocks and 0 for the padded last
// block.
void blocksPortable(Limbs& h, const Limbs& r, const uint8_t* data, size_t nblocks, uint32_t hibit);

// h fully reduced mod p, plus s (16 little-endian bytes) mod 2^128, as the
// 16 tag bytes.
void finish(const Limbs& h, const uint8_t* s, uint8_t* tag);

// r, r^2, r^3 and r^4, in that order.
struct Powers {
    Limbs r[4];
};
Powers powersOf(const Limbs& r);

// Whole message blocks, nblocks a multiple of 4: the same result as
// blocksPortable with hibit 1, from four blocks per step.
using WideBlocksFn = void (*)(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);

// The wide step for this process, or null when there is none (chosen once,
// safe from several threads).
WideBlocksFn wideBlocks();

#if defined(__x86_64__)
// Need AVX2, and AVX-512F with VL (the same step with twice the registers). The
// availability tests read the processor (os::readCpuFeatures), whatever ZAVORA_CPU says.
void blocksAvx2(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
void blocksAvx512vl(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
bool avx2Available();
bool avx512vlAvailable();
#endif

}  // namespace zavora::poly1305
