// Tasks on the thread pool: many short tasks, every result kind, the pool's
// creation by concurrent first runs, worker retirement on the platform clock,
// and the pool log.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolFixture.h"
#include "core/buffer/DataBuffer.h"
#include "core/os/Clock.h"

using namespace zavora;
using namespace std::chrono_literals;
using namespace zvtest;

namespace {

using PoolTasks = zvtest::PoolTest;
using ManyPoolTasks = zvtest::QuietPoolTest;

// Reads back the number that pushIndex stored as text in argument 0. Text that is not a number
// would give 0, the same as the first task's index.
int argIndex(ClsTask* t) {
    XString arg;
    t->getArgString(0, arg);
    return std::atoi(arg.getUtf8());
}

// The assertion returns from this helper only. The calling test goes on with a task that lacks its
// argument, though it is already marked as failed.
void pushIndex(ClsTask* t, int i) {
    XString arg(std::to_string(i).c_str());
    ASSERT_TRUE(t->pushStringArg(arg));
}

TEST_F(ManyPoolTasks, ThousandShortTasksCompleteWithTheirResults) {
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask* t) {
        int i = argIndex(t);
        bool abort = false;
        // The remainder by 101 spreads the tasks over every percentage from 0 to 100. Task 100
        // reports 100, task 101 starts again at 0, and task 205 reports 3 with a true result,
        // since 205 % 3 is 1.
        t->getProgressEvent()->PercentDone(static_cast<uint32_t>(i % 101), &abort);
        t->setResultBool(i % 3 != 0);
        return true;
    }));
    TaskList list;
    // All tasks are loaded before the first one runs, and the list keeps their order. That is why
    // list.tasks[i] can be checked below against values worked out from i alone.
    for (int i = 0; i < 1000; ++i) {
        pushIndex(list.add(loadedTask(caller.get())), i);
    }
    for (ClsTask* t : list.tasks) {
        ASSERT_TRUE(t->Run()) << logText(*t);
    }
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }, 60s))
        << list.countStatus(7) << " of 1000 completed";
    // Exactly one call per task: a lost task would make the count smaller, one handed to two
    // workers would make it larger.
    EXPECT_EQ(caller->calls.load(), 1000);
    for (int i = 0; i < 1000; ++i) {
        ClsTask* t = list.tasks[i];
        EXPECT_EQ(t->getStatusValue(), 7) << i;
        EXPECT_EQ(t->GetResultBool(), i % 3 != 0) << i;
        EXPECT_EQ(t->getTaskSuccess(), i % 3 != 0) << i;
        EXPECT_EQ(t->getPercentDone(), static_cast<uint32_t>(i % 101)) << i;
    }
    // A thousand tasks do not get a thousand threads. Those beyond the pool's size wait in its
    // queue until a worker is free, and the queue must be empty at the end.
    EXPECT_LE(pool()->getNumWorkers(), _zvThreadPool::kThreadPoolSize);
    EXPECT_EQ(pool()->getNumWaitingTasks(), 0);
}

