/*
 * Marks the OAuth secrets as secure on construction, wipes them on destruction or on request, and
 * orders signature parameters for the sorter.
 */
#include "http/auth/OAuth1Params.h"

#include <cstring>

#include "core/containers/StringPair.h"

namespace zavora {

OAuth1Params::OAuth1Params() {
    consumerSecret.setSecure(true);
    tokenSecret.setSecure(true);
    nonce.setSecure(true);
    signature.setSecure(true);
    rsaPrivateKey.m_secure = true;
}

OAuth1Params::~OAuth1Params() { secureClearSecrets(); }

void OAuth1Params::secureClearSecrets() {
    consumerSecret.secureClear();
    tokenSecret.secureClear();
    nonce.secureClear();
    signature.secureClear();
    rsaPrivateKey.secureFree();
}

int32_t OAuth1Params::compare(int32_t mode, const void* a, const void* b) {
    (void)mode;
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    // The sorter passes the addresses of array cells, hence the double indirection. Values compare
    // as text, not as numbers: "a=10" comes before "a=2".
    const auto* pa = *static_cast<StringPair* const*>(a);
    const auto* pb = *static_cast<StringPair* const*>(b);
    if (pa == nullptr || pb == nullptr) {
        return 0;
    }
    int c = std::strcmp(pa->getKey(), pb->getKey());
    if (c == 0) {
        c = std::strcmp(pa->getValue(), pb->getValue());
    }
    return c;
}

}  // namespace zavora
