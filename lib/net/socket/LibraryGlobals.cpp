#include "net/socket/LibraryGlobals.h"

#include "net/socket/DnsCache.h"

namespace zavora {

void finalizeLibraryGlobals() { dnsCacheCleanup(); }

}  // namespace zavora
