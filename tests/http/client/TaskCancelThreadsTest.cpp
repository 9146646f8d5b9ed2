// Cancelling tasks on the thread pool: queued, running and finished tasks, a
// full pool, the task-completed callback, and bursts of cancels at random
// moments that must all end.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PoolFixture.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"

using namespace zavora;
using namespace std::chrono_literals;
using namespace zvtest;

namespace {

using TaskCancel = zvtest::PoolTest;
using TaskCancelBurst = zvtest::QuietPoolTest;

// The tasks whose function has started, in the order they started.
class StartLog {
public:
    void started(ClsTask* t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started.push_back(t);
    }
    bool has(ClsTask* t) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ClsTask* s : m_started) {
            if (s == t) {
                return true;
            }
        }
        return false;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_started.size();
    }

private:
    std::mutex m_mutex;
    std::vector<ClsTask*> m_started;
};

// With every worker busy the next task waits in the queue and starts as soon
// as one worker is free; a task cancelled while it waits is discarded unrun.
TEST_F(TaskCancel, HundredAndFirstTaskWaitsAndACancelledOneNeverRuns) {
    StartLog starts;
    std::atomic<int64_t> lastStartUs{0};
    Ref<FnCaller> blocking(FnCaller::createNew([&](FnCaller&, ClsTask* t) {
        lastStartUs.store(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        starts.started(t);
        permits.take();
        return true;
    }));
    TaskList list;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(list.add(loadedTask(blocking.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return starts.count() == 100; }, 60s)) << starts.count();
    EXPECT_EQ(pool()->getNumWorkers(), 100);

    ClsTask* waiting = list.add(loadedTask(blocking.get()));
    ClsTask* cancelled = list.add(loadedTask(blocking.get()));
    ASSERT_TRUE(waiting->Run());
    ASSERT_TRUE(cancelled->Run());
    ASSERT_TRUE(waitUntil([&] {
        return poolLog().find("max number of thread already running.") != std::string::npos;
    }));
    // Both wake-ups of the queueing have been handled.
    ASSERT_TRUE(waitUntil([&] { return pool()->isManagerWaiting(); }));
    EXPECT_EQ(waiting->getStatusValue(), 3);
    EXPECT_EQ(cancelled->getStatusValue(), 3);
    EXPECT_EQ(pool()->getNumWaitingTasks(), 2);
    EXPECT_EQ(pool()->getNumWorkers(), 100);

    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->getStatusValue(), 5);
    EXPECT_TRUE(cancelled->isCancelFlagSet());
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_FALSE(cancelled->Cancel());

    auto released = std::chrono::steady_clock::now();
    int64_t releasedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(released.time_since_epoch()).count();
    permits.give(1);
    ASSERT_TRUE(waitUntil([&] { return starts.has(waiting); }, 5s));
    int64_t latencyUs = lastStartUs.load() - releasedUs;
    std::printf("101st task started %lld us after a worker was freed\n",
                static_cast<long long>(latencyUs));
    EXPECT_LT(latencyUs, 1000000);
    // In the same hand-out the manager passes over the cancelled task.
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumWaitingTasks() == 0; }));
    EXPECT_NE(poolLog().find("ThreadPool: Task is already canceled, discarding it."),
              std::string::npos);

    permits.give(1000);
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }, 30s));
    EXPECT_EQ(list.countStatus(7), 101);
    EXPECT_EQ(cancelled->getStatusValue(), 5);
    EXPECT_FALSE(starts.has(cancelled));
    EXPECT_EQ(blocking->calls.load(), 101);
    EXPECT_EQ(pool()->getNumWorkers(), 100);
}

// A running task is asked to stop; it stays running until its method
// returns, then ends as aborted.
TEST_F(TaskCancel, CancelledRunningTaskStaysRunningUntilItReturns) {
    std::atomic<bool> sawAbort{false};
    Ref<FnCaller> caller(FnCaller::createNew([&](FnCaller& self, ClsTask* t) {
        ProgressMonitorPtr pmp(t->getProgressEvent(), 0, 100, 0);
        ProgressMonitor* pm = pmp.getPm();
        if (pm == nullptr) {
            return false;
        }
        while (!pm->pollAbort(self.getLog())) {
            std::this_thread::sleep_for(1ms);
        }
        sawAbort.store(true);
        gate.wait();
        t->setResultBool(false);
        return true;
    }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return t->getStatusValue() == 4; }));
    EXPECT_TRUE(t->Cancel());
    EXPECT_NE(logText(*t).find("currentTaskStatus: TASK_STATUS_RUNNING"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return sawAbort.load(); }));
    EXPECT_EQ(t->getStatusValue(), 4);
    EXPECT_FALSE(t->isFinished());
    EXPECT_FALSE(t->isCancelFlagSet());
    EXPECT_TRUE(t->Cancel());  // still running: asked again
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_EQ(t->getStatusValue(), 6);
    EXPECT_FALSE(t->GetResultBool());
    EXPECT_FALSE(t->Cancel());
}

