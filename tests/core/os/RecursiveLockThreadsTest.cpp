// The platform's recursive lock: recursion on one thread, exclusion between
// threads.
#include "core/os/RecursiveLock.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zavora::os
