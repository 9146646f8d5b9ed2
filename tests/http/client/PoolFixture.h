#pragma once
// A fixture that gives each thread-pool test a pristine pool and cleans up
// after it, whatever the test left running.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TaskTestUtil.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "task/pool/ClsTask.h"
#include "task/pool/zvThreadPool.h"
#include "support/TempDir.h"

namespace zvtest {

// Owns one reference to a public object for the length of a scope.
template <class T>
class Ref {
public:
    explicit Ref(T* p = nullptr) : m_p(p) {}
    ~Ref() {
        if (m_p != nullptr) {
            m_p->decRefCountChecked();
        }
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }

private:
    T* m_p;
};

// The tasks of a test; the test's reference to each is released at the end.
class TaskList {
public:
    ~TaskList() {
        for (zavora::ClsTask* t : tasks) {
            t->decRefCountChecked();
        }
    }
    zavora::ClsTask* add(zavora::ClsTask* t) {
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            tasks.push_back(t);
        }
        return t;
    }
    bool allFinished() const {
        for (zavora::ClsTask* t : tasks) {
            if (!t->isFinished()) {
                return false;
            }
        }
        return true;
    }
    int countStatus(int32_t status) const {
        int n = 0;
        for (zavora::ClsTask* t : tasks) {
            n += t->getStatusValue() == status ? 1 : 0;
        }
        return n;
    }
    std::vector<zavora::ClsTask*> tasks;
};

// Every test starts with no pool and ends by finalising whatever it started,
// opening the fixture's gate and permits first so that no task it made is
// still blocked.
class PoolTest : public TempDirTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(zavora::threadPoolResetForTest()) << "a pool is still running";
        logPath = tmp.file("pool.log");
        if (withLog) {
            ASSERT_TRUE(zavora::setThreadPoolLogPath(logPath.c_str()));
        }
    }
    void TearDown() override {
        gate.open();
        permits.give(1000000);
        zavora::finalizeThreadPool();
        EXPECT_TRUE(waitUntil([] { return zavora::threadPoolLiveThreads() == 0; },
                              std::chrono::seconds(60)));
        zavora::os::setTickSourceForTest(nullptr);
        g_clockOffset.store(0);
        EXPECT_TRUE(zavora::threadPoolResetForTest());
        zavora::threadPoolLogRelease(false);
    }

    // The pool (started when needed).
    zavora::_zvThreadPool* pool() {
        zavora::LogNull log;
        return zavora::startupThreadPool(log);
    }
    std::string poolLog() const { return readFile(logPath); }
    // Waits until every worker waits for a hand-over and then the manager
    // waits with nothing pending: every task has ended and every wake-up it
    // caused (retirement included) has been handled. What a test waits for
    // before it asserts that something did not happen.
    bool waitForPoolAtRest() {
        return waitUntil([this] {
            zavora::_zvThreadPool* p = pool();
            return p != nullptr && p->areWorkersWaiting() && p->isManagerWaiting();
        });
    }

    bool withLog = true;
    std::string logPath;
    Gate gate;
    Permits permits;
};

// The same without the pool log (for the runs of many tasks).
class QuietPoolTest : public PoolTest {
protected:
    QuietPoolTest() { withLog = false; }
};

}  // namespace zvtest
