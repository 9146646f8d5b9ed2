#pragma once
// System entropy for seeding the library's random generators.

#include <cstddef>

namespace zavora::os {

// Fills n bytes at out with entropy from the kernel (getrandom, blocking
// until the pool is initialised). Fails closed: when the kernel cannot
// deliver all n bytes the call returns false and the output is zero-filled;
// there is no weaker fallback. n = 0 is true; a null out with n > 0 is false.
[[nodiscard]] bool getSystemEntropy(void* out, size_t n);

// Tests only: replaces the kernel call (same contract as getrandom with flags
// 0: bytes delivered, or -1 with errno set). Null restores getrandom.
using EntropySource = long (*)(void* buf, size_t n);
void setEntropySourceForTest(EntropySource src);

}  // namespace zavora::os
