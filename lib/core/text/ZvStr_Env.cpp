// The environment lookup of the C-string helpers (kept apart because it is the
// only helper that writes into a StringBuffer).
#include <cstdlib>
#include <cstring>

#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

bool getEnvVar(const char* name, StringBuffer& out) {
    if (name == nullptr) {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return true;
    }
    size_t n = std::strlen(value);
    if (n == 0) {
        return true;
    }
    return out.appendN(value, static_cast<uint32_t>(n));
}

}  // namespace zavora
