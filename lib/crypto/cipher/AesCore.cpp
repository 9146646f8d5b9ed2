/*
 * Picks the first kernel set whose processor features are all present and keeps that choice, while
 * a separate table lists every set with its availability.
 */
#include "crypto/cipher/AesCore.h"

#include "core/os/CpuFeatures.h"

namespace zavora::aes {

namespace {

const Kernels* select() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    // Must come before the plain AES test, which would also match here.
    if (cpu.aes && cpu.vaes && cpu.avx512) {
        return &kVaes512;
    }
    if (cpu.aes && cpu.vaes && cpu.avx2) {
        return &kVaesAvx2;
    }
    if (cpu.aes) {
        return &kAesNi;
    }
    if (cpu.ssse3) {
        return &kSsse3;
    }
#endif
    return nullptr;
}

}  // namespace

const Kernels* accelerated() {
    // Initialized once, even under concurrent first calls; a null result is kept too.
    static const Kernels* const chosen = select();
    return chosen;
}

const KernelEntry* allKernels(size_t* count) {
#if defined(__x86_64__)
    // What the processor can run, whatever ZAVORA_CPU says.
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
    // Static, so the returned pointer outlives the call; its order differs from select()'s
    // preference.
    static const KernelEntry all[] = {
        {&kAesNi, cpu.aes},
        {&kVaesAvx2, cpu.aes && cpu.vaes && cpu.avx2},
        {&kVaes512, cpu.aes && cpu.vaes && cpu.avx512},
        {&kSsse3, cpu.ssse3},
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
#else
    *count = 0;
    return nullptr;
#endif
}

}  // namespace zavora::aes
