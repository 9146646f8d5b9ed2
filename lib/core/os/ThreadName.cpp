#include "core/os/ThreadName.h"

#include <pthread.h>

#include <cstring>

namespace zavora::os {

void setCurrentThreadName(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    // The kernel's limit is 16 bytes with the terminating NUL; a longer name
    // makes the call fail with ERANGE instead of being cut.
    char shortName[16];
    std::strncpy(shortName, name, sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    (void)::pthread_setname_np(::pthread_self(), shortName);
}

}  // namespace zavora::os