// Each result kind as a task function leaves it, read back once the task is
// finished: status 7 whether the method succeeded or not.
TEST_F(ManyPoolTasks, EveryResultKindEndsCompleted) {
    struct Row {
        const char* name;
        std::function<void(FnCaller&, ClsTask*)> set;
        bool resultBool;
        bool success;
    };
    // The row functions capture text and bytes by reference and use them on worker threads, so
    // both have to stay alive and unchanged until the tasks are finished.
    XString text("result text");
    DataBuffer bytes;
    ASSERT_TRUE(bytes.append("\x01\x02\x03", 3));
    const std::vector<Row> rows = {
        {"bool true", [](FnCaller&, ClsTask* t) { t->setResultBool(true); }, true, true},
        {"bool false", [](FnCaller&, ClsTask* t) { t->setResultBool(false); }, false, false},
        {"int", [](FnCaller&, ClsTask* t) { t->setResultInt(7); }, true, true},
        {"int 0, method failed",
         [](FnCaller& c, ClsTask* t) {
             // setResultInt takes only the value, so the method's failure has to travel through
             // the caller's own flag. The string and bytes rows state it twice, in the flag and in
             // the first argument.
             c.setLastMethodOk(false);
             t->setResultInt(0);
         },
         false, false},
        {"string", [&](FnCaller&, ClsTask* t) { t->setResultString(true, text); }, true, true},
        {"string, method failed",
         [&](FnCaller& c, ClsTask* t) {
             c.setLastMethodOk(false);
             t->setResultString(false, text);
         },
         false, false},
        {"bytes", [&](FnCaller&, ClsTask* t) { t->setResultBytes(true, bytes); }, true, true},
        {"bytes, method failed",
         [&](FnCaller& c, ClsTask* t) {
             c.setLastMethodOk(false);
             t->setResultBytes(false, bytes);
         },
         false, false},
        {"object", [](FnCaller&, ClsTask* t) { t->setResultObject(FnCaller::createNew(nullptr)); },
         true, true},
        {"no object",
         [](FnCaller& c, ClsTask* t) {
             c.setLastMethodOk(false);
             t->setResultObject(nullptr);
         },
         false, false},
    };
    // Each row gets its own caller because the last-method flag lives in that object. With a
    // shared one, rows running at the same time could overwrite each other's flag between setting
    // it and storing the result.
    std::vector<std::unique_ptr<Ref<FnCaller>>> callers;
    TaskList list;
    for (const Row& r : rows) {
        auto set = r.set;
        callers.push_back(
            std::make_unique<Ref<FnCaller>>(FnCaller::createNew([set](FnCaller& c, ClsTask* t) {
                // Every row starts from success, so only the rows for a failed method need to
                // change the flag.
                c.setLastMethodOk(true);
                set(c, t);
                return true;
            })));
        list.add(loadedTask(callers.back()->get()));
    }
    for (ClsTask* t : list.tasks) {
        ASSERT_TRUE(t->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }));
    for (size_t i = 0; i < rows.size(); ++i) {
        ClsTask* t = list.tasks[i];
        EXPECT_EQ(t->getStatusValue(), 7) << rows[i].name;
        EXPECT_EQ(t->GetResultBool(), rows[i].resultBool) << rows[i].name;
        EXPECT_EQ(t->getTaskSuccess(), rows[i].success) << rows[i].name;
    }
}

TEST_F(PoolTasks, RunTwiceIsRefused) {
    // The gate keeps the task unfinished, so the second Run below cannot find it completed
    // already.
    Ref<FnCaller> caller(FnCaller::createNew([this](FnCaller&, ClsTask*) {
        gate.wait();
        return true;
    }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run());
    EXPECT_FALSE(t->Run());
    std::string log = logText(*t);
    EXPECT_NE(log.find("A task can only be run when it is in the loaded state."),
              std::string::npos);
    // Both states are right: it depends on whether a worker had picked the task up when the second
    // Run looked at it.
    EXPECT_TRUE(log.find("taskState: queued") != std::string::npos ||
                log.find("taskState: running") != std::string::npos)
        << log;
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    // A completed task is refused just like a queued or running one: finishing does not bring it
    // back to the loaded state.
    EXPECT_FALSE(t->Run());
    EXPECT_NE(logText(*t).find("taskState: completed"), std::string::npos);
    EXPECT_EQ(caller->calls.load(), 1);
}

TEST_F(PoolTasks, TwoThreadsRunningFirstShareOnePool) {
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask* t) {
        t->setResultBool(true);
        return true;
    }));
    TaskList list;
    ClsTask* a = list.add(loadedTask(caller.get()));
    ClsTask* b = list.add(loadedTask(caller.get()));
    // The barrier releases both threads together, so that their first runs compete to create the
    // pool instead of following one another.
    std::barrier start(2);
    bool runA = false, runB = false;
    std::thread ta([&] {
        start.arrive_and_wait();
        runA = a->Run();
    });
    std::thread tb([&] {
        start.arrive_and_wait();
        runB = b->Run();
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(runA) << logText(*a);
    EXPECT_TRUE(runB) << logText(*b);
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }));
    EXPECT_EQ(list.countStatus(7), 2);
    // The manager thread writes this line when it starts, so counting it counts the pools: a
    // second pool would have left a second line.
    EXPECT_EQ(zvtest::countOf(poolLog(), "---- Starting threadPool thread ----"), 1u);
}

