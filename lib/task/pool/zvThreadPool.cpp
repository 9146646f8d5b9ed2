#include "task/pool/zvThreadPool.h"

#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/base/CritSecExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/os/ErrorText.h"
#include "core/os/ThreadName.h"
#include "task/pool/ClsTask.h"
#include "task/pool/zvThread.h"
#include "task/pool/zvWakeSignal.h"

namespace zavora {

namespace {

constexpr const char* kNotPristine = "The thread pool must be in the pristine state to be created.";

// The process-wide state. "Finalizing" is the flag progress monitors read
// (setThreadPoolFinalizing / isThreadPoolFinalizing).
std::atomic<_zvThreadPool*> g_pool{nullptr};
std::atomic<bool> g_poolStarted{false};
std::atomic<bool> g_poolInitializing{false};
std::atomic<bool> g_poolDestroying{false};
std::atomic<bool> g_managerRunning{false};
std::atomic<int32_t> g_liveThreads{0};

// The manager thread's handle. On the heap and never freed: a static
// std::thread still joinable when the process exits would end it with
// std::terminate. Guarded by g_managerThreadMutex.
std::mutex g_managerThreadMutex;
std::thread* g_managerThread = nullptr;

// Joins the handle of a manager thread that has ended (or detaches it when
// `join` is false) and forgets it. Under g_managerThreadMutex.
void releaseManagerHandle(bool join) {
    if (g_managerThread == nullptr) {
        return;
    }
    if (g_managerThread->joinable()) {
        if (join) {
            g_managerThread->join();
        } else {
            g_managerThread->detach();
        }
    }
    delete g_managerThread;
    g_managerThread = nullptr;
}

void managerThreadProc(_zvThreadPool* pool) {
    os::setCurrentThreadName("zvpool-manager");
    pool->managerLoop();  // deletes the pool on its way out
    g_managerRunning.store(false, std::memory_order_release);
    threadPoolThreadEnded();
}

bool startManagerThread(_zvThreadPool* pool, LogBase& log) {
    std::lock_guard<std::mutex> guard(g_managerThreadMutex);
    // A manager that stopped on an error has ended (managerRunning is clear).
    releaseManagerHandle(true);
    g_managerThread = new (std::nothrow) std::thread();
    if (g_managerThread == nullptr) {
        return false;
    }
    // Set before the thread exists, so that a finalisation that starts at
    // once waits for the manager instead of deleting the pool under it.
    g_managerRunning.store(true, std::memory_order_release);
    threadPoolThreadStarting();
    try {
        *g_managerThread = std::thread(managerThreadProc, pool);
    } catch (const std::system_error& e) {
        g_managerRunning.store(false, std::memory_order_release);
        threadPoolThreadEnded();
        log.logWindowsError(os::errnoToWinError(e.code().value()));
        delete g_managerThread;
        g_managerThread = nullptr;
        return false;
    }
    return true;
}

_zvThreadPool* createPool(LogBase& log) {
    _zvThreadPool* pool = _zvThreadPool::createNew(log);
    if (pool == nullptr) {
        g_poolInitializing.store(false);
        return nullptr;
    }
    LogContextExitor ctx(log, "startupThreadPool");
    // Published before the manager starts: the workers it makes test it.
    g_pool.store(pool, std::memory_order_release);
    if (startManagerThread(pool, log)) {
        g_poolStarted.store(true);
        g_poolInitializing.store(false);
        return pool;
    }
    g_pool.store(nullptr, std::memory_order_release);
    delete pool;
    g_poolStarted.store(false);
    g_poolInitializing.store(false);
    log.logError("Failed to start threadPool thread.");
    return nullptr;
}

}  // namespace

// ---- Process-wide functions ----

ZavoraCritSec* threadPoolPointerLock() {
    // Made once and never freed: tasks may be run until the process ends.
    static ZavoraCritSec* lock = ZavoraCritSec::createNew();
    return lock;
}

int32_t threadPoolLiveThreads() { return g_liveThreads.load(std::memory_order_acquire); }

bool threadPoolExists() { return g_pool.load(std::memory_order_acquire) != nullptr; }

void threadPoolThreadStarting() { g_liveThreads.fetch_add(1, std::memory_order_acq_rel); }

void threadPoolThreadEnded() { g_liveThreads.fetch_sub(1, std::memory_order_acq_rel); }

_zvThreadPool* startupThreadPool(LogBase& log) {
    _zvThreadPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr) {
        return pool;
    }
    bool started = g_poolStarted.load();
    bool initializing = g_poolInitializing.load();
    if (started && !initializing) {
        // Another thread may have finished making it since the first look.
        pool = g_pool.load(std::memory_order_acquire);
        if (pool != nullptr) {
            return pool;
        }
        log.logError(kNotPristine);
        return nullptr;
    }
    if (!started && !initializing) {
        if (isThreadPoolFinalizing() || g_poolDestroying.load() || g_managerRunning.load()) {
            // The two flags were read one after the other: another thread
            // may have made the pool between the looks (started read before
            // it was set, initializing after it was cleared).
            pool = g_pool.load(std::memory_order_acquire);
            if (pool != nullptr) {
                return pool;
            }
            log.logError(kNotPristine);
            return nullptr;
        }
        bool expected = false;
        if (g_poolInitializing.compare_exchange_strong(expected, true)) {
            return createPool(log);
        }
        // Lost the race: another thread is making the pool.
    }
    for (int i = 0; i < 201; ++i) {
        os::sleepMs(5);
        if (!g_poolInitializing.load()) {
            return g_pool.load(std::memory_order_acquire);
        }
    }
    log.logError(
        "Gave up waiting for another thread to finish initializing the threadPool thread.");
    return nullptr;
}

