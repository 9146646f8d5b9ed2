// The renegotiation flag a sending thread waits on: a drop on another thread
// wakes the waiter, a flag that stays up lets the wait run out.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tls/TlsRenegotiationFlag.h"

namespace zavora {
namespace {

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
    // The waiter allows far longer than any test runs: it can only return
    // true because the drop woke it.
    TlsRenegotiationFlag flag;
    flag = true;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result.store(flag.waitUntilDown(600000) ? 1 : 0); });
    flag = false;
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

}  // namespace
}  // namespace zavora
