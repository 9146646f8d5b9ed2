// The router with tasks on the pool and callbacks on other threads: the
// completed task handed to the application in the wrapper of its width, Run
// and Cancel refused inside that callback only, and a callback object
// destroyed while one of its callbacks runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "PoolFixture.h"
#include "core/base/ZavoraCritSec.h"
#include "core/base/zvWeakPtr.h"
#include "task/wrap/PevCallbackRouter.h"
#include "task/wrap/ZvCallbacks.h"
#include "task/wrap/ZvTask.h"
#include "task/wrap/ZvTaskW.h"

using namespace zavora;
using namespace zvtest;

namespace {

using PevRouterThreads = QuietPoolTest;

// What a task-completed callback found: the status and result through the
// wrapper it was handed, and whether Run and Cancel went through.
struct Found {
    std::atomic<int> calls{0};
    int32_t status = 0;
    bool result = false;
    bool ran = true;
    bool cancelled = true;
    template <class W>
    void take(W& w) {
        status = w.StatusValue();
        result = w.GetResultBool();
        ran = w.Run();
        cancelled = w.Cancel();
        calls.fetch_add(1);
    }
};

struct NarrowCb : ZvProgress {
    Found* f;
    explicit NarrowCb(Found* found) : f(found) {}
    void TaskCompleted(ZvTask& t) override { f->take(t); }
};
struct WideCb : ZvProgressW {
    Found* f;
    explicit WideCb(Found* found) : f(found) {}
    void TaskCompleted(ZvTaskW& t) override { f->take(t); }
};
struct U16Cb : ZvProgressU {
    Found* f;
    explicit U16Cb(Found* found) : f(found) {}
    void TaskCompleted(ZvTaskU& t) override { f->take(t); }
};
Found* g_recordFound = nullptr;

}  // namespace

// A task run on the pool ends by handing itself to the application's
// callback, as a ZvTask, ZvTaskW or ZvTaskU by the kind: the callback sees it
// completed with its result and cannot run or cancel it.
TEST_F(PevRouterThreads, TaskCompletedOnThePoolInEachWidth) {
    for (int32_t kind : {1, 8, 11, 21}) {
        SCOPED_TRACE(kind);
        Found found;
        NarrowCb n(&found);
        WideCb w(&found);
        U16Cb u(&found);
        CallbackFunctionSet record;
        g_recordFound = &found;
        record.taskCompleted = [](void* t) { g_recordFound->take(*static_cast<ZvTask*>(t)); };
        void* target = kind == 1    ? static_cast<void*>(static_cast<ZvProgress*>(&n))
                       : kind == 8  ? static_cast<void*>(&record)
                       : kind == 11 ? static_cast<void*>(static_cast<ZvProgressW*>(&w))
                                    : static_cast<void*>(static_cast<ZvProgressU*>(&u));
        _zvWeakPtr* wp = _zvWeakPtr::createNew(target);
        ASSERT_NE(wp, nullptr);
        Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask* t) {
            t->setResultBool(true);
            return true;
        }));
        Ref<ClsTask> task(loadedTask(caller.get()));
        task->setCallbackRouter(PevCallbackRouter::createNew(wp, kind));
        ASSERT_TRUE(task->Run());
        ASSERT_TRUE(waitUntil([&] { return found.calls.load() == 1; }));
        EXPECT_EQ(found.status, 7);
        EXPECT_TRUE(found.result);
        EXPECT_FALSE(found.ran);
        EXPECT_FALSE(found.cancelled);
        // The callback objects go out of scope with this iteration while the
        // pool thread may still hold the router: clear the weak pointer first
        // (it waits for a callback in progress).
        wp->setPtr(nullptr);
        wp->decRefCount();
    }
    g_recordFound = nullptr;
}

