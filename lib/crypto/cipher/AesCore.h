#pragma once
// AES kernels built on the processor's AES instructions (AES-NI, and VAES on
// 256-bit registers; with AVX-512, CBC decryption on 512-bit registers), or on
// its byte shuffles where it has SSSE3 but no AES instructions; chosen once per
// process from its features. ZAVORA_CPU=portable leaves AES on its portable
// bitsliced code (AesBitsliced.h); ZAVORA_CPU=avx2 keeps CBC decryption on
// 256-bit registers.
//
// Round keys are given as the kernels' makeKeys leaves them: rounds + 1 keys
// of 16 bytes each for encryption, and as many for decryption (the
// equivalent inverse cipher's: last round first, InvMixColumns applied to
// all but the first and the last), each in the form its kernels take.

#include <cstddef>
#include <cstdint>

namespace zavora::aes {

// In all kernels `in` and `out` may be the same buffer, not otherwise
// overlapping; `rounds` is 10, 12 or 14.
struct Kernels {
    const char* name;
    // n independent blocks (ECB; the bulk of CBC decryption).
    void (*encryptBlocks)(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                          size_t n);
    void (*decryptBlocks)(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                          size_t n);
    // Counter mode with a 32-bit big-endian count in bytes 12-15 of the
    // counter block (wrapping); the counter names the next block on return.
    void (*ctr32)(const uint8_t* rk, int rounds, uint8_t counter[16], const uint8_t* in,
                  uint8_t* out, size_t n);
    // CBC encryption of n blocks; iv is the chaining block, updated.
    void (*cbcEncrypt)(const uint8_t* rk, int rounds, uint8_t iv[16], const uint8_t* in,
                       uint8_t* out, size_t n);
    // CBC decryption of n blocks with the decryption keys: block i of out is
    // the decryption of block i of in XORed with block i - 1 of in (iv for the
    // first); iv is the chaining block, left as the last block of in. The
    // blocks are independent, so they run interleaved as in decryptBlocks.
    void (*cbcDecrypt)(const uint8_t* dk, int rounds, uint8_t iv[16], const uint8_t* in,
                       uint8_t* out, size_t n);
    // The S-box on each byte of a word, for the key expansion (expandKey).
    uint32_t (*subWord)(uint32_t w);
    // From the expanded key (4 (rounds + 1) big-endian words, expandKey) to
    // the encryption and the decryption round keys (16 (rounds + 1) bytes
    // each) the other kernels take.
    void (*makeKeys)(const uint32_t* words, int rounds, uint8_t* enc, uint8_t* dec);
};

// The kernels for this process, or null when AES stays on the portable
// bitsliced code (neither AES-NI nor SSSE3, or ZAVORA_CPU=portable).
const Kernels* accelerated();

// Every kernel set built into the library, for tests and benchmarks;
// `available` tells whether this processor can run it.
struct KernelEntry {
    const Kernels* kernels;
    bool available;
};
const KernelEntry* allKernels(size_t* count);

#if defined(__x86_64__)
extern const Kernels kAesNi;    // 8 blocks interleaved on 128-bit registers
extern const Kernels kVaesAvx2;  // 2 blocks per instruction on 256-bit registers
extern const Kernels kVaes512;   // as kVaesAvx2, CBC decryption 4 blocks per 512-bit register
extern const Kernels kSsse3;     // the S-box by byte shuffles, 4 blocks interleaved
#endif

}  // namespace zavora::aes
