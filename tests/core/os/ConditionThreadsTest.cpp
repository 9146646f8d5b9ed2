// The platform's condition: a waiter wakes when its state becomes ready
// under the lock, and times out otherwise with the lock held again.
#include "core/os/Condition.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/WaitUntil.h"

namespace zavora::os {
namespace {

struct Flag {
    Condition cond;
    bool ready = false;  // guarded by cond's lock
};

bool isReady(const void* ctx) { return static_cast<const Flag*>(ctx)->ready; }

// Records where threads block on one condition, for the life of the object,
// so that a test acts once a thread is known to wait rather than after a
// guessed delay.
class BlockWatch {
public:
    explicit BlockWatch(const Condition* cond) {
        s_cond.store(cond);
        s_lockHeld.store(0);
        s_waiting.store(0);
        Condition::setBlockHookForTest([](const Condition* c, Condition::BlockPoint point) {
            if (c == s_cond.load()) {
                (point == Condition::BlockPoint::LockHeld ? s_lockHeld : s_waiting).fetch_add(1);
            }
        });
    }
    ~BlockWatch() {
        Condition::setBlockHookForTest(nullptr);
        s_cond.store(nullptr);
    }
    BlockWatch(const BlockWatch&) = delete;
    BlockWatch& operator=(const BlockWatch&) = delete;

    // Wait (bounded) until a thread blocked on the held lock / in waitFor.
    bool lockWaited() {
        return zvtest::waitUntil([] { return s_lockHeld.load() > 0; });
    }
    bool waitStarted() {
        return zvtest::waitUntil([] { return s_waiting.load() > 0; });
    }

private:
    static inline std::atomic<const Condition*> s_cond{nullptr};
    static inline std::atomic<int> s_lockHeld{0};
    static inline std::atomic<int> s_waiting{0};
};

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
    BlockWatch watch(&f.cond);
    std::thread setter([&] {
        f.cond.lock();
        f.ready = true;
        f.cond.unlock();
        f.cond.notifyAll();
    });
    EXPECT_TRUE(watch.lockWaited());
    EXPECT_FALSE(f.ready);
    f.cond.unlock();
    setter.join();
    f.cond.lock();
    EXPECT_TRUE(f.ready);
    f.cond.unlock();
}

TEST(Condition, NotifyWakesTheWaiter) {
    Flag f;
    BlockWatch watch(&f.cond);
    std::thread setter([&] {
        // The state changes once the waiter waits.
        EXPECT_TRUE(watch.waitStarted());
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
