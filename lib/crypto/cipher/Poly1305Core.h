#pragma once
// The arithmetic of Poly1305 (RFC 8439 section 2.5) modulo p = 2^130 - 5,
// on numbers held as five 26-bit limbs in 32-bit words: the portable block
// step and, on x86-64, wide steps that absorb several blocks at a time with
// precomputed powers of r: AVX2 (four blocks, 26-bit limbs) and AVX-512 IFMA
// (eight blocks per register, 44-bit limbs). The wide step is chosen once at
// start-up from the processor's features (ZAVORA_CPU=portable forces the
// portable one).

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

// The powers of r the wide steps multiply by, made once per key by the
// step's `prepare`: r to r^4 and r^8 as 26-bit limbs for the four-block
// steps; for the eight-block step r^8 down to r as 44-bit limbs (limb i of
// r^(8 - j) in lanes[i][j]) and r^32.
struct Powers {
    Limbs r[4];
    Limbs r8;
    uint64_t lanes[3][8];
    uint64_t r32[3];
};

// Fills r to r^4 and r^8 of p (the four-block steps' `prepare`).
void powersOf(const Limbs& r, Powers& p);

// Whole message blocks, nblocks a multiple of the step's stride: the same
// result as blocksPortable with hibit 1, from several blocks per step.
using WideBlocksFn = void (*)(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
using PrepareFn = void (*)(const Limbs& r, Powers& p);

// A wide step: `available` tells whether this processor can run it, whatever
// ZAVORA_CPU says (for tests and benchmarks).
struct Kernel {
    const char* name;
    PrepareFn prepare;
    WideBlocksFn blocks;
    uint32_t stride;
    bool available;
};

// The wide steps built into the library; `count` receives their number.
const Kernel* kernels(size_t* count);

// The wide step for this process, or null when there is none (chosen once,
// safe from several threads).
const Kernel* wideKernel();

#if defined(__x86_64__)
// Four blocks per step with AVX2 (two steps of four side by side from 16
// blocks on), the same with AVX-512VL (32 registers), and
// up to 32 per step with AVX-512 IFMA (52-bit multiply-add on 44-bit limbs,
// stride 8).
void blocksAvx2(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
void blocksAvx512vl(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
void prepareIfma(const Limbs& r, Powers& p);
void blocksIfma(Limbs& h, const Powers& p, const uint8_t* data, size_t nblocks);
#endif

}  // namespace zavora::poly1305
