/*
 * Runs one pool worker: a loop that takes the task placed in its slot, runs it and signals the
 * pool that it is free again. With an empty slot it sleeps on its own wake signal, which
 * giveGreenLight raises. The slot carries one reference to the task, released once the slot is
 * emptied, unless the task has lost its mark. A set exit flag ends the loop, and a task still in
 * the slot is then canceled instead of run.
 */
#include "task/pool/zvThread.h"

#include <new>
#include <system_error>

#include "core/os/Clock.h"
#include "core/os/ThreadName.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "task/pool/zvThreadPool.h"

namespace zavora {

namespace {

// The worker thread's entry: runs the loop, then gives up the thread's
// reference to the worker and leaves the count of live pool threads.
void workerThreadProc(_zvThread* worker) {
    StringBuffer name;
    name.append("zvpool-w");
    name.appendInt(worker->getIndex());
    os::setCurrentThreadName(name.getString());
    worker->threadLoop();
    // This release may delete the worker, so nothing after it touches the worker. The live-thread
    // count drops last, when the thread has finished with the object.
    worker->decRefCount();
    threadPoolThreadEnded();
}

}  // namespace

_zvThread* _zvThread::createNew(int32_t index, _zvWakeSignal* poolWake, LogBase&) {
    _zvThread* w = new (std::nothrow) _zvThread();
    if (w == nullptr) {
        return nullptr;
    }
    w->incRefCount();
    w->m_index = index;
    if (poolWake != nullptr) {
        poolWake->incRefCount();
        w->m_poolWake = poolWake;
    }
    threadPoolLogLine(index, "New thread.");
    return w;
}

_zvThread::~_zvThread() {
    m_state.store(kDestroyed);
    if (m_poolWake != nullptr) {
        m_poolWake->decRefCount();
        m_poolWake = nullptr;
    }
    *static_cast<volatile uint32_t*>(&m_mark) = 0;
}

bool _zvThread::isValidWorker() const {
    return *static_cast<const volatile uint32_t*>(&m_mark) == kWorkerMark;
}

bool _zvThread::isBusy() const { return isValidWorker() && heldTask() != nullptr; }

bool _zvThread::startThread() {
    if (!isValidWorker() || m_thread.joinable()) {
        return false;
    }
    incRefCount();  // the thread's own reference
    // Counted before the thread exists, because the new thread may run to its end and subtract
    // itself before this function continues. When the start fails, the catch block takes back both
    // the count and the reference.
    threadPoolThreadStarting();
    try {
        m_thread = std::thread(workerThreadProc, this);
    } catch (const std::system_error&) {
        threadPoolThreadEnded();
        decRefCount();
        return false;
    }
    return true;
}

void _zvThread::joinOrDetach(bool join) {
    if (!m_thread.joinable()) {
        return;
    }
    // A thread cannot join itself, so a call from the worker's own thread detaches. Either way the
    // std::thread is no longer joinable, which it must not be when it is destroyed.
    if (join && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    } else {
        m_thread.detach();
    }
}

bool _zvThread::giveGreenLight(int64_t& count) {
    count = -1;
    if (!isValidWorker()) {
        return false;
    }
    count = static_cast<int64_t>(m_wake.signal());
    return true;
}

void _zvThread::logLine(const char* text, const char* detail) {
    threadPoolLogLine(m_index, text, detail);
}

void _zvThread::cancelHeldTask() {
    // The exchange reads and empties the slot in one step, so two callers cannot both take the
    // task and release its reference twice.
    ClsTask* task = m_task.exchange(nullptr, std::memory_order_acq_rel);
    if (task == nullptr) {
        return;
    }
    if (task->isValidTask()) {
        logLine("Canceled task because thread has been told to exit.");
        task->setCancelFlag();
        task->setStatus(taskStatusText(kTaskCanceled), kTaskCanceled);
        task->decRefCount();
    }
}

bool _zvThread::runHeldTask(ClsTask* task) {
    if (!task->isValidTask()) {
        // Not a task any more: nothing can be released through it.
        m_task.store(nullptr, std::memory_order_release);
        return false;
    }
    uint32_t status = task->statusNow();
    if (status != kTaskQueued || task->isCancelFlagSet()) {
        if (threadPoolLogEnabled()) {
            XString text;
            task->getStatusText(text);
            threadPoolLogNameValue(m_index, "cannotRunTaskInState", text.getUtf8());
        }
        // With the cancel flag set while the status is still 3, the final status is written here
        // and 3 becomes 5; otherwise a thread polling the status would never see the task finish.
        if (task->isCancelFlagSet() && status != kTaskCanceled) {
            task->setStatus(taskStatusText(kTaskCanceled), kTaskCanceled);
        }
        m_task.store(nullptr, std::memory_order_release);
        task->decRefCount();
        return false;
    }
    if (threadPoolLogEnabled()) {
        StringBuffer detail;
        detail.append("task ");
        detail.appendInt(task->getTaskId());
        logLine("Calling task function...", detail.getString());
    }
    m_state.store(kRunningTask, std::memory_order_release);
    task->callTaskFunction(m_log);
    if (threadPoolLogEnabled()) {
        XString text;
        task->getStatusText(text);
        threadPoolLogNameValue(m_index, "taskStatus", text.getUtf8());
    }
    // The finish tick first: once the slot is empty the manager may look at it.
    uint32_t now = os::getTickCount();
    m_lastFinishTick.store(now != 0 ? now : 1, std::memory_order_release);
    m_task.store(nullptr, std::memory_order_release);
    // Released after the slot is emptied, since this may be the last reference and the slot would
    // otherwise point to a deleted task.
    task->decRefCount();
    return true;
}

void _zvThread::threadLoop() {
    logLine("Thread loop starting...");
    m_started.store(true, std::memory_order_release);
    bool ended = false;  // the loop ended by the exit flag seen at its top
    for (;;) {
        if (exitFlag()) {
            ended = true;
            break;
        }
        if (!threadPoolExists()) {
            logLine("The threadPool thread is gone...");
            setExitFlag();
            break;
        }
        ClsTask* task = heldTask();
        if (task == nullptr) {
            logLine("Waiting for green light...");
            m_state.store(kWaiting, std::memory_order_release);
            // The wait is bounded by kWaitMs, so an idle worker returns to the loop's top even
            // without a signal and notices there that the pool is gone.
            bool signalled = m_wake.wait(kWaitMs);
            m_state.store(kAwake, std::memory_order_release);
            if (exitFlag()) {
                break;
            }
            // The slot decides, not the signal: a task placed just as the wait times out is still
            // found.
            task = heldTask();
            if (task == nullptr) {
                if (signalled) {
                    logLine("Received green light, but there is nothing to do...");
                }
                continue;
            }
        }
        bool ran = runHeldTask(task);
        if (ran && exitFlag()) {
            logLine("Noticed exit-thread signal.");
            ended = true;
            break;
        }
        m_state.store(kAwake, std::memory_order_release);
        // Free again (also after a task it could not run): the manager may
        // hand out the next waiting task.
        if (m_poolWake != nullptr) {
            m_poolWake->signal();
        }
    }
    // Covers the exits after a wait or because the pool is gone. The exit after a task has already
    // logged this line, and the one at the loop's top skips it.
    if (!ended) {
        logLine("Noticed exit-thread signal.");
    }
    // A task handed over but not yet run when the worker was told to exit.
    cancelHeldTask();
    m_state.store(kStopped, std::memory_order_release);
    logLine("Exiting thread procedure.");
    // Stored last with release order, so a thread that reads true with acquire order also sees the
    // emptied slot and the kStopped state.
    m_exited.store(true, std::memory_order_release);
}

}  // namespace zavora
