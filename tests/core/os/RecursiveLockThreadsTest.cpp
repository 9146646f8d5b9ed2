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

// Set by the wait hook once a timed take of the watched lock waits.
std::atomic<const RecursiveLock*> g_watched{nullptr};
std::atomic<int> g_waits{0};

// A timed take: at once when free or this thread's; false after about its
// time while another thread holds the lock; true as soon as the holder lets
// go within a longer time, the holder letting go only once the take is known
// to wait (the wait hook), so that the timed wait itself is what takes it.
// Each take is bounded by a watchdog: a take that lost its bound fails the
// test rather than hanging it.
TEST(RecursiveLock, ATimedTakeWaitsAtMostItsTime) {
    RecursiveLock lock;
    EXPECT_TRUE(lock.tryLockFor(0));
    EXPECT_TRUE(lock.tryLockFor(0));
    lock.unlock();
    g_watched.store(&lock);
    g_waits.store(0);
    RecursiveLock::setWaitHookForTest([](const RecursiveLock* l) {
        if (l == g_watched.load()) {
            g_waits.fetch_add(1);
        }
    });
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The watchdog: waits at most 10 s for done.
    auto ended = [&](const std::atomic<bool>& done) {
        const int64_t end = now() + 10000;
        while (!done.load() && now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done.load();
    };

    std::atomic<bool> got{true};
    std::atomic<int64_t> ms{-1};
    std::atomic<bool> done{false};
    std::thread refused([&] {
        const int64_t start = now();
        const bool in = lock.tryLockFor(250);
        got.store(in);
        ms.store(now() - start);
        if (in) {
            lock.unlock();
        }
        done.store(true);
    });
    const bool refusedEnded = ended(done);
    EXPECT_TRUE(refusedEnded) << "a timed take waited past its time";
    if (!refusedEnded) {
        lock.unlock();
        refused.join();
        RecursiveLock::setWaitHookForTest(nullptr);
        return;
    }
    refused.join();
    EXPECT_FALSE(got.load());
    EXPECT_GE(ms.load(), 240);
    EXPECT_LT(ms.load(), 3000);
    EXPECT_EQ(g_waits.load(), 1);

    done.store(false);
    std::thread other([&] {
        const bool in = lock.tryLockFor(60000);
        got.store(in);
        ms.store(now());
        if (in) {
            lock.unlock();
        }
        done.store(true);
    });
    // The holder lets go once the take waits.
    const int64_t deadline = now() + 10000;
    while (g_waits.load() < 2 && now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(g_waits.load(), 2) << "the second take never waited";
    const int64_t releasedAt = now();
    lock.unlock();
    const bool otherEnded = ended(done);
    EXPECT_TRUE(otherEnded) << "a timed take did not end when the lock was let go";
    other.join();
    RecursiveLock::setWaitHookForTest(nullptr);
    EXPECT_TRUE(got.load());
    EXPECT_LT(ms.load() - releasedAt, 2000);
}

}  // namespace
}  // namespace zavora::os
