#include "core/os/Process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace zavora::os {

namespace {

std::atomic<uint32_t> g_forkGeneration{0};
std::once_flag g_hookOnce;

// Runs in the child right after fork(), with only the forking thread alive:
// an atomic increment is all it does.
void onForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint32_t forkGeneration() {
    std::call_once(g_hookOnce, [] { ::pthread_atfork(nullptr, nullptr, &onForkChild); });
    return g_forkGeneration.load(std::memory_order_relaxed);
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace zavora::os
