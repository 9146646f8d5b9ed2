#pragma once
// Seams of the global clean-up for tests.

namespace zavora {

// stepHook (null: none) receives the name of each clean-up step before it
// runs; poolFinalizer (null: the real one) replaces the thread pool's
// finalisation and answers whether every pool thread ended.
void setLibraryFinalizeHooksForTest(void (*stepHook)(const char*), bool (*poolFinalizer)());
// Lets finalizeLibraryGlobals run again.
void resetLibraryFinalizeForTest();

}  // namespace zavora
