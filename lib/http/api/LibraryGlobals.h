#pragma once
// The library's global clean-up.

namespace zavora {

// Frees the process-wide state the library built on first use, once, at the
// end of the process, when no other thread uses the library any more: the
// thread pool first, then the cookies that still wait for a busy cookie
// folder are written (CookieMgr::writeWaitingCookies, logged in the thread
// pool's log whatever the pool's end did), then the caches and tables of
// every layer. Defined in http/api/LibraryGlobals.cpp, above the thread pool
// it stops first.
void finalizeLibraryGlobals();

}  // namespace zavora