// Inside the callback Run is refused on a task that could run; once the
// callback has returned the same task runs.
TEST_F(PevRouterThreads, RunRefusedOnlyInsideTheCallback) {
    Found found;
    WideCb w(&found);
    _zvWeakPtr* wp = _zvWeakPtr::createNew(static_cast<ZvProgressW*>(&w));
    ASSERT_NE(wp, nullptr);
    Ref<FnCaller> caller(FnCaller::createNew([](FnCaller&, ClsTask* t) {
        t->setResultBool(true);
        return true;
    }));
    Ref<ClsTask> task(loadedTask(caller.get()));
    {
        PevCallbackRouter r(wp, 11);
        r.TaskEnded(task.get());
    }
    EXPECT_EQ(found.calls.load(), 1);
    EXPECT_EQ(found.status, 2);
    EXPECT_FALSE(found.ran);
    EXPECT_FALSE(found.cancelled);
    ASSERT_TRUE(task->Run());
    ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }));
    EXPECT_EQ(task->getStatusValue(), 7);
    wp->decRefCount();
}

// The application destroys its callback object while the pool thread is
// inside one of its callbacks: the destruction (which first clears the weak
// pointer) waits until the callback has returned, and the events after it
// are dropped. ThreadSanitizer sees the callback's writes ordered before the
// destruction.
TEST_F(PevRouterThreads, DestroyingTheObjectWaitsForARunningCallback) {
    // The callback returns only once the destruction waits for it (on the
    // weak pointer's lock).
    static std::atomic<const ZavoraCritSec*> watched;
    static std::atomic<bool> destructionWaits;
    destructionWaits.store(false);
    struct Slow : ZvProgress {
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        std::string trail;  // written inside the callback, read after the destruction
        void PercentDone(int32_t p, bool*) override {
            inside.store(true);
            (void)waitUntil([] { return destructionWaits.load(); });
            trail += std::to_string(p);
            calls.fetch_add(1);
        }
    };
    auto* app = new Slow();
    _zvWeakPtr* wp = _zvWeakPtr::createNew(static_cast<ZvProgress*>(app));
    ASSERT_NE(wp, nullptr);
    watched.store(wp);
    ZavoraCritSec::setContentionHookForTest([](const ZavoraCritSec* section) {
        if (section == watched.load()) {
            destructionWaits.store(true);
        }
    });
    std::atomic<bool> firstDone{false};
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    Ref<FnCaller> caller(FnCaller::createNew([&](FnCaller&, ClsTask* t) {
        ProgressEvent* ev = t->getProgressEvent();
        bool abort = false;
        ev->PercentDone(7, &abort);
        firstDone.store(true);
        while (!stop.load()) {
            ev->PercentDone(8, &abort);
            reports.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t->setResultBool(true);
        return true;
    }));
    Ref<ClsTask> task(loadedTask(caller.get()));
    task->setCallbackRouter(PevCallbackRouter::createNew(wp, 1));
    ASSERT_TRUE(task->Run());
    ASSERT_TRUE(waitUntil([&] { return app->inside.load(); }));
    // The application's destructor: clear the weak pointer, then free.
    wp->setPtr(nullptr);
    ZavoraCritSec::setContentionHookForTest(nullptr);
    EXPECT_TRUE(destructionWaits.load());
    const int callsAtDestruction = app->calls.load();
    const std::string trail = app->trail;
    delete app;
    EXPECT_GE(callsAtDestruction, 1);
    EXPECT_EQ(trail.substr(0, 1), "7");
    EXPECT_EQ(trail.size(), static_cast<size_t>(callsAtDestruction));
    // The task goes on reporting; nothing reaches the freed object.
    ASSERT_TRUE(waitUntil([&] { return firstDone.load(); }));
    const int reportsAtDestruction = reports.load();
    EXPECT_TRUE(waitUntil([&] { return reports.load() >= reportsAtDestruction + 20; }));
    stop.store(true);
    ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }));
    EXPECT_EQ(task->getStatusValue(), 7);
    wp->decRefCount();
}