void destroyThreadPool() {
    bool expected = false;
    if (!g_poolDestroying.compare_exchange_strong(expected, true)) {
        return;
    }
    _zvThreadPool* pool;
    {
        CritSecExitor gate(threadPoolPointerLock());
        pool = g_pool.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (pool != nullptr) {
        pool->shutdown();
        delete pool;
    }
    g_poolDestroying.store(false);
}

bool finalizeThreadPool() {
    bool anything = g_pool.load() != nullptr || g_poolStarted.load() || g_poolInitializing.load() ||
                    g_poolDestroying.load() || g_managerRunning.load() || isThreadPoolFinalizing();
    if (!anything) {
        return threadPoolLiveThreads() == 0;
    }
    setThreadPoolFinalizing(true);
    {
        CritSecExitor gate(threadPoolPointerLock());
        _zvThreadPool* pool = g_pool.load(std::memory_order_acquire);
        if (pool != nullptr) {
            pool->requestShutdown();
        }
    }
    // The manager shuts the pool down on its way out, which waits up to the
    // shutdown bound for busy workers; 1100 polls of 30 ms leave it room.
    for (int i = 0; i < 1100 && g_managerRunning.load(std::memory_order_acquire); ++i) {
        os::sleepMs(30);
    }
    bool managerEnded = !g_managerRunning.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> guard(g_managerThreadMutex);
        releaseManagerHandle(managerEnded);
    }
    // A pool whose manager has ended without destroying it. A manager still
    // running keeps its pool: it deletes it itself when it ends.
    if (managerEnded && !g_poolDestroying.load()) {
        destroyThreadPool();
    }
    bool threadsLeft = threadPoolLiveThreads() != 0;
    threadPoolLogRelease(threadsLeft);
    // The pool is never started again after the finalisation.
    g_poolStarted.store(true);
    setThreadPoolFinalizing(false);
    return !threadsLeft;
}

void threadPoolForbidStart() { g_poolStarted.store(true); }

bool threadPoolResetForTest() {
    if (g_pool.load() != nullptr || threadPoolLiveThreads() != 0 || g_managerRunning.load() ||
        g_poolDestroying.load() || g_poolInitializing.load()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_managerThreadMutex);
        releaseManagerHandle(true);
    }
    g_poolStarted.store(false);
    setThreadPoolFinalizing(false);
    return true;
}

// ---- The pool object ----

