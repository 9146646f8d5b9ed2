/*
 * Decides which block compression SHA-1, SHA-256 and SHA-512 run through and hands it out as a
 * function pointer. Each choice sits in a function-local static, so the first call settles it and
 * later calls return the same pointer. The portable versions loop over the one-block transforms of
 * the hash classes, while the kernel tables list what is built in and what this processor can run.
 */
#include "crypto/hash/ShaCore.h"

#include "core/os/CpuFeatures.h"
#include "crypto/hash/zvSha1.h"
#include "crypto/hash/zvSha2.h"

namespace zavora::sha {

namespace {

bool useShaNi() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    // The kernels also use SSSE3 and SSE4.1, present on every processor with SHA-NI.
    return cpu.sha;
#else
    return false;
#endif
}

}  // namespace

void sha1Portable(uint32_t* state, const uint8_t* data, size_t n) {
    // n counts blocks, not bytes: n = 3 reads 192 bytes, and n = 0 leaves the state as it was.
    for (size_t i = 0; i < n; ++i, data += 64) {
        _zvSha1::transform(state, data);
    }
}

void sha256Portable(uint32_t* state, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i, data += 64) {
        _zvSha2::transform256(state, data);
    }
}

void sha512Portable(uint64_t* state, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i, data += 128) {
        _zvSha2::transform512(state, data);
    }
}

CompressFn sha1Compress() {
#if defined(__x86_64__)
    static const CompressFn chosen = useShaNi() ? sha1Ni : sha1Portable;
#else
    static const CompressFn chosen = sha1Portable;
#endif
    return chosen;
}

CompressFn sha256Compress() {
#if defined(__x86_64__)
    static const CompressFn chosen = useShaNi() ? sha256Ni : sha256Portable;
#else
    static const CompressFn chosen = sha256Portable;
#endif
    return chosen;
}

Compress512Fn sha512Compress() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    // BMI2 is tested first because both vector kernels are compiled for it; a processor with AVX2
    // but no BMI2 gets the portable code.
    static const Compress512Fn chosen = !cpu.bmi2   ? sha512Portable
                                        : cpu.avx512 ? sha512Avx512
                                        : cpu.avx2   ? sha512Avx2
                                                     : sha512Portable;
#else
    static const Compress512Fn chosen = sha512Portable;
#endif
    return chosen;
}

const Kernel512* sha512Kernels(size_t* count) {
#if defined(__x86_64__)
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
#endif
    // Kernels the processor lacks are listed too, so a caller must check `available` before
    // running one. The table is static and its pointer stays valid.
    static const Kernel512 all[] = {
        {"portable", sha512Portable, true},
#if defined(__x86_64__)
        {"avx2", sha512Avx2, cpu.avx2 && cpu.bmi2},
        {"avx512vl", sha512Avx512, cpu.avx512 && cpu.avx2 && cpu.bmi2},
#endif
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
}

const Kernel* allKernels(size_t* count) {
#if defined(__x86_64__)
    // What the processor can run, whatever ZAVORA_CPU says.
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
#endif
    static const Kernel all[] = {
        {"portable", sha1Portable, sha256Portable, true},
#if defined(__x86_64__)
        {"sha-ni", sha1Ni, sha256Ni, cpu.sha},
#endif
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
}

}  // namespace zavora::sha
