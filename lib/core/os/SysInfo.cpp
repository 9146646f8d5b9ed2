#include "core/os/SysInfo.h"

#include <unistd.h>

#include <cstring>

namespace zavora::os {

namespace {

// Process-wide name cache of 256 characters (the size the name was always
// read into); filled once, under the static-initialisation guard.
struct NameCache {
    char name[256];

    NameCache() {
        if (::gethostname(name, sizeof(name)) != 0 || name[0] == '\0') {
            std::strcpy(name, "Win32");
        }
        // gethostname need not terminate a truncated name.
        name[sizeof(name) - 1] = '\0';
    }
};

}  // namespace

const char* computerNameUtf8() {
    static const NameCache cache;
    return cache.name;
}

}  // namespace zavora::os
