#pragma once
// Monotonic tick count and wall-clock time of the platform layer.

#include <cstdint>

namespace zavora::os {

// Milliseconds of the monotonic clock as a wrapping 32-bit count (the library
// measures intervals by unsigned subtraction, so wrapping is harmless).
uint32_t getTickCount();

// Tests may replace the tick source; null restores the monotonic clock.
using TickSource = uint32_t (*)();
void setTickSourceForTest(TickSource src);

// Sleeps the calling thread for the given number of milliseconds.
void sleepMs(uint32_t ms);

// Tests may replace the sleep (a fake clock advances its tick count instead
// of waiting); null restores the real sleep.
using SleepHook = void (*)(uint32_t ms);
void setSleepHookForTest(SleepHook hook);

}  // namespace zavora::os
