#include "http/cookies/PublicSuffix.h"

#include <libpsl.h>

#include <cstdint>

#include "core/text/StringBuffer.h"
#include "net/socket/IpAddressText.h"

namespace zavora {

namespace {

// The newest list at hand: the publicsuffix package's file when it is newer
// than the copy built into libpsl, else that copy. Loaded on first use and
// kept for the life of the process (threads of the pool may judge a cookie
// while the process ends, so it is never freed).
const psl_ctx_t* publicSuffixList() {
    static const psl_ctx_t* const list = psl_latest(nullptr);
    return list;
}

}  // namespace

bool isPublicSuffix(const char* domain) {
    const psl_ctx_t* list = publicSuffixList();
    if (list == nullptr || domain == nullptr) {
        return true;
    }
    return psl_is_public_suffix2(list, domain, PSL_TYPE_ANY) != 0;
}

void registrableDomain(const char* domain, StringBuffer& out) {
    out.clear();
    if (domain == nullptr) {
        return;
    }
    // An address shares nothing with the addresses that end in the same
    // numbers (the list would make "0.2" the registrable domain of
    // 127.0.0.2).
    uint8_t ip[16];
    const psl_ctx_t* list = publicSuffixList();
    const char* found = list != nullptr && readHostAddress(domain, ip) == 0
                            ? psl_registrable_domain(list, domain)
                            : nullptr;
    (void)out.append(found != nullptr ? found : domain);
}

}  // namespace zavora
