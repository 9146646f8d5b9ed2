#include "http/cookies/PublicSuffix.h"

#include <libpsl.h>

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

}  // namespace zavora
