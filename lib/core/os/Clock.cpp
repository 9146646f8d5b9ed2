/*
 * Supplies the tick count and the sleep, each diverted to a test hook when one is set. A hook is
 * loaded once per call, so the pointer tested is the pointer called.
 */
#include "core/os/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zavora::os {

namespace {
std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<SleepHook> g_sleepHook{nullptr};
}

uint32_t getTickCount() {
    TickSource src = g_tickSource.load(std::memory_order_acquire);
    if (src != nullptr) {
        return src();
    }
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits: a start of 4294967290 and an end of 5 still subtract, unsigned, to
    // 11.
    return static_cast<uint32_t>(ms);
}

void setTickSourceForTest(TickSource src) { g_tickSource.store(src, std::memory_order_release); }

void sleepMs(uint32_t ms) {
    SleepHook hook = g_sleepHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void setSleepHookForTest(SleepHook hook) { g_sleepHook.store(hook, std::memory_order_release); }

}  // namespace zavora::os
