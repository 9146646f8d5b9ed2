// The platform's condition: a waiter wakes when its state becomes ready
// under the lock, and times out otherwise with the lock held again.
#include "core/os/Condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zavora::os {
namespace {

struct Flag {
    Condition cond;
    bool ready = false;  // guarded by cond's lock
};

bool isReady(const void* ctx) { return static_cast<const Flag*>(ctx)->ready; }

TEST(Condition, ReadyStateNeedsNoWait) {
    Flag f;
    f.cond.lock();
    f.ready = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.cond.waitFor(5000, &isReady, &f));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    f.cond.unlock();
}

TEST(Condition, TimesOutWithTheLockHeldAgain) {
    Flag f;
    f.cond.lock();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.cond.waitFor(50, &isReady, &f));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    // Still held: another thread cannot change the state until we let go.
    std::thread setter([&] {
        f.cond.lock();
        f.ready = true;
        f.cond.unlock();
        f.cond.notifyAll();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(f.ready);
    f.cond.unlock();
    setter.join();
    f.cond.lock();
    EXPECT_TRUE(f.ready);
    f.cond.unlock();
}

TEST(Condition, NotifyWakesTheWaiter) {
    Flag f;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        f.cond.lock();
        f.ready = true;
        f.cond.unlock();
        f.cond.notifyOne();
    });
    f.cond.lock();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.cond.waitFor(10000, &isReady, &f));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    f.cond.unlock();
    setter.join();
}

}  // namespace
}  // namespace zavora::os
