// The weak-pointer protocol: users reach a target through its weak pointer
// while its owner destroys it at an arbitrary moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/ZavoraCritSec.h"
#include "core/base/zvWeakPtr.h"

namespace zavora {
namespace {

using namespace std::chrono_literals;

struct Target {
    // Plain (non-atomic) data: only ever touched with the weak pointer locked.
    long uses = 0;
    int payload[16] = {};
};

TEST(WeakPtr, OwnerDestroysTargetWhileUsersRun) {
    setSingleThreaded(false);
    for (int round = 0; round < 10; ++round) {
        Target* target = new Target();
        _zvWeakPtr* wp = _zvWeakPtr::createNew(target);
        ASSERT_NE(wp, nullptr);

        const int kUsers = 4;
        std::atomic<int> sawGone{0};
        std::vector<std::thread> users;
        for (int i = 0; i < kUsers; ++i) {
            wp->incRefCount();  // each user's own reference
            users.emplace_back([wp, &sawGone] {
                for (;;) {
                    void* p = wp->lockPtr();
                    if (p == nullptr) {
                        sawGone.fetch_add(1);
                        break;
                    }
                    Target* t = static_cast<Target*>(p);
                    ++t->uses;
                    t->payload[t->uses % 16] += 1;
                    wp->unlockPtr();
                    std::this_thread::yield();
                }
                wp->decRefCount();
            });
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        // The owner: clear the pointer (waits for a user inside), then free.
        wp->setPtr(nullptr);
        delete target;
        wp->decRefCount();

        for (std::thread& t : users) {
            t.join();
        }
        EXPECT_EQ(sawGone.load(), kUsers);
    }
}

TEST(WeakPtr, NullTargetLeavesTheLockFree) {
    setSingleThreaded(false);
    _zvWeakPtr* wp = _zvWeakPtr::createNew(nullptr);
    ASSERT_NE(wp, nullptr);
    EXPECT_EQ(wp->lockPtr(), nullptr);
    // Another thread can take the lock: lockPtr left it after reading null.
    std::atomic<bool> got{false};
    std::thread other([wp, &got] {
        got.store(wp->enterCriticalSection());
        wp->leaveCriticalSection();
    });
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(wp->decRefCount(), 0);
}

}  // namespace
}  // namespace zavora
