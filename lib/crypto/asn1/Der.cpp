#include "crypto/asn1/Der.h"

#include <cstring>

namespace zavora {

int32_t Der::compareEncodings(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
    const uint32_t common = na < nb ? na : nb;
    if (common > 0) {
        // public data: the ordering of encoded SET OF members
        const int c = memcmp(a, b, common);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // Equal over the shorter length: the longer one is greater only when one
    // of its extra octets is not the zero padding of the shorter.
    const uint8_t* extra = na > nb ? a : b;
    const uint32_t total = na > nb ? na : nb;
    for (uint32_t i = common; i < total; ++i) {
        if (extra[i] != 0) {
            return na > nb ? 1 : -1;
        }
    }
    return 0;
}

int32_t Der::compare(int32_t /*mode*/, const void* a, const void* b) {
    const auto* x = static_cast<const DerSpan*>(a);
    const auto* y = static_cast<const DerSpan*>(b);
    return compareEncodings(x->p, x->n, y->p, y->n);
}

}  // namespace zavora
