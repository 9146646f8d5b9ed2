#pragma once
// The block compressions of SHA-1, SHA-256 and SHA-512 over runs of blocks:
// the portable code, and on x86-64 the SHA instructions (SHA-NI) for SHA-1
// and SHA-256 and an AVX2 message schedule for SHA-512, chosen once per
// process from the processor's features (ZAVORA_CPU=portable keeps the
// portable code).

#include <cstddef>
#include <cstdint>

namespace zavora::sha {

// The SHA-256 round constants (FIPS 180-4 section 4.2.2).
inline constexpr uint32_t kK256[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// The SHA-512 round constants (FIPS 180-4 section 4.2.3).
inline constexpr uint64_t kK512[80] = {
    0x428a2f98d728ae22ull, 0x7137449123ef65cdull, 0xb5c0fbcfec4d3b2full, 0xe9b5dba58189dbbcull,
    0x3956c25bf348b538ull, 0x59f111f1b605d019ull, 0x923f82a4af194f9bull, 0xab1c5ed5da6d8118ull,
    0xd807aa98a3030242ull, 0x12835b0145706fbeull, 0x243185be4ee4b28cull, 0x550c7dc3d5ffb4e2ull,
    0x72be5d74f27b896full, 0x80deb1fe3b1696b1ull, 0x9bdc06a725c71235ull, 0xc19bf174cf692694ull,
    0xe49b69c19ef14ad2ull, 0xefbe4786384f25e3ull, 0x0fc19dc68b8cd5b5ull, 0x240ca1cc77ac9c65ull,
    0x2de92c6f592b0275ull, 0x4a7484aa6ea6e483ull, 0x5cb0a9dcbd41fbd4ull, 0x76f988da831153b5ull,
    0x983e5152ee66dfabull, 0xa831c66d2db43210ull, 0xb00327c898fb213full, 0xbf597fc7beef0ee4ull,
    0xc6e00bf33da88fc2ull, 0xd5a79147930aa725ull, 0x06ca6351e003826full, 0x142929670a0e6e70ull,
    0x27b70a8546d22ffcull, 0x2e1b21385c26c926ull, 0x4d2c6dfc5ac42aedull, 0x53380d139d95b3dfull,
    0x650a73548baf63deull, 0x766a0abb3c77b2a8ull, 0x81c2c92e47edaee6ull, 0x92722c851482353bull,
    0xa2bfe8a14cf10364ull, 0xa81a664bbc423001ull, 0xc24b8b70d0f89791ull, 0xc76c51a30654be30ull,
    0xd192e819d6ef5218ull, 0xd69906245565a910ull, 0xf40e35855771202aull, 0x106aa07032bbd1b8ull,
    0x19a4c116b8d2d0c8ull, 0x1e376c085141ab53ull, 0x2748774cdf8eeb99ull, 0x34b0bcb5e19b48a8ull,
    0x391c0cb3c5c95a63ull, 0x4ed8aa4ae3418acbull, 0x5b9cca4f7763e373ull, 0x682e6ff3d6b2b8a3ull,
    0x748f82ee5defb2fcull, 0x78a5636f43172f60ull, 0x84c87814a1f0ab72ull, 0x8cc702081a6439ecull,
    0x90befffa23631e28ull, 0xa4506cebde82bde9ull, 0xbef9a3f7b2c67915ull, 0xc67178f2e372532bull,
    0xca273eceea26619cull, 0xd186b8c721c0c207ull, 0xeada7dd6cde0eb1eull, 0xf57d4f7fee6ed178ull,
    0x06f067aa72176fbaull, 0x0a637dc5a2c898a6ull, 0x113f9804bef90daeull, 0x1b710b35131c471bull,
    0x28db77f523047d84ull, 0x32caab7b40c72493ull, 0x3c9ebe0a15c9bebcull, 0x431d67c49c100d4cull,
    0x4cc5d4becb3e42b6ull, 0x597f299cfc657e2aull, 0x5fcb6fab3ad6faecull, 0x6c44198c4a475817ull};


// Compresses n 64-byte blocks into the state words (5 for SHA-1, 8 for
// SHA-256), in order.
using CompressFn = void (*)(uint32_t* state, const uint8_t* data, size_t n);

// The compressions chosen for this process.
CompressFn sha1Compress();
CompressFn sha256Compress();

// Every implementation built in, portable first, for tests and benchmarks;
// `available` tells whether this processor can run it.
struct Kernel {
    const char* name;
    CompressFn sha1;
    CompressFn sha256;
    bool available;
};
const Kernel* allKernels(size_t* count);

// Compresses n 128-byte blocks into the eight SHA-512 (and SHA-384) state
// words, in order.
using Compress512Fn = void (*)(uint64_t* state, const uint8_t* data, size_t n);

// The SHA-512 compression chosen for this process: the AVX2 message schedule
// (with BMI2 rotations in the rounds) when the processor has both.
Compress512Fn sha512Compress();

// The SHA-512 compressions built in, portable first, as allKernels.
struct Kernel512 {
    const char* name;
    Compress512Fn sha512;
    bool available;
};
const Kernel512* sha512Kernels(size_t* count);

void sha1Portable(uint32_t* state, const uint8_t* data, size_t n);
void sha256Portable(uint32_t* state, const uint8_t* data, size_t n);
#if defined(__x86_64__)
void sha1Ni(uint32_t* state, const uint8_t* data, size_t n);
void sha256Ni(uint32_t* state, const uint8_t* data, size_t n);
void sha512Avx2(uint64_t* state, const uint8_t* data, size_t n);
void sha512Avx512(uint64_t* state, const uint8_t* data, size_t n);
#endif
void sha512Portable(uint64_t* state, const uint8_t* data, size_t n);

}  // namespace zavora::sha
