/*
 * Runs three cache clean-ups in a fixed order, keeping no state itself.
 */
#include "net/socket/LibraryGlobals.h"

#include "net/socket/DnsCache.h"
#include "pki/store/CertCaches.h"

namespace zavora {

void finalizeLibraryGlobals() {
    dnsCacheCleanup();
    trustedRootCacheCleanup();
    extraCertCacheCleanup();
}

}  // namespace zavora