_zvThreadPool* _zvThreadPool::createNew(LogBase& log) {
    _zvThreadPool* pool = new (std::nothrow) _zvThreadPool();
    if (pool == nullptr) {
        return nullptr;
    }
    pool->m_wake = _zvWakeSignal::createNew();
    if (pool->m_wake == nullptr) {
        log.logError("Failed to create semaphore.");
        delete pool;
        return nullptr;
    }
    return pool;
}

_zvThreadPool::~_zvThreadPool() {
    if (!isValidPool()) {
        return;
    }
    cancelWaitingTasks();
    {
        CritSecExitor lock(this);
        // Normally emptied by shutdown; a worker left here is let go.
        while (m_workers.getSize() > 0) {
            auto* w = static_cast<_zvThread*>(m_workers.removeAtRc(m_workers.getSize() - 1));
            if (w != nullptr) {
                w->setExitFlag();
                int64_t count;
                w->giveGreenLight(count);
                w->joinOrDetach(false);
                w->decRefCount();
            }
        }
    }
    if (m_wake != nullptr) {
        m_wake->decRefCount();
        m_wake = nullptr;
    }
    *static_cast<volatile uint32_t*>(&m_mark) = 0;
}

bool _zvThreadPool::isValidPool() const {
    return *static_cast<const volatile uint32_t*>(&m_mark) == kPoolMark;
}

int32_t _zvThreadPool::getNumWorkers() {
    CritSecExitor lock(this);
    return m_workers.getSize();
}

int32_t _zvThreadPool::getNumBusyWorkers() {
    CritSecExitor lock(this);
    int32_t busy = 0;
    for (int32_t i = 0; i < m_workers.getSize(); ++i) {
        auto* w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
        if (w != nullptr && w->isBusy()) {
            ++busy;
        }
    }
    return busy;
}

bool _zvThreadPool::isManagerWaiting() { return m_wake != nullptr && m_wake->hasIdleWaiter(); }

bool _zvThreadPool::areWorkersWaiting() {
    CritSecExitor lock(this);
    for (int32_t i = 0; i < m_workers.getSize(); ++i) {
        auto* w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
        if (w != nullptr && (w->heldTask() != nullptr || w->getState() != _zvThread::kWaiting)) {
            return false;
        }
    }
    return true;
}

int32_t _zvThreadPool::getNumWaitingTasks() {
    CritSecExitor lock(this);
    return m_queue.getSize();
}

void _zvThreadPool::requestShutdown() {
    m_shutdown.store(true, std::memory_order_release);
    if (m_wake != nullptr) {
        m_wake->signal();
    }
}

bool _zvThreadPool::queueTask(ClsTask* task, LogBase& log) {
    if (!isValidPool() || task == nullptr || !task->isValidTask()) {
        return false;
    }
    if (m_wake == nullptr) {
        log.logError("No semaphore for queueing task on thread pool.");
        return false;
    }
    // Status 3 before the manager can see the task; the caller holds the
    // task's lock, so no one else changes it meanwhile.
    uint32_t before = task->statusNow();
    task->setStatus(taskStatusText(kTaskQueued), kTaskQueued);
    task->incRefCount();  // the queue's reference
    bool appended;
    {
        CritSecExitor lock(this);
        appended = m_queue.appendRc(task);
    }
    if (!appended) {
        task->decRefCount();
        task->setStatus(taskStatusText(before), before);
        log.logMemoryAllocFailure(1, sizeof(void*));
        return false;
    }
    m_wake->signal();
    return true;
}

_zvThread* _zvThreadPool::createWorker() {
    _zvThread* w = _zvThread::createNew(m_nextIndex, m_wake, m_log);
    if (w == nullptr) {
        logLine("Failed to create worker thread object.");
        return nullptr;
    }
    ++m_nextIndex;
    if (!w->startThread()) {
        logLine("Failed to start worker thread.");
        w->decRefCount();
        return nullptr;
    }
    logLine("Waiting for worker thread to start...");
    for (int i = 0; i < 1000 && !w->hasStarted(); ++i) {
        os::sleepMs(1);
    }
    // A worker that has not started yet is used all the same: it finds its
    // task when its loop begins.
    logLine(w->hasStarted() ? "Worker thread started." : "Worker thread did not start.");
    bool appended;
    {
        CritSecExitor lock(this);
        appended = m_workers.appendRc(w);
    }
    if (!appended) {
        w->setExitFlag();
        int64_t count;
        w->giveGreenLight(count);
        w->joinOrDetach(true);
        w->decRefCount();
        return nullptr;
    }
    return w;
}

