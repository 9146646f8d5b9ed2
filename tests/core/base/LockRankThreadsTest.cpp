// The lock-order check of ranked critical sections: a thread that takes a
// ranked lock while it holds one of a higher rank ends the process with
// "lock order violation"; equal ranks, recursion, unranked sections, released
// locks and other threads' locks do not count.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/base/ZavoraCritSec.h"

namespace zavora {
namespace {

// One step of a case: enter (true) or leave (false) section `index`.
struct Step {
    int index;
    bool enter;
};

struct Case {
    const char* name;
    std::vector<LockRank> ranks;  // one section per rank
    std::vector<Step> steps;
    bool violates;
};

// Runs the steps, then leaves whatever is still held.
void runSteps(const Case& c) {
    std::vector<ZavoraCritSec> sections(c.ranks.size());
    for (size_t i = 0; i < c.ranks.size(); ++i) {
        sections[i].setLockRank(c.ranks[i]);
    }
    std::vector<int> held(c.ranks.size(), 0);
    for (const Step& s : c.steps) {
        if (s.enter) {
            (void)sections[s.index].enterCriticalSection();
            ++held[s.index];
        } else {
            sections[s.index].leaveCriticalSection();
            --held[s.index];
        }
    }
    for (size_t i = 0; i < held.size(); ++i) {
        for (; held[i] > 0; --held[i]) {
            sections[i].leaveCriticalSection();
        }
    }
}

constexpr LockRank kObj = LockRank::Object;
constexpr LockRank kPool = LockRank::ConnectionPool;
constexpr LockRank kConn = LockRank::Connection;
constexpr LockRank kNone = LockRank::None;

class LockRankCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ZavoraCritSec::lockOrderChecked()) {
            GTEST_SKIP() << "the lock order is checked only in builds without NDEBUG";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LockRankCheck, OrderOfEnters) {
    const Case cases[] = {
        {"object, pool, connection",
         {kObj, kPool, kConn},
         {{0, true}, {1, true}, {2, true}},
         false},
        {"two connections", {kConn, kConn}, {{0, true}, {1, true}}, false},
        {"two objects", {kObj, kObj}, {{0, true}, {1, true}}, false},
        {"object again under the pool", {kObj, kPool}, {{0, true}, {1, true}, {0, true}}, false},
        {"pool released before the object",
         {kPool, kObj},
         {{0, true}, {0, false}, {1, true}},
         false},
        {"unranked under a connection", {kConn, kNone}, {{0, true}, {1, true}}, false},
        {"object under a connection", {kConn, kObj}, {{0, true}, {1, true}}, true},
        {"object under the pool", {kPool, kObj}, {{0, true}, {1, true}}, true},
        {"pool under a connection", {kConn, kPool}, {{0, true}, {1, true}}, true},
        {"unranked in between", {kConn, kNone, kObj}, {{0, true}, {1, true}, {2, true}}, true},
        {"connection entered twice, left once",
         {kConn, kObj},
         {{0, true}, {0, true}, {0, false}, {1, true}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.violates) {
            EXPECT_DEATH(runSteps(c), "lock order violation");
        } else {
            runSteps(c);
        }
    }
}

TEST_F(LockRankCheck, HighestHeldRankFollowsEntersAndLeaves) {
    ZavoraCritSec obj;
    ZavoraCritSec pool;
    obj.setLockRank(kObj);
    pool.setLockRank(kPool);
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kNone);
    ASSERT_TRUE(obj.enterCriticalSection());
    ASSERT_TRUE(pool.enterCriticalSection());
    ASSERT_TRUE(pool.enterCriticalSection());
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kPool);
    pool.leaveCriticalSection();
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kPool);
    pool.leaveCriticalSection();
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kObj);
    obj.leaveCriticalSection();
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kNone);
}

// The ranks are per thread: a connection lock held by one thread does not
// stop another from taking an object lock.
TEST_F(LockRankCheck, OtherThreadsLocksDoNotCount) {
    ZavoraCritSec conn;
    ZavoraCritSec obj;
    conn.setLockRank(kConn);
    obj.setLockRank(kObj);
    ASSERT_TRUE(conn.enterCriticalSection());
    std::thread other([&] {
        EXPECT_TRUE(obj.enterCriticalSection());
        EXPECT_EQ(ZavoraCritSec::highestHeldRank(), kObj);
        obj.leaveCriticalSection();
    });
    other.join();
    conn.leaveCriticalSection();
}

}  // namespace
}  // namespace zavora