TEST_F(TaskCancel, CancellingACompletedTaskIsRefused) {
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask* t) {
        t->setResultBool(true);
        return true;
    }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_FALSE(t->Cancel());
    EXPECT_NE(logText(*t).find("currentTaskStatus: TASK_STATUS_COMPLETED"), std::string::npos);
    EXPECT_EQ(t->getStatusValue(), 7);
    EXPECT_TRUE(t->GetResultBool());
    EXPECT_FALSE(t->getProgressEvent()->abortRequested());
}

// The router of the application's callbacks marks the task while the
// task-completed callback runs; Run and Cancel are then refused at once,
// before they touch the task's log.
class CallbackRouter : public ProgressEvent {
public:
    void TaskEnded(ClsBase* obj) override {
        auto* t = static_cast<ClsTask*>(obj);
        t->setInTaskCompletedCallback(true);
        runResult.store(t->Run());
        cancelResult.store(t->Cancel());
        {
            std::lock_guard<std::mutex> lock(mutex);
            logDuring = logText(*t);
            statusDuring = t->getStatusValue();
        }
        t->setInTaskCompletedCallback(false);
        done.store(true);
    }

    std::atomic<bool> runResult{true};
    std::atomic<bool> cancelResult{true};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::string logDuring;
    int32_t statusDuring = 0;
};

TEST_F(TaskCancel, RunAndCancelRefusedInsideTheTaskCompletedCallback) {
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask*) { return true; }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    auto* router = new CallbackRouter();
    t->setCallbackRouter(router);  // the task's sink owns it
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return router->done.load(); }));
    EXPECT_FALSE(router->runResult.load());
    EXPECT_FALSE(router->cancelResult.load());
    {
        std::lock_guard<std::mutex> lock(router->mutex);
        EXPECT_EQ(router->statusDuring, 7);  // final before the callback
        // Still the log of the first Run: neither call opened its frame.
        EXPECT_NE(router->logDuring.find("initialTaskStatus: TASK_STATUS_LOADED"),
                  std::string::npos);
        EXPECT_EQ(router->logDuring.find("TASK_STATUS_COMPLETED"), std::string::npos);
        EXPECT_EQ(router->logDuring.find("currentTaskStatus"), std::string::npos);
    }
    // Outside the callback the same calls get as far as the status test.
    EXPECT_FALSE(t->Cancel());
    EXPECT_NE(logText(*t).find("currentTaskStatus: TASK_STATUS_COMPLETED"), std::string::npos);
    EXPECT_EQ(caller->calls.load(), 1);
}

// 50 tasks queued in one burst, 20 of them cancelled at random moments from
// another thread: every task ends within 5 s, a cancel that succeeded ends it
// as canceled (never run) or aborted (it was running), and a refused cancel
// leaves it to complete. Repeated 200 times on one pool.
TEST_F(TaskCancelBurst, FiftyTasksWithTwentyRandomCancelsAllEnd) {
    constexpr int kTasks = 50;
    constexpr int kCancels = 20;
    std::mt19937 rng(20240404);
    for (int rep = 0; rep < 200; ++rep) {
        std::vector<std::atomic<int>> ran(kTasks);
        Ref<FnCaller> caller(FnCaller::createNew([&](FnCaller&, ClsTask* t) {
            XString arg;
            t->getArgString(0, arg);
            int i = std::atoi(arg.getUtf8());
            ran[i].fetch_add(1);
            if (i % 3 == 0) {
                std::this_thread::sleep_for(1ms);
            }
            t->setResultBool(true);
            return true;
        }));
        TaskList list;
        for (int i = 0; i < kTasks; ++i) {
            ClsTask* t = list.add(loadedTask(caller.get()));
            XString arg(std::to_string(i).c_str());
            ASSERT_TRUE(t->pushStringArg(arg));
        }
        std::vector<int> order(kTasks);
        for (int i = 0; i < kTasks; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<int> delaysUs(kCancels);
        for (int& d : delaysUs) {
            d = static_cast<int>(rng() % 400);
        }
        std::vector<int> cancelResult(kTasks, -1);
        std::thread canceller([&] {
            for (int k = 0; k < kCancels; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(delaysUs[k]));
                cancelResult[order[k]] = list.tasks[order[k]]->Cancel() ? 1 : 0;
            }
        });
        for (ClsTask* t : list.tasks) {
            ASSERT_TRUE(t->Run());
        }
        canceller.join();
        ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }, 5s))
            << "repeat " << rep << ": " << list.countStatus(3) << " queued, " << list.countStatus(4)
            << " running";
        for (int i = 0; i < kTasks; ++i) {
            int32_t st = list.tasks[i]->getStatusValue();
            if (cancelResult[i] == 1) {
                EXPECT_TRUE(st == 5 || st == 6) << "repeat " << rep << " task " << i << ": " << st;
            } else {
                EXPECT_EQ(st, 7) << "repeat " << rep << " task " << i;
            }
            EXPECT_EQ(ran[i].load(), st == 5 ? 0 : 1) << "repeat " << rep << " task " << i;
        }
        if (HasFailure()) {
            break;
        }
    }
}

}  // namespace
