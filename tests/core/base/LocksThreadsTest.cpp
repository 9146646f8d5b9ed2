// Recursive critical sections, their guard and the single-threaded switch,
// exercised from several threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObject.h"
#include "core/base/ZavoraCritSec.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using namespace std::chrono_literals;

// Restores the switch to off whatever a test did with it.
class SwitchGuard {
public:
    SwitchGuard() { setSingleThreaded(false); }
    ~SwitchGuard() { setSingleThreaded(false); }
};

// Starts a thread that enters `cs` and records that it got in.
std::thread startWaiter(ZavoraCritSec* cs, std::atomic<bool>* entered) {
    return std::thread([cs, entered] {
        EXPECT_TRUE(cs->enterCriticalSection());
        entered->store(true);
        cs->leaveCriticalSection();
    });
}

// Counts the threads that block on one section, for the life of the object,
// so that a test asserts "not entered" once a thread is known to wait rather
// than after a guessed delay.
class BlockCounter {
public:
    explicit BlockCounter(const ZavoraCritSec* cs) {
        s_section.store(cs);
        s_blocks.store(0);
        ZavoraCritSec::setContentionHookForTest([](const ZavoraCritSec* section) {
            if (section == s_section.load()) {
                s_blocks.fetch_add(1);
            }
        });
    }
    ~BlockCounter() {
        ZavoraCritSec::setContentionHookForTest(nullptr);
        s_section.store(nullptr);
    }
    BlockCounter(const BlockCounter&) = delete;
    BlockCounter& operator=(const BlockCounter&) = delete;

    // Waits (bounded) until n threads in all have blocked on the section.
    bool waitForBlocks(int n) {
        return zvtest::waitUntil([n] { return s_blocks.load() >= n; });
    }

private:
    static inline std::atomic<const ZavoraCritSec*> s_section{nullptr};
    static inline std::atomic<int> s_blocks{0};
};

TEST(ZavoraCritSec, ThreeEntersNeedThreeLeaves) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    ASSERT_TRUE(cs.usesLock());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cs.enterCriticalSection());
    }
    BlockCounter blocks(&cs);
    std::atomic<bool> entered{false};
    std::thread waiter = startWaiter(&cs, &entered);
    // After each leave but the last a new probe blocks too: the section is
    // still held.
    std::atomic<bool> probed[2] = {false, false};
    std::thread probes[2];
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(blocks.waitForBlocks(1 + i));
        EXPECT_FALSE(entered.load()) << "entered after " << i << " leaves";
        cs.leaveCriticalSection();
        probes[i] = startWaiter(&cs, &probed[i]);
    }
    EXPECT_TRUE(blocks.waitForBlocks(3));
    EXPECT_FALSE(entered.load()) << "entered after 2 leaves";
    cs.leaveCriticalSection();
    waiter.join();
    EXPECT_TRUE(entered.load());
    for (int i = 0; i < 2; ++i) {
        probes[i].join();
        EXPECT_TRUE(probed[i].load());
    }
}

TEST(CritSecExitor, HoldsForTheScopeAndNests) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    BlockCounter blocks(&cs);
    std::atomic<bool> entered{false};
    std::atomic<bool> probed{false};
    std::thread waiter;
    std::thread probe;
    {
        CritSecExitor outer(&cs);
        {
            CritSecExitor inner(&cs);
            waiter = startWaiter(&cs, &entered);
        }
        // A probe started after the inner guard ended blocks too.
        probe = startWaiter(&cs, &probed);
        EXPECT_TRUE(blocks.waitForBlocks(2));
        EXPECT_FALSE(entered.load());
    }
    waiter.join();
    probe.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(probed.load());

    // A guard over null does nothing either way.
    { CritSecExitor none(nullptr); }
}

// A timed enter: at once when the section is free or already this thread's;
// refused after about its wait while another thread holds it (blocking the
// way an enter does, so the contention hook hears it); and in as soon as the
// holder leaves, well within a long wait. A refused enter leaves nothing to
// leave: the holder's leave frees the section for others.
TEST(CritSecExitor, ATimedEnterWaitsAtMostItsTime) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    {
        CritSecExitor free(&cs, 0);
        EXPECT_TRUE(free.held());
        CritSecExitor again(&cs, 0);
        EXPECT_TRUE(again.held());
    }
    ASSERT_TRUE(cs.enterCriticalSection());
    BlockCounter blocks(&cs);
    std::atomic<bool> held{true};
    std::atomic<int64_t> ms{-1};
    std::atomic<bool> done{false};
    std::thread refused([&] {
        const int64_t start = zvtest::steadyMs();
        CritSecExitor timed(&cs, 300);
        ms = zvtest::steadyMs() - start;
        held = timed.held();
        done = true;
    });
    // A watchdog: an enter that lost its bound fails the test, and is let
    // in, rather than hanging it.
    const bool ended = zvtest::waitUntil([&] { return done.load(); });
    EXPECT_TRUE(ended) << "the bounded enter waited past its time";
    if (!ended) {
        cs.leaveCriticalSection();
        refused.join();
        return;
    }
    refused.join();
    EXPECT_FALSE(held.load());
    EXPECT_GE(ms.load(), 290);
    EXPECT_LT(ms.load(), 3000);
    EXPECT_TRUE(blocks.waitForBlocks(1));

    std::atomic<int64_t> inAt{0};
    std::thread waiter([&] {
        CritSecExitor timed(&cs, 60000);
        held = timed.held();
        inAt = zvtest::steadyMs();
    });
    EXPECT_TRUE(blocks.waitForBlocks(2));
    const int64_t leftAt = zvtest::steadyMs();
    cs.leaveCriticalSection();
    waiter.join();
    EXPECT_TRUE(held.load());
    EXPECT_LT(inAt.load() - leftAt, 2000);
    // Nobody holds it now.
    std::atomic<bool> entered{false};
    startWaiter(&cs, &entered).join();
    EXPECT_TRUE(entered.load());
}