// Direct calls of the pool's start-up (without a task's lock around them)
// wait for the thread that is making the pool and share it.
TEST_F(PoolTasks, ConcurrentStartupCallsShareOnePool) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<_zvThreadPool*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i. Each thread writes
        // only its own element of seen, which has its full size beforehand, so no lock is needed
        // before the joins.
        threads.emplace_back([&, i] {
            LogNull log;
            start.arrive_and_wait();
            seen[i] = startupThreadPool(log);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Without this check, eight failed start-ups would pass the comparison below, as null equals
    // null.
    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(seen[i], seen[0]) << i;
    }
    // The manager writes its first line once it runs.
    ASSERT_TRUE(waitUntil(
        [&] { return poolLog().find("waiting for green light...") != std::string::npos; }));
    EXPECT_EQ(zvtest::countOf(poolLog(), "---- Starting threadPool thread ----"), 1u);
}

// With the platform clock moved by hand: idle workers above ten are retired
// one per handed-out task once idle for more than 60 s; ten are kept.
TEST_F(PoolTasks, IdleWorkersAboveTenRetireAfterSixtySeconds) {
    os::setTickSourceForTest(&zvtest::offsetTicks);
    std::atomic<int> running{0};
    Ref<FnCaller> blocking(FnCaller::createNew([&](FnCaller&, ClsTask*) {
        // The counter is never lowered, so it counts tasks started, not tasks inside the function.
        // After the first 12, the next blocking task is seen as 13.
        running.fetch_add(1);
        permits.take();
        return true;
    }));
    Ref<FnCaller> quick(FnCaller::createNew([](FnCaller&, ClsTask*) { return true; }));
    TaskList list;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(list.add(loadedTask(blocking.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return running.load() == 12; }));
    EXPECT_EQ(pool()->getNumWorkers(), 12);
    permits.give(12);
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }));
    // A task is finished slightly before its worker counts as idle. Moving the clock in between
    // would start that worker's idle time after the jump, and it would not look idle for 61 s.
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumBusyWorkers() == 0; }));

    // 61 s later, the next task goes to the first idle worker and the last
    // one (idle since its task ended) is retired.
    zvtest::g_clockOffset.fetch_add(61000);
    ClsTask* next = list.add(loadedTask(blocking.get()));
    ASSERT_TRUE(next->Run());
    ASSERT_TRUE(waitUntil([&] { return running.load() == 13; }));
    // One worker holds the blocked task and eleven are idle past the limit, yet only one of them
    // goes: 12 becomes 11.
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumWorkers() == 11; }));
    std::string log = poolLog();
    EXPECT_NE(log.find("ThreadPool: Stopping a thread that has been idle for too long..."),
              std::string::npos);
    EXPECT_NE(log.find("ThreadPool: numThreadsLeft: 11"), std::string::npos);
    // The retired worker writes its last line itself, some time after the pool has stopped
    // counting it, so the line is waited for.
    EXPECT_TRUE(waitUntil([&] {
        return poolLog().find("Thread 12: Exiting thread procedure.") != std::string::npos;
    }));
    // The worker that ends its task does not retire another: no task was
    // handed out.
    permits.give(1);
    ASSERT_TRUE(waitUntil([&] { return next->isFinished(); }));
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumBusyWorkers() == 0; }));
    ASSERT_TRUE(waitForPoolAtRest());
    EXPECT_EQ(pool()->getNumWorkers(), 11);

    // One more dispatched task retires the next idle one; then ten remain
    // and no later task retires any.
    ASSERT_TRUE(list.add(loadedTask(quick.get()))->Run());
    // The clock need not move again: apart from the worker that ran the last task, the others have
    // been idle since before the 61 s jump.
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumWorkers() == 10; }));
    // After two more minutes all ten are idle past the limit, so only the lower bound of ten can
    // keep them. Each task is finished before the next is run, which gives three separate chances
    // to retire one.
    zvtest::g_clockOffset.fetch_add(120000);
    for (int i = 0; i < 3; ++i) {
        ClsTask* t = list.add(loadedTask(quick.get()));
        ASSERT_TRUE(t->Run());
        ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    }
    ASSERT_TRUE(waitForPoolAtRest());
    EXPECT_EQ(pool()->getNumWorkers(), 10);
    // Two retirements in all, 12 to 11 and 11 to 10.
    EXPECT_EQ(zvtest::countOf(poolLog(), "Stopping a thread that has been idle for too long..."),
              2u);
}

