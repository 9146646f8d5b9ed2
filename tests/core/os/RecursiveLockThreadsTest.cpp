// The platform's recursive lock: recursion on one thread, exclusion between
// threads.
#include "core/os/RecursiveLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zavora::os {
namespace {

TEST(RecursiveLock, RecursesOnOneThreadAndExcludesOthers) {
    RecursiveLock lock;
    lock.lock();
    EXPECT_TRUE(lock.tryLock());  // already held by this thread
    std::atomic<bool> otherGot{true};
    std::thread([&] { otherGot.store(lock.tryLock()); }).join();
    EXPECT_FALSE(otherGot.load());
    lock.unlock();
    std::thread([&] { otherGot.store(lock.tryLock()); }).join();
    EXPECT_FALSE(otherGot.load());  // still held once
    lock.unlock();
    std::thread([&] {
        bool got = lock.tryLock();
        otherGot.store(got);
        if (got) {
            lock.unlock();
        }
    }).join();
    EXPECT_TRUE(otherGot.load());
}

// A timed take: at once when free or this thread's; false after about its
// time while another thread holds the lock; true as soon as the holder lets
// go within a longer time.
TEST(RecursiveLock, ATimedTakeWaitsAtMostItsTime) {
    RecursiveLock lock;
    EXPECT_TRUE(lock.tryLockFor(0));
    EXPECT_TRUE(lock.tryLockFor(0));
    lock.unlock();
    std::atomic<bool> got{true};
    std::atomic<int64_t> ms{-1};
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::thread([&] {
        const int64_t start = now();
        got.store(lock.tryLockFor(250));
        ms.store(now() - start);
    }).join();
    EXPECT_FALSE(got.load());
    EXPECT_GE(ms.load(), 240);
    EXPECT_LT(ms.load(), 3000);

    std::atomic<bool> waiting{false};
    std::thread other([&] {
        waiting.store(true);
        const bool in = lock.tryLockFor(60000);
        got.store(in);
        ms.store(now());
        if (in) {
            lock.unlock();
        }
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    const int64_t releasedAt = now();
    lock.unlock();
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_LT(ms.load() - releasedAt, 2000);
}

}  // namespace
}  // namespace zavora::os
