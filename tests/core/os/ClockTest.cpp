/*
 * Checks the tick count against a real sleep, then against a fixed source put in its place.
 */
#include "core/os/Clock.h"

#include <gtest/gtest.h>

namespace {

// This is 0x10 ticks before the 32-bit wrap, so a count of 0x10 comes 0x20 ticks later.
uint32_t fixedTicks() { return 0xFFFFFFF0u; }

TEST(Clock, TickCountAdvancesWithSleep) {
    uint32_t a = zavora::os::getTickCount();
    zavora::os::sleepMs(20);
    uint32_t b = zavora::os::getTickCount();
    EXPECT_GE(static_cast<uint32_t>(b - a), 19u);
    EXPECT_LT(static_cast<uint32_t>(b - a), 5000u);
}

TEST(Clock, TickSourceIsInjectableAndWrapsUnsigned) {
    zavora::os::setTickSourceForTest(&fixedTicks);
    uint32_t t = zavora::os::getTickCount();
    zavora::os::setTickSourceForTest(nullptr);
    EXPECT_EQ(t, 0xFFFFFFF0u);
    // An interval across the wrap is still measured by unsigned subtraction.
    EXPECT_EQ(static_cast<uint32_t>(0x10u - t), 0x20u);
}

}  // namespace