TEST_F(PoolTasks, TenWorkersAreNeverRetired) {
    os::setTickSourceForTest(&zvtest::offsetTicks);
    std::atomic<int> running{0};
    Ref<FnCaller> blocking(FnCaller::createNew([&](FnCaller&, ClsTask*) {
        running.fetch_add(1);
        permits.take();
        return true;
    }));
    TaskList list;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(list.add(loadedTask(blocking.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] { return running.load() == 10; }));
    permits.give(10);
    ASSERT_TRUE(waitUntil([&] { return list.allFinished(); }));
    ASSERT_TRUE(waitUntil([&] { return pool()->getNumBusyWorkers() == 0; }));
    zvtest::g_clockOffset.fetch_add(61000);
    ClsTask* t = list.add(loadedTask(blocking.get()));
    // The permit is given before the run, so this task passes straight through. It is there only
    // to make the pool hand out a task, the moment at which idle workers are checked.
    permits.give(1);
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    ASSERT_TRUE(waitForPoolAtRest());
    EXPECT_EQ(pool()->getNumWorkers(), 10);
    EXPECT_EQ(poolLog().find("Stopping a thread"), std::string::npos);
}

TEST_F(PoolTasks, PoolLogRecordsTheRunOfATask) {
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask*) { return true; }));
    TaskList list;
    ClsTask* t = list.add(loadedTask(caller.get()));
    ASSERT_TRUE(t->Run());
    ASSERT_TRUE(waitUntil([&] { return t->isFinished(); }));
    // The worker's lines after the task come a moment later.
    ASSERT_TRUE(waitUntil([&] {
        // The inner search gives the place where the outer one starts, so a waiting line from
        // before the task does not count. Until "taskStatus" is in the log the inner result is
        // npos, the outer search finds nothing, and the wait goes on.
        return poolLog().find("Thread 1: Waiting for green light...\n",
                              poolLog().find("taskStatus")) != std::string::npos;
    }));
    std::string log = poolLog();
    auto lines = zvtest::splitLines(log);
    // An empty log would let the loop below pass without checking a line.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_TRUE(zvtest::isPoolLogLine(line)) << line;
    }
    const std::string id = std::to_string(t->getTaskId());
    for (const std::string& part :
         {std::string("ThreadPool: ---- Starting threadPool thread ----"),
          std::string("ThreadPool: threadPoolSize: 100"),
          std::string("ThreadPool: Creating worker thread..."),
          std::string("Thread 1: New thread."), std::string("Thread 1: Thread loop starting..."),
          std::string("ThreadPool: Starting a new task..."),
          "Thread 1: Calling task function... (task " + id + ")",
          std::string("Thread 1: taskStatus: completed")}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
}

// Pool threads carry names, so that debuggers and sanitizer reports show them.
TEST_F(PoolTasks, WorkersCarryTheirNames) {
    std::mutex m;
    std::vector<std::string> names;
    Ref<FnCaller> caller(FnCaller::createNew([&](FnCaller&, ClsTask*) {
        char buf[64] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        {
            // Three workers may add their names at the same time, while the test thread reads the
            // size under the same lock.
            std::lock_guard<std::mutex> lock(m);
            names.push_back(buf);
        }
        permits.take();  // three distinct workers
        return true;
    }));
    TaskList list;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(list.add(loadedTask(caller.get()))->Run());
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return names.size() == 3;
    }));
    permits.give(3);
    // The workers reach the function in no fixed order, so the names are sorted first. The lock is
    // no longer needed: all three names were seen under it, and no further task adds one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zvpool-w1", "zvpool-w2", "zvpool-w3"}));
}

}  // namespace
