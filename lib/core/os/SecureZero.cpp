/*
 * Filters out empty ranges, then leaves the wipe to explicit_bzero.
 */
#include "core/os/SecureZero.h"

#include <string.h>

namespace zavora::os {

void secureZero(void* p, size_t n) {
    if (p == nullptr || n == 0) {
        return;
    }
    ::explicit_bzero(p, n);
}

}  // namespace zavora::os
