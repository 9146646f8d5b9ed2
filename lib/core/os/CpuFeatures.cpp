/*
 * Combines what CPUID says the processor has with the register states the operating system has
 * enabled, then lets the environment setting clear flags, never set them. cpuFeatures() does this
 * once and keeps the result; readCpuFeatures() detects anew on each call.
 */
#include "core/os/CpuFeatures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace zavora::os {

namespace {

#if defined(__x86_64__)

// The register states the operating system has enabled (XCR0), read with
// XGETBV; only valid when CPUID reports OSXSAVE.
uint64_t enabledStates() {
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
    CpuFeatures f;
    f.sse2 = true;  // part of x86-64
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    uint32_t d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return f;
    }
    f.pclmulqdq = (c & (1u << 1)) != 0;
    f.ssse3 = (c & (1u << 9)) != 0;
    f.aes = (c & (1u << 25)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avxCpu = (c & (1u << 28)) != 0;
    // XGETBV faults as an invalid instruction unless OSXSAVE is set, so the states count as 0
    // without it.
    const uint64_t states = osxsave ? enabledStates() : 0;
    // XMM and YMM state (bits 1, 2); opmask, upper ZMM and high ZMM (bits 5-7).
    const bool avxState = avxCpu && (states & 0x6u) == 0x6u;
    // States of 0xE7 pass both tests; 0x07 allows AVX but not AVX-512.
    const bool avx512State = avxState && (states & 0xE0u) == 0xE0u;

    // Without leaf 7 the flags found so far are kept and the rest stay false.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return f;
    }
    f.avx2 = avxState && (b & (1u << 5)) != 0;
    f.bmi2 = (b & (1u << 8)) != 0;
    f.adx = (b & (1u << 19)) != 0;
    f.sha = (b & (1u << 29)) != 0;
    const bool avx512f = (b & (1u << 16)) != 0;
    const bool avx512bw = (b & (1u << 30)) != 0;
    const bool avx512vl = (b & (1u << 31)) != 0;
    // One flag stands for F, BW and VL together, so a processor lacking any of them reports none.
    f.avx512 = avx512State && avx512f && avx512bw && avx512vl;
    f.avx512ifma = f.avx512 && (b & (1u << 21)) != 0;
    f.vaes = avxState && (c & (1u << 9)) != 0;
    f.vpclmulqdq = avxState && (c & (1u << 10)) != 0;
    return f;
}

#else

CpuFeatures detect() { return CpuFeatures(); }

#endif

}  // namespace

CpuFeatures readCpuFeatures(const char* cpuEnv) {
    if (cpuEnv != nullptr && std::strcmp(cpuEnv, "portable") == 0) {
        return CpuFeatures();
    }
    CpuFeatures f = detect();
    if (cpuEnv != nullptr && std::strcmp(cpuEnv, "avx2") == 0) {
        f.avx512 = false;
        f.avx512ifma = false;
    }
    return f;
}

const CpuFeatures& cpuFeatures() {
    // Initialized once, even with several threads arriving together; later changes to the variable
    // have no effect.
    static const CpuFeatures features = readCpuFeatures(std::getenv("ZAVORA_CPU"));
    return features;
}

}  // namespace zavora::os
