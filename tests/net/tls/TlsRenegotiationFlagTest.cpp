// The renegotiation flag a sending thread waits on: a drop on another thread
// wakes the waiter, a flag that stays up lets the wait run out.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/os/Condition.h"
#include "net/tls/TlsRenegotiationFlag.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

// The waiter thread marks itself; the condition's block hook, called with the
// condition's lock held just before the wait blocks, records that it waits.
thread_local bool t_isWaiter = false;
std::atomic<bool> g_waiterBlocked{false};

void recordWaiterBlocked(const os::Condition*, os::Condition::BlockPoint point) {
    if (t_isWaiter && point == os::Condition::BlockPoint::Waiting) {
        g_waiterBlocked.store(true);
    }
}

TEST(TlsRenegotiationFlagThreads, ADownFlagDoesNotWait) {
    TlsRenegotiationFlag flag;
    EXPECT_FALSE(flag.load());
    EXPECT_TRUE(flag.waitUntilDown(0));
    flag = true;
    flag = false;
    EXPECT_TRUE(flag.waitUntilDown(0));
}

TEST(TlsRenegotiationFlagThreads, AFlagThatStaysUpRunsTheWaitOut) {
    TlsRenegotiationFlag flag;
    flag = true;
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(flag.waitUntilDown(0));
    EXPECT_FALSE(flag.waitUntilDown(20));
    EXPECT_TRUE(flag.load());
}

TEST(TlsRenegotiationFlagThreads, TheDropWakesTheWaiter) {
    // The waiter allows far longer than any test runs, and the flag drops
    // only once the waiter is blocked in its wait (the hook runs with the
    // condition's lock held, which the drop takes): it can only return true
    // because the drop woke it.
    TlsRenegotiationFlag flag;
    flag = true;
    g_waiterBlocked.store(false);
    os::Condition::setBlockHookForTest(&recordWaiterBlocked);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        t_isWaiter = true;
        result.store(flag.waitUntilDown(600000) ? 1 : 0);
    });
    const bool blocked = zvtest::waitUntil([] { return g_waiterBlocked.load(); });
    flag = false;
    waiter.join();
    os::Condition::setBlockHookForTest(nullptr);
    ASSERT_TRUE(blocked) << "the waiter never blocked in its wait";
    EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace zavora
