#pragma once
// The library's process-wide thread pool for tasks.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/containers/ExtPtrArrayRc.h"
#include "task/pool/zvThreadPoolLogFile.h"

namespace zavora {

class ClsTask;
class LogBase;
class _zvThread;
class _zvWakeSignal;

// One manager thread and up to kThreadPoolSize workers, created on demand.
// Tasks wait in a first-in first-out queue. Whenever the manager is woken (a
// task was queued, a worker became free, the shutdown began) it hands out
// tasks for as long as some wait and a worker is idle or may still be
// created, passing over tasks cancelled while they waited. Wake-ups are never
// lost (_zvWakeSignal counts them without a cap).
//
// Idle workers above kKeepWorkers are retired slowly, one per wake-up on which
// tasks were handed out: the last idle worker goes when it has been idle for
// more than kIdleRetireMs (tick count of the platform clock).
//
// The pool object is its own lock (the pool lock), which guards the worker
// array and the queue. The flags and counters read across threads are
// atomics. Ticks come from os::getTickCount, so tests may replace the clock.
class _zvThreadPool : public ZavoraCritSec {
public:
    static constexpr uint32_t kPoolMark = 0xdefe2276u;
    static constexpr int32_t kThreadPoolSize = 100;
    static constexpr int32_t kKeepWorkers = 10;
    static constexpr uint32_t kIdleRetireMs = 60000;
    static constexpr uint32_t kShutdownWaitMs = 30000;
    static constexpr uint32_t kManagerWaitMs = 1000;

    // A new pool with its wake signal, or null ("Failed to create
    // semaphore." when the signal cannot be made).
    static _zvThreadPool* createNew(LogBase& log);
    // Cancels tasks still queued (status 5), releases the workers (which
    // must have been joined or detached by shutdown) and clears the mark.
    ~_zvThreadPool() override;

    ZV_MARK_GUARDED bool isValidPool() const;

    // Appends the task to the queue with a reference of the queue's own, in
    // status 3, and wakes the manager. The caller holds the task's lock.
    bool queueTask(ClsTask* task, LogBase& log);
    // The manager's hand-out after a wake-up (see the class comment). False
    // on an internal error (a queued object that is no task, a worker that
    // cannot be made or started): the manager then stops and the pool is
    // destroyed. `handedOut` (may be null) tells whether a task was handed
    // to a worker.
    bool dispatchNextTask(bool* handedOut = nullptr);
    // The manager thread's body.
    void managerLoop();
    // Tells the manager to stop and wakes it.
    void requestShutdown();
    // Stops every worker: sets their exit flags and wakes them, waits up to
    // kShutdownWaitMs (platform ticks) for busy ones, joins the workers that
    // ended and detaches those still busy, then cancels the waiting tasks
    // (status 5). Does nothing without the pool's mark.
    void shutdown();

    int32_t getNumWorkers();
    // Workers holding a task (handed over, running or just finishing).
    int32_t getNumBusyWorkers();
    int32_t getNumWaitingTasks();
    // Tests only, to wait for the pool to come to rest instead of sleeping:
    // the manager waits with no wake-up pending, so every wake-up given so
    // far has been handled to its end (hand-out and retirement included).
    bool isManagerWaiting();
    // Tests only: every worker waits for a hand-over with no task, so every
    // worker that finished a task has told the manager so.
    bool areWorkersWaiting();
    bool isShutDown() const { return m_shutDown.load(); }

private:
    _zvThreadPool() = default;

    // The first idle worker (valid, no task, not exiting), or null. Under
    // the pool lock.
    _zvThread* findIdleWorker();
    // Makes and starts a worker and appends it to the workers (taking the
    // pool lock for that only). Called by the manager thread, the only one
    // that adds or removes workers while the pool runs.
    _zvThread* createWorker();
    // Retires the last idle worker when the rule allows it.
    void retireIdleWorker();
    // Takes every waiting task off the queue and cancels it (status 5).
    void cancelWaitingTasks();
    void logLine(const char* text) { threadPoolLogLine(0, text); }

    uint32_t m_mark = kPoolMark;
    _zvWakeSignal* m_wake = nullptr;
    std::atomic<bool> m_shutdown{false};
    std::atomic<bool> m_shutDown{false};
    int32_t m_nextIndex = 1;
    ExtPtrArrayRc m_workers;
    ExtPtrArrayRc m_queue;
    _zvThreadPoolLogFile m_log;
};

// ---- The process-wide pool ----

// The pool, created (with its manager thread) on first use. Null when it
// cannot be made, or once it was destroyed or finalized ("The thread pool
// must be in the pristine state to be created."): it is never made twice.
_zvThreadPool* startupThreadPool(LogBase& log);
// Detaches, shuts down and deletes the pool; nothing while a destruction
// runs.
void destroyThreadPool();
// The global finalisation: stops the pool, waiting for running tasks up to
// the shutdown bound, and turns the pool log off. Returns true when every
// pool thread has ended; false when a worker (or the manager) is still
// running, detached: what it uses must then be left alone. The pool can
// never be started again afterwards.
bool finalizeThreadPool();

// The pool can never be started from now on (the library's global clean-up,
// also when no pool was ever started).
void threadPoolForbidStart();

// Held by ClsTask::Run around startupThreadPool and queueTask, and by the
// pool's destruction while it takes the pool pointer: a pool being queued on
// is never deleted under the caller. Null when memory ran out.
ZavoraCritSec* threadPoolPointerLock();

// The number of pool threads (manager and workers) still running.
int32_t threadPoolLiveThreads();
// True while a pool exists (a worker's test that its pool is still there).
bool threadPoolExists();
// Bookkeeping of the live-thread count by the pool's threads.
void threadPoolThreadStarting();
void threadPoolThreadEnded();

// Tests only: returns the process to the pristine state once no pool exists
// and no pool thread runs (false otherwise), so that a test can start a pool
// after another test finalized one.
bool threadPoolResetForTest();

}  // namespace zavora
