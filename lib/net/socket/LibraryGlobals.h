#pragma once
// The library's global clean-up.

namespace zavora {

// Frees the process-wide state the library built on first use, once, at the
// end of the process, when no other thread uses the library any more. So far
// that is the DNS cache (dnsCacheCleanup); the state of the higher layers is
// added here as they arrive.
void finalizeLibraryGlobals();

}  // namespace zavora