// Uses a section after its destructor ran, as a late thread would. That is
// exactly what the mark guards against, so the sanitizer's check of the
// object's dynamic type (which the destructor invalidates) is off here.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
void useDestroyedSection(ZavoraCritSec* cs, bool* valid, bool* entered) {
    *valid = cs->isValidCritSec();
    *entered = cs->enterCriticalSection();
    cs->leaveCriticalSection();  // does nothing
    CritSecExitor guard(cs);     // neither blocks nor faults
}

TEST(ZavoraCritSec, EnterAfterDestructionIsRefused) {
    SwitchGuard sw;
    alignas(ZavoraCritSec) unsigned char storage[sizeof(ZavoraCritSec)];
    ZavoraCritSec* cs = new (storage) ZavoraCritSec();
    EXPECT_TRUE(cs->isValidCritSec());
    cs->~ZavoraCritSec();
    bool valid = true;
    bool entered = true;
    useDestroyedSection(cs, &valid, &entered);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(entered);
}

TEST(ZavoraCritSec, DestructionWaitsForTheHolder) {
    SwitchGuard sw;
    ZavoraCritSec* cs = ZavoraCritSec::createNew();
    ASSERT_NE(cs, nullptr);
    std::atomic<bool> holding{false};
    std::atomic<bool> done{false};
    BlockCounter blocks(cs);
    std::thread holder([&] {
        CritSecExitor guard(cs);
        holding.store(true);
        // The holder lets go once the destruction waits for it.
        EXPECT_TRUE(blocks.waitForBlocks(1));
        done.store(true);
    });
    while (!holding.load()) {
        std::this_thread::yield();
    }
    delete cs;
    EXPECT_TRUE(done.load());
    holder.join();
}

TEST(SingleThreadedSwitch, SectionsMadeUnderTheSwitchDoNotLock) {
    SwitchGuard sw;
    setSingleThreaded(true);
    ZavoraCritSec cs;
    EXPECT_FALSE(cs.usesLock());
    ASSERT_TRUE(cs.enterCriticalSection());
    // Another thread gets in at once while this one is "inside".
    std::atomic<bool> entered{false};
    std::thread other = startWaiter(&cs, &entered);
    other.join();
    EXPECT_TRUE(entered.load());
    cs.leaveCriticalSection();

    // Turning the switch off later does not make this section a lock.
    setSingleThreaded(false);
    EXPECT_FALSE(cs.usesLock());
    ASSERT_TRUE(cs.enterCriticalSection());
    entered.store(false);
    other = startWaiter(&cs, &entered);
    other.join();
    EXPECT_TRUE(entered.load());
    cs.leaveCriticalSection();
}

// A section made before the switch was turned on stays a real lock: a lock
// taken before the change is released by the matching leave, and other threads
// still wait for it.
TEST(SingleThreadedSwitch, ExistingSectionsKeepLocking) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    ASSERT_TRUE(cs.enterCriticalSection());
    setSingleThreaded(true);
    BlockCounter blocks(&cs);
    std::atomic<bool> entered{false};
    std::thread waiter = startWaiter(&cs, &entered);
    EXPECT_TRUE(blocks.waitForBlocks(1));
    EXPECT_FALSE(entered.load());
    cs.leaveCriticalSection();
    waiter.join();
    EXPECT_TRUE(entered.load());

    // And after switching back, a new thread can enter: nothing stayed held.
    setSingleThreaded(false);
    std::atomic<bool> again{false};
    std::thread second = startWaiter(&cs, &again);
    second.join();
    EXPECT_TRUE(again.load());
}

TEST(SingleThreadedSwitch, OptionKeywords) {
    SwitchGuard sw;
    struct Case {
        bool before;
        const char* text;
        bool after;
    };
    const Case cases[] = {
        {false, "SingleThreaded", true},
        {false, "singlethreaded", true},
        {false, "xx,SINGLETHREADED,yy", true},
        {true, "MultiThreaded", false},
        {true, "multithreaded", false},
        {false, "SingleThreaded,MultiThreaded", true},
        {false, "MultiThreaded SingleThreaded", true},
        {true, "EnableTls13", true},
        {false, "EnableTls13", false},
        {true, "", true},
        {true, nullptr, true},
        {false, "Single Threaded", false},
    };
    for (const Case& c : cases) {
        setSingleThreaded(c.before);
        applyThreadingOptionKeywords(c.text);
        EXPECT_EQ(isSingleThreaded(), c.after) << (c.text ? c.text : "(null)");
    }
}

// Reference counts changed from many threads: exactly one release deletes.
class Counted : public RefCountedObject {
public:
    explicit Counted(std::atomic<int>* deaths) : m_deaths(deaths) {}
    ~Counted() override { m_deaths->fetch_add(1); }

private:
    std::atomic<int>* m_deaths;
};

TEST(RefCountedObject, ConcurrentCountsDeleteExactlyOnce) {
    SwitchGuard sw;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> deaths{0};
        Counted* obj = new Counted(&deaths);
        const int kThreads = 8;
        for (int i = 0; i < kThreads; ++i) {
            obj->incRefCount();
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([obj] {
                for (int k = 0; k < 1000; ++k) {
                    obj->incRefCount();
                    obj->decRefCount();
                }
                obj->decRefCount();
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(deaths.load(), 1);
    }
}

}  // namespace
}  // namespace zavora
