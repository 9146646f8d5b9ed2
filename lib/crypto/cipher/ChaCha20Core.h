#pragma once
// The ChaCha20 block function of RFC 8439 and its key-stream kernels: one
// portable implementation and, on x86-64, SSE2, AVX2 and AVX-512 kernels
// that compute 4, 8 or 16 blocks at once. One kernel is chosen at start-up
// from the processor's features (ZAVORA_CPU=portable forces the portable one).

#include <cstddef>
#include <cstdint>

namespace zavora::chacha20 {

// Fills words 0-11 of a state: the constant "expand 32-byte k" and the 32
// key bytes, or "expand 16-byte k" and the 16 key bytes twice. keyLen must
// be 16 or 32 (anything else is treated as 32).
void keySetup(uint32_t state[16], const uint8_t* key, uint32_t keyLen);

// RFC 8439 section 2.3: 20 rounds over the 16 words, the input added, the
// result serialised little-endian into 64 bytes. The state is not changed.
void blockFunction(const uint32_t state[16], uint8_t out[64]);

// XORs the key stream of nblocks blocks over `in` into `out` (the two may be
// the same buffer, not otherwise overlapping). Block k uses the counter
// state[12] + k; word 12 is the low half of a 64-bit counter whose high half
// is word 13, so a wrap of word 12 adds one to word 13. On return words 12
// and 13 name the next block.
using XorBlocksFn = void (*)(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks);

// The kernel chosen for this process (once, safe from several threads).
XorBlocksFn xorBlocks();

// Every kernel built into the library, for tests and benchmarks: `available`
// tells whether this processor can run it (the portable one always can).
struct Kernel {
    const char* name;
    XorBlocksFn fn;
    bool available;
};
// The kernels, portable first; `count` receives their number.
const Kernel* kernels(size_t* count);

// One quarter round (RFC 8439 section 2.1), shared by the block function
// and the kernels that work part of a round ahead on scalars.
inline void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d ^= a;
    d = (d << 16) | (d >> 16);
    c += d;
    b ^= c;
    b = (b << 12) | (b >> 20);
    a += b;
    d ^= a;
    d = (d << 8) | (d >> 24);
    c += d;
    b ^= c;
    b = (b << 7) | (b >> 25);
}

// The portable kernel, also used by the others for the blocks left over.
void xorBlocksPortable(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks);

#if defined(__x86_64__)
// 4, 8 and 16 blocks at a time; callable only where the processor has the
// instructions (SSE2 always on x86-64).
void xorBlocksSse2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks);
void xorBlocksAvx2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks);
void xorBlocksAvx512(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t nblocks);
#endif

}  // namespace zavora::chacha20