_zvThread* _zvThreadPool::findIdleWorker() {
    int32_t n = m_workers.getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
        // A worker that has just finished its task counts as idle before it
        // is back in its wait: the hand-over reaches it either way.
        if (w != nullptr && w->isValidWorker() && w->heldTask() == nullptr && !w->exitFlag()) {
            return w;
        }
    }
    return nullptr;
}

bool _zvThreadPool::dispatchNextTask(bool* handedOutOut) {
    bool handedOut = false;
    if (handedOutOut != nullptr) {
        *handedOutOut = false;
    }
    for (;;) {
        ClsTask* discarded = nullptr;
        _zvThread* worker = nullptr;
        bool needWorker = false;
        if (m_shutdown.load(std::memory_order_acquire)) {
            return true;  // the manager stops; the shutdown cancels what waits
        }
        {
            CritSecExitor lock(this);
            if (m_queue.getSize() == 0) {
                if (!handedOut) {
                    logLine("No waiting tasks, nothing to do.");
                }
                return true;
            }
            auto* task = static_cast<ClsTask*>(m_queue.elementAtRc(0));
            if (task == nullptr || !task->isValidTask()) {
                logLine("Internal error: invalid task object.");
                return false;
            }
            if (task->isCancelFlagSet()) {
                logLine("Task is already canceled, discarding it.");
                discarded = static_cast<ClsTask*>(m_queue.removeAtRc(0));
            } else {
                worker = findIdleWorker();
                if (worker == nullptr) {
                    if (m_workers.getSize() >= kThreadPoolSize) {
                        // Every worker is busy: the task waits for the signal
                        // of the next one that finishes.
                        logLine("max number of thread already running.");
                        threadPoolLogNameInt(0, "threadPoolSize", kThreadPoolSize);
                        return true;
                    }
                    needWorker = true;
                }
            }
            if (worker != nullptr) {
                logLine("found idle thread.");
                m_queue.removeAtRc(0);
                logLine("Starting a new task...");
                worker->setTask(task);  // with the queue's reference
                int64_t count;
                if (!worker->giveGreenLight(count)) {
                    logLine("Failed to give green light.");
                    logLine("Failed to start task.");
                    return false;
                }
                handedOut = true;
                if (handedOutOut != nullptr) {
                    *handedOutOut = true;
                }
            }
        }
        // Released outside the pool lock: the last reference deletes the task.
        if (discarded != nullptr) {
            discarded->decRefCount();
        }
        // Made outside the pool lock, so that queueing tasks does not wait
        // for a thread to start. Only this thread adds or removes workers.
        if (needWorker) {
            logLine("Creating worker thread...");
            if (createWorker() == nullptr) {
                logLine("failed to create worker thread.");
                return false;
            }
        }
    }
}

void _zvThreadPool::retireIdleWorker() {
    _zvThread* retired = nullptr;
    {
        CritSecExitor lock(this);
        int32_t n = m_workers.getSize();
        for (int32_t i = n - 1; i >= 0; --i) {
            auto* w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
            if (w == nullptr || w->heldTask() != nullptr) {
                continue;
            }
            // Only the last idle worker is considered.
            uint32_t last = w->lastFinishTick();
            if (last != 0 && os::getTickCount() - last > kIdleRetireMs && n > kKeepWorkers) {
                logLine("Stopping a thread that has been idle for too long...");
                w->setExitFlag();
                int64_t count;
                w->giveGreenLight(count);
                threadPoolLogNameInt(0, "numThreadsLeft", n - 1);
                retired = static_cast<_zvThread*>(m_workers.removeAtRc(i));
            }
            break;
        }
    }
    if (retired != nullptr) {
        // Idle and told to exit: its thread ends at once.
        retired->joinOrDetach(true);
        retired->decRefCount();
    }
}

