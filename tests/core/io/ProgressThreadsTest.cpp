// A task's cancel reaching a method that runs on another thread, and the
// wake-up semaphore between threads (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/io/AsyncProgressEvent.h"
#include "core/io/EventHistorian.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/zvSemaphore.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/os/Condition.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using namespace std::chrono_literals;

// What the worker saw when its monitored loop stopped.
struct WorkerResult {
    int64_t consumed = 0;
    uint32_t monitorPercent = 0;
    bool stillAborted = false;
};

// The chain of a download run as a task: monitor -> the HTTP object's
// historian -> the task's sink. Consumes one byte at a time until the call is
// told to stop.
WorkerResult runMonitoredLoop(AsyncProgressEvent* sink, uint32_t abortPollMs, int64_t total) {
    WorkerResult r;
    LogNull log;
    EventHistorian historian;
    historian.setWrappedEvent(sink);
    ProgressMonitorPtr holder(&historian, abortPollMs, 100, total);
    ProgressMonitor* pm = holder.getPm();
    if (pm == nullptr) {
        return r;
    }
    const int64_t limit = total > 0 ? total : INT64_MAX;
    while (r.consumed < limit) {
        ++r.consumed;
        if (pm->consumeProgress(1, log)) {
            break;
        }
        if (total > 0 && r.consumed % 100 == 0) {
            std::this_thread::sleep_for(1ms);  // pace: one percent takes 10 ms
        }
    }
    r.monitorPercent = pm->lastPercentDone();
    r.stillAborted = pm->consumeProgress(1, log) && pm->pollAbort(log);
    return r;
}

TEST(AsyncProgressEventThreads, CancelStopsAtTheNextPercentDone) {
    AsyncProgressEvent sink;
    constexpr int64_t kTotal = 100000;  // one percent per 1000 bytes
    WorkerResult result;
    std::thread worker([&] { result = runMonitoredLoop(&sink, 0, kTotal); });
    while (sink.getPercentDone() < 5) {
        std::this_thread::sleep_for(1ms);
    }
    const uint32_t seenBeforeCancel = sink.getPercentDone();
    sink.setAbortRequested();
    // Read after the cancel, not before: a test thread held off the processor
    // between the two calls would otherwise let the worker run on meanwhile.
    const uint32_t seenAfterCancel = sink.getPercentDone();
    worker.join();

    ASSERT_LT(result.consumed, kTotal) << "the cancel was not noticed";
    // It stopped exactly on a byte that raised the percentage, and that
    // PercentDone was the one answered with the abort.
    EXPECT_EQ(result.consumed % 1000, 0);
    EXPECT_EQ(result.monitorPercent, static_cast<uint32_t>(result.consumed / 1000));
    EXPECT_EQ(sink.getPercentDone(), result.monitorPercent);
    // The cancel was written while the worker stood between two percents
    // (the one it had just stored may have read it already); the percent it
    // stored last may not have reached this thread yet, so it may stop one
    // past the next.
    EXPECT_GE(result.monitorPercent, seenBeforeCancel);
    EXPECT_LE(result.monitorPercent, seenAfterCancel + 2);
    EXPECT_TRUE(result.stillAborted);
}

// Counts the abort questions that reach it, answering them as the base does.
class HeartbeatCounter : public ProgressEvent {
public:
    explicit HeartbeatCounter(std::atomic<int>* count) : m_count(count) {}
    void AbortQuery(bool* abort) override {
        m_count->fetch_add(1);
        ProgressEvent::AbortQuery(abort);
    }

private:
    std::atomic<int>* m_count;
};

TEST(AsyncProgressEventThreads, HeartbeatCarriesCancelWhenPercentCannotGrow) {
    std::atomic<int> heartbeats{0};
    AsyncProgressEvent sink;
    // The sink passes every heartbeat on to its router (which it owns).
    ASSERT_TRUE(sink.setCallbackRouter(new HeartbeatCounter(&heartbeats)));
    WorkerResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = runMonitoredLoop(&sink, 5, 0);  // unknown size, 5 ms heartbeat
        done.store(true);
    });
    // The loop goes on past several heartbeats.
    EXPECT_TRUE(zvtest::waitUntil([&] { return heartbeats.load() >= 4; }));
    EXPECT_FALSE(done.load());
    sink.setAbortRequested();
    worker.join();
    EXPECT_TRUE(result.stillAborted);
    EXPECT_EQ(sink.getPercentDone(), 0u);
}

// Counts the waits that block on the thread that marked itself.
thread_local bool t_countWaits = false;
std::atomic<int> g_blockedWaits{0};

TEST(zvSemaphoreThreads, WaiterWakesOnReleaseFromAnotherThread) {
    LogNull log;
    std::unique_ptr<_zvSemaphore> sem(_zvSemaphore::createNewSemaphore(0, log));
    ASSERT_NE(sem, nullptr);
    g_blockedWaits.store(0);
    os::Condition::setBlockHookForTest([](const os::Condition*, os::Condition::BlockPoint point) {
        if (t_countWaits && point == os::Condition::BlockPoint::Waiting) {
            g_blockedWaits.fetch_add(1);
        }
    });
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        t_countWaits = true;
        LogNull wlog;
        bool timedOut = false;
        for (int i = 0; i < 3; ++i) {
            if (sem->waitSemaphore(5000, timedOut, wlog)) {
                woken.fetch_add(1);
            }
        }
    });
    // Each release comes while the waiter waits.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(zvtest::waitUntil([i] { return g_blockedWaits.load() > i; }));
        EXPECT_TRUE(sem->releaseSemaphore(log));
    }
    waiter.join();
    os::Condition::setBlockHookForTest(nullptr);
    EXPECT_EQ(woken.load(), 3);
}

TEST(zvSemaphoreThreads, ConcurrentReleasesStayBounded) {
    LogNull log;
    std::unique_ptr<_zvSemaphore> sem(_zvSemaphore::createNewSemaphore(0, log));
    ASSERT_NE(sem, nullptr);
    std::vector<std::thread> releasers;
    for (int t = 0; t < 4; ++t) {
        releasers.emplace_back([&] {
            LogNull rlog;
            for (int i = 0; i < 200; ++i) {
                EXPECT_TRUE(sem->releaseSemaphore(rlog));
            }
        });
    }
    for (std::thread& t : releasers) {
        t.join();
    }
    // The cap check and the release are not one step, so a burst may pass
    // nine by at most one per racing thread.
    int waits = 0;
    bool timedOut = false;
    while (sem->waitSemaphore(0, timedOut, log)) {
        ++waits;
    }
    EXPECT_GE(waits, 9);
    EXPECT_LE(waits, 9 + 4);
    EXPECT_EQ(sem->pendingCount(), 0);
}

}  // namespace
}  // namespace zavora
