#include "core/log/zvCngHandles.h"

namespace zavora {

void cngCloseAlgProvider(void* handle) {
    // The close function of the hashing provider is never bound here, which
    // leaves nothing to call: an unbound close does nothing by contract.
    (void)handle;
}

_zvCngHandles::~_zvCngHandles() {
    void** slots[] = {&m_sha256, &m_sha1, &m_sha384, &m_sha512};
    for (void** slot : slots) {
        if (*slot != nullptr) {
            cngCloseAlgProvider(*slot);
            *slot = nullptr;
        }
    }
}

}  // namespace zavora
