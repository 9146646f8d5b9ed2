#include "core/io/Adler32Core.h"

#include "core/os/CpuFeatures.h"

namespace zavora::adler {

// The checksum is the same as reducing modulo 65521 after every byte: the
// sums are reduced once per run of at most 5552 bytes, which cannot overflow
// and leaves identical residues.
uint32_t updatePortable(uint32_t value, const uint8_t* p, size_t n) {
    uint32_t s1 = (value & 0xFFFFu) % kBase;
    uint32_t s2 = (value >> 16) % kBase;
    while (n > 0) {
        size_t run = n < kMaxRun ? n : kMaxRun;
        n -= run;
        while (run >= 16) {
            for (int i = 0; i < 16; ++i) {
                s1 += p[i];
                s2 += s1;
            }
            p += 16;
            run -= 16;
        }
        while (run > 0) {
            s1 += *p++;
            s2 += s1;
            --run;
        }
        s1 %= kBase;
        s2 %= kBase;
    }
    return (s2 << 16) | s1;
}

UpdateFn chosen() {
#if defined(__x86_64__)
    const os::CpuFeatures& cpu = os::cpuFeatures();
    static const UpdateFn k = cpu.avx512 ? updateAvx512 : cpu.avx2 ? updateAvx2 : updatePortable;
#else
    static const UpdateFn k = updatePortable;
#endif
    return k;
}

const Kernel* allKernels(size_t* count) {
#if defined(__x86_64__)
    // What the processor can run, whatever ZAVORA_CPU says.
    static const os::CpuFeatures cpu = os::readCpuFeatures(nullptr);
#endif
    static const Kernel all[] = {
        {"portable", updatePortable, true},
#if defined(__x86_64__)
        {"avx2", updateAvx2, cpu.avx2},
        {"avx512bw", updateAvx512, cpu.avx512},
#endif
    };
    *count = sizeof(all) / sizeof(all[0]);
    return all;
}

}  // namespace zavora::adler
