// The pool's shutdown and the global finalisation: waiting tasks end
// canceled, a busy worker is waited for up to the bound and then left
// running, a task that polls its monitor stops, the pool is never started
// again, and the process can end while a worker is still busy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "PoolFixture.h"
#include "core/io/ProgressMonitor.h"
#include "core/os/Clock.h"

using namespace zavora;
using namespace std::chrono_literals;
using namespace zvtest;

namespace {

using PoolShutdown = zvtest::PoolTest;

// After a finalisation the pool cannot be started again.
void expectRunRefusedAfterFinalize(FnCaller* caller) {
    ClsTask* t = loadedTask(caller);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->Run());
    std::string log = logText(*t);
    EXPECT_NE(log.find("The thread pool must be in the pristine state to be created."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to get thread pool."), std::string::npos) << log;
    EXPECT_EQ(t->getStatusValue(), 2);
    t->decRefCountChecked();
}

// Tasks still queued when the pool shuts down end as canceled and never run;
// the running ones are waited for and complete.
TEST_F(PoolShutdown, WaitingTasksEndCanceled) {
    std::atomic<int> running{0};
    Ref<FnCaller> blocking(FnCaller::createNew([&](FnCaller&, ClsTask*) {
        running.fetch_add(1);
        permits.take();
        return true;
    }));
    TaskList busy, waiting;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(busy.add(loadedTask(blocking.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return running.load() == 100; }, 60s));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(waiting.add(loadedTask(blocking.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumWaitingTasks() == 5; }));

    bool clean = false;
    std::thread finalizer([&] { clean = finalizeThreadPool(); });
    ASSERT_TRUE(waitUntil([&] {
        return poolLog().find("Waiting for existing tasks to finish...") != std::string::npos;
    }));
    EXPECT_EQ(waiting.countStatus(3), 5);
    permits.give(100);
    finalizer.join();
    EXPECT_TRUE(clean);
    EXPECT_EQ(threadPoolLiveThreads(), 0);
    EXPECT_EQ(busy.countStatus(7), 100);
    EXPECT_EQ(waiting.countStatus(5), 5);
    for (ClsTask* t : waiting.tasks) {
        EXPECT_TRUE(t->isCancelFlagSet());
    }
    EXPECT_EQ(running.load(), 100);
    std::string log = poolLog();
    EXPECT_NE(log.find("ThreadPool: Canceling waiting tasks..."), std::string::npos);
    EXPECT_NE(log.find("ThreadPool: numWaitingTasks: 5"), std::string::npos);
    EXPECT_NE(log.find("ThreadPool: Thread pool shutdown complete."), std::string::npos);
    EXPECT_EQ(log.find("threadStillBusy"), std::string::npos);
    expectRunRefusedAfterFinalize(blocking.get());
}

// On a clock 100 times faster than real time: a task busy for 40 s makes the
// finalisation give up after 30 s and report that a worker still runs; the
// worker ends by itself once its task is done.
TEST_F(PoolShutdown, FinalizeLeavesAWorkerBusyPastTheBoundRunning) {
    os::setTickSourceForTest(&zvtest::fastTicks);
    std::atomic<bool> finalizeReturned{false};
    Ref<FnCaller> busy(FnCaller::createNew([&](FnCaller&, ClsTask* t) {
        uint32_t start = os::getTickCount();
        while (!finalizeReturned.load() || os::getTickCount() - start < 40000) {
            os::sleepMs(1);
        }
        t->setResultBool(true);
        return true;
    }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(busy.get()));
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return t->getStatusValue() == 4; }));

    uint32_t before = os::getTickCount();
    bool clean = finalizeThreadPool();
    uint32_t waited = os::getTickCount() - before;
    finalizeReturned.store(true);
    EXPECT_FALSE(clean);
    EXPECT_GE(waited, _zvThreadPool::kShutdownWaitMs);
    EXPECT_EQ(threadPoolLiveThreads(), 1);
    EXPECT_FALSE(threadPoolExists());
    std::string log = poolLog();
    EXPECT_NE(log.find("ThreadPool: threadStillBusy: 1"), std::string::npos) << log;
    EXPECT_NE(log.find("ThreadPool: Thread pool shutdown complete."), std::string::npos);
    expectRunRefusedAfterFinalize(busy.get());

    // The task completes on its own; its worker then finds the pool gone.
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    EXPECT_EQ(t->getStatusValue(), 7);
    EXPECT_TRUE(t->GetResultBool());
    EXPECT_TRUE(waitUntil([] { return threadPoolLiveThreads() == 0; }));
}

// A method that polls its progress monitor stops while the pool is being
// finalised, so the finalisation ends with every thread gone.
TEST_F(PoolShutdown, MonitoredTaskStopsWhenThePoolIsFinalized) {
    std::atomic<bool> polling{false};
    Ref<FnCaller> caller(FnCaller::createNew([&](FnCaller& self, ClsTask* t) {
        ProgressMonitorPtr pmp(t->getProgressEvent(), 0, 100, 0);
        ProgressMonitor* pm = pmp.getPm();
        if (pm == nullptr) {
            return false;
        }
        self.getLog().clearLog();
        polling.store(true);
        while (!pm->pollAbort(self.getLog())) {
            std::this_thread::sleep_for(1ms);
        }
        t->setResultBool(false);
        return true;
    }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return polling.load(); }));
    EXPECT_TRUE(finalizeThreadPool());
    EXPECT_EQ(threadPoolLiveThreads(), 0);
    EXPECT_FALSE(isThreadPoolFinalizing());
    EXPECT_EQ(t->getStatusValue(), 7);  // it stopped; nobody cancelled it
    EXPECT_FALSE(t->GetResultBool());
    EXPECT_NE(logText(*caller.get())
                  .find("Aborting async method call because the thread pool is being finalized."),
              std::string::npos)
        << logText(*caller.get());
    expectRunRefusedAfterFinalize(caller.get());
}

TEST_F(PoolShutdown, FinalizeWithoutAPoolDoesNothing) {
    EXPECT_TRUE(finalizeThreadPool());
    EXPECT_FALSE(threadPoolExists());
    // Nothing was started, so nothing stops a first pool afterwards.
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask*) { return true; }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run()) << logText(*t);
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
}

// The program ends while a worker is still inside a task (left running by the
// finalisation): the process exits normally, with no sanitizer report. Run in
// a fresh child process.
TEST(ThreadPoolProcessExit, ExitsCleanlyWhileAWorkerIsStillBusy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os::setTickSourceForTest(&zvtest::fastTicks);
            FnCaller* caller = FnCaller::createNew([](FnCaller&, ClsTask*) {
                for (;;) {
                    os::sleepMs(1);
                }
                return true;
            });
            ClsTask* t = loadedTask(caller);
            if (t == nullptr || !t->Run()) {
                std::_Exit(2);
            }
            if (!waitUntil([&] { return t->getStatusValue() == 4; })) {
                std::_Exit(3);
            }
            if (finalizeThreadPool()) {
                std::_Exit(4);
            }
            if (threadPoolLiveThreads() != 1) {
                std::_Exit(5);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