void _zvThreadPool::managerLoop() {
    if (!isValidPool()) {
        return;
    }
    logLine("---- Starting threadPool thread ----");
    threadPoolLogNameInt(0, "threadPoolSize", kThreadPoolSize);
    bool timedOutOnce = false;
    while (!m_shutdown.load(std::memory_order_acquire)) {
        if (!timedOutOnce) {
            logLine("waiting for green light...");
        }
        bool signalled = m_wake->wait(kManagerWaitMs);
        if (m_shutdown.load(std::memory_order_acquire)) {
            logLine("noticed shutdown signal...");
            break;
        }
        if (!signalled) {
            timedOutOnce = true;
            continue;
        }
        bool handedOut = false;
        if (!dispatchNextTask(&handedOut)) {
            logLine("error returned from handling new work...");
            break;
        }
        // Retirement is paced by the tasks handed out, not by every wake-up.
        if (handedOut) {
            retireIdleWorker();
        }
    }
    logLine("---- Exiting threadPool thread ----");
    if (isValidPool()) {
        destroyThreadPool();  // deletes this pool
        // A pool that stopped on an error may be made again; a finalised
        // one never.
        if (!isThreadPoolFinalizing()) {
            g_poolStarted.store(false);
        }
        g_poolInitializing.store(false);
    }
}

void _zvThreadPool::cancelWaitingTasks() {
    bool logged = false;
    for (;;) {
        ClsTask* task;
        {
            CritSecExitor lock(this);
            if (m_queue.getSize() == 0) {
                return;
            }
            if (!logged) {
                logLine("Canceling waiting tasks...");
                threadPoolLogNameInt(0, "numWaitingTasks", m_queue.getSize());
                logged = true;
            }
            task = static_cast<ClsTask*>(m_queue.removeAtRc(0));
        }
        // Outside the pool lock: a task's lock is never taken under it.
        if (task != nullptr && task->isValidTask()) {
            task->setCancelFlag();
            task->setStatus(taskStatusText(kTaskCanceled), kTaskCanceled);
            task->decRefCount();
        }
    }
}

void _zvThreadPool::shutdown() {
    if (!isValidPool()) {
        return;
    }
    int32_t n;
    {
        CritSecExitor lock(this);
        logLine("Shutting down thread pool...");
        n = m_workers.getSize();
        threadPoolLogNameInt(0, "numExistingThreads", n);
        for (int32_t i = 0; i < n; ++i) {
            auto* w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
            if (w != nullptr) {
                w->setExitFlag();
                int64_t count;
                w->giveGreenLight(count);
            }
        }
    }
    logLine("Waiting for existing tasks to finish...");
    threadPoolLogNameInt(0, "numExistingThreads", n);
    uint32_t start = os::getTickCount();
    bool gaveUp = false;
    for (int32_t i = n - 1; i >= 0 && !gaveUp; --i) {
        _zvThread* w;
        {
            CritSecExitor lock(this);
            w = static_cast<_zvThread*>(m_workers.elementAtRc(i));
        }
        if (w == nullptr) {
            continue;
        }
        threadPoolLogNameInt(0, "threadIndex", w->getIndex());
        threadPoolLogNameInt(0, "threadState", w->getState());
        while (!w->hasExited()) {
            if (os::getTickCount() - start >= kShutdownWaitMs) {
                gaveUp = true;
                break;
            }
            os::sleepMs(50);
        }
    }
    {
        // Workers that ended are joined; one still busy after the bound is
        // left running on its own (it holds what it uses).
        CritSecExitor lock(this);
        while (m_workers.getSize() > 0) {
            auto* w = static_cast<_zvThread*>(m_workers.removeAtRc(m_workers.getSize() - 1));
            if (w == nullptr) {
                continue;
            }
            bool ended = w->hasExited();
            if (!ended) {
                threadPoolLogNameInt(0, "threadStillBusy", w->getIndex());
            }
            w->joinOrDetach(ended);
            w->decRefCount();
        }
    }
    cancelWaitingTasks();
    os::sleepMs(10);
    logLine("Thread pool shutdown complete.");
    m_shutDown.store(true);
}

}  // namespace zavora
