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

TEST(ZavoraCritSec, ThreeEntersNeedThreeLeaves) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    ASSERT_TRUE(cs.usesLock());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cs.enterCriticalSection());
    }
    std::atomic<bool> entered{false};
    std::thread waiter = startWaiter(&cs, &entered);
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(entered.load()) << "entered after " << i << " leaves";
        cs.leaveCriticalSection();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load()) << "entered after 2 leaves";
    cs.leaveCriticalSection();
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(CritSecExitor, HoldsForTheScopeAndNests) {
    SwitchGuard sw;
    ZavoraCritSec cs;
    std::atomic<bool> entered{false};
    std::thread waiter;
    {
        CritSecExitor outer(&cs);
        {
            CritSecExitor inner(&cs);
            waiter = startWaiter(&cs, &entered);
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(entered.load());
    }
    waiter.join();
    EXPECT_TRUE(entered.load());

    // A guard over null does nothing either way.
    { CritSecExitor none(nullptr); }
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
    std::thread holder([&] {
        CritSecExitor guard(cs);
        holding.store(true);
        std::this_thread::sleep_for(100ms);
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
    std::atomic<bool> entered{false};
    std::thread waiter = startWaiter(&cs, &entered);
    std::this_thread::sleep_for(50ms);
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
