#pragma once
// The instruction-set extensions of the processor that the faster code paths
// (AES, GHASH, SHA, CRC-32, big-integer arithmetic) may use.

namespace zavora::os {

// Each flag is true only when the processor has the instructions and the
// operating system saves the registers they use (the AVX and AVX-512 states).
struct CpuFeatures {
    bool sse2 = false;        // every x86-64 processor: set unless the portable paths are forced
    bool ssse3 = false;       // PSHUFB and the other byte shuffles
    bool aes = false;         // AES-NI
    bool pclmulqdq = false;   // carry-less multiply on 128-bit registers
    bool vpclmulqdq = false;  // carry-less multiply on 256-bit registers (AVX state)
    bool vaes = false;        // AES on 256-bit registers (AVX state)
    bool sha = false;         // SHA-1 and SHA-256 instructions
    bool avx2 = false;
    bool avx512 = false;      // AVX-512 F, BW and VL, with the AVX-512 state
    bool avx512ifma = false;  // 52-bit multiply-add on 512-bit registers (with avx512)
    bool bmi2 = false;        // MULX, SHRX ...
    bool adx = false;         // ADCX, ADOX
};

// The features of this processor, read once per process (safe from several
// threads). All false on a processor other than x86-64. The environment
// variable ZAVORA_CPU lowers what the callers may use:
//   "portable"  every feature reads as absent: every caller takes its portable path;
//   "avx2"      avx512 and avx512ifma read as absent, the rest as detected: a
//               machine with AVX-512 takes the paths of the processors without it.
// Any other value (or none) leaves the features as detected.
const CpuFeatures& cpuFeatures();

// What the processor reports, read now, lowered by `cpuEnv`, which stands for
// the value of ZAVORA_CPU (null when unset). cpuFeatures() keeps the first
// answer of this.
CpuFeatures readCpuFeatures(const char* cpuEnv);

}  // namespace zavora::os
