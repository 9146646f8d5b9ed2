#include "core/os/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zavora::os {

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
}

uint32_t getTickCount() {
    TickSource src = g_tickSource.load(std::memory_order_acquire);
    if (src != nullptr) {
        return src();
    }
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void setTickSourceForTest(TickSource src) { g_tickSource.store(src, std::memory_order_release); }

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace zavora::os
