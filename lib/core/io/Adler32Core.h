#pragma once
// Adler-32 (RFC 1950 section 8.2) over runs of bytes: the portable sums and,
// on x86-64, AVX2 and AVX-512BW kernels summing 64 bytes per step, chosen once
// per process from the processor's features (ZAVORA_CPU=portable keeps the
// portable one).
// Callers use adler32Update (core/io/zvOutput.h).

#include <cstddef>
#include <cstdint>

namespace zavora::adler {

// Continues the checksum `value` over n bytes (data non-null when n > 0).
using UpdateFn = uint32_t (*)(uint32_t value, const uint8_t* data, size_t n);

// The kernel chosen for this process.
UpdateFn chosen();

// Every kernel built in, portable first, for tests and benchmarks;
// `available` tells whether this processor can run it.
struct Kernel {
    const char* name;
    UpdateFn update;
    bool available;
};
const Kernel* allKernels(size_t* count);

uint32_t updatePortable(uint32_t value, const uint8_t* data, size_t n);
#if defined(__x86_64__)
uint32_t updateAvx2(uint32_t value, const uint8_t* data, size_t n);
uint32_t updateAvx512(uint32_t value, const uint8_t* data, size_t n);
#endif

// The modulus, and the most bytes that can be summed before s2 could pass 32
// bits when both sums start below it (the bound RFC 1950 implementations use).
constexpr uint32_t kBase = 65521;
constexpr uint32_t kMaxRun = 5552;

}  // namespace zavora::adler
