#pragma once
// The library's global clean-up.

namespace zavora {

// Frees the process-wide state the library built on first use, once, at the
// end of the process, when no other thread uses the library any more: the DNS
// cache, then the trusted-root and extra certificate caches.
void finalizeLibraryGlobals();

}  // namespace zavora
