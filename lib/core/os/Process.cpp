/*
 * Thin wrappers over getpid and pthread_atfork, reducing the error number of the latter to a bool.
 */
#include "core/os/Process.h"

#include <pthread.h>
#include <unistd.h>

namespace zavora::os {

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool addForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
    return ::pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace zavora::os
