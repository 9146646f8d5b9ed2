#pragma once
// Process identity as seen by state that must not be shared across fork().

#include <cstdint>

namespace zavora::os {

// A counter that increments in the child process of every fork(). State that
// must differ between parent and child (a random generator's key) remembers
// the value it was seeded under and compares it before use; the comparison
// costs one atomic load. The fork hook is installed on the first call.
uint32_t forkGeneration();

// The calling process's id.
uint32_t currentProcessId();

}  // namespace zavora::os
