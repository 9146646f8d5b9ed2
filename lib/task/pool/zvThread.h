#pragma once
// One worker thread of the thread pool.

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/base/RefCountedObject.h"
#include "task/pool/zvThreadPoolLogFile.h"
#include "task/pool/zvWakeSignal.h"

namespace zavora {

class ClsTask;
class LogBase;

// A pool worker: a std::thread that waits for the manager to hand it a task,
// runs it, tells the manager it is free again and waits for the next one,
// until it is told to exit or finds the pool gone.
//
// Hand-over: the manager stores the task (with the queue's reference) while
// the worker holds none, then gives the worker's own wake signal; the worker
// looks at its task slot before and after every wait, so no hand-over is
// lost, whatever the worker was doing at that moment.
//
// The object is shared: the pool holds one reference, the running thread
// another (taken before the thread starts, released as its last use of the
// object). Whoever removes a worker from the pool joins its thread, or
// detaches it when it is still busy, before giving up the pool's reference.
// A detached worker touches only what it holds references to: this object,
// its task and the pool's wake signal.
//
// The task slot, the flags, the state and the finish tick are read by the
// manager and the shutdown without a lock: all atomic.
class _zvThread : public RefCountedObject {
public:
    static constexpr uint32_t kWorkerMark = 0x9105d3bbu;
    // Values of the state field.
    enum State : int32_t {
        kStopped = 1,
        kDestroyed = 2,
        kRunningTask = 3,
        kWaiting = 4,
        kAwake = 5,
    };
    // How long one wait for the green light lasts before the worker looks
    // at its flags again.
    static constexpr uint32_t kWaitMs = 1000;

    // A new worker with the given index, holding a reference to the pool's
    // wake signal; reference count 1 held by the creator. Logs "New thread."
    // on the worker's index. Null when memory runs out.
    static _zvThread* createNew(int32_t index, _zvWakeSignal* poolWake, LogBase& log);
    // State 2; releases the pool's wake signal and clears the mark. The
    // thread must have been joined or detached (or never started).
    ~_zvThread() override;

    // Starts the thread (named "zvpool-w<index>"), which takes its own
    // reference. False when the system cannot start a thread.
    bool startThread();
    // Waits for the thread to end when `join` is true, else lets it go on
    // alone. Nothing when no thread was started or it was already joined or
    // detached.
    void joinOrDetach(bool join);

    // Releases the worker's wake signal once. `count` is -1 at first, then
    // the number of signals pending. False without the worker's mark.
    bool giveGreenLight(int64_t& count);
    // Valid and holding a task.
    ZV_MARK_GUARDED bool isBusy() const;
    ZV_MARK_GUARDED bool isValidWorker() const;

    // The task slot. The manager sets it only while it is empty.
    ClsTask* heldTask() const { return m_task.load(std::memory_order_acquire); }
    void setTask(ClsTask* task) { m_task.store(task, std::memory_order_release); }

    void setExitFlag() { m_exit.store(true, std::memory_order_release); }
    bool exitFlag() const { return m_exit.load(std::memory_order_acquire); }
    bool hasStarted() const { return m_started.load(std::memory_order_acquire); }
    bool hasExited() const { return m_exited.load(std::memory_order_acquire); }
    uint32_t lastFinishTick() const { return m_lastFinishTick.load(std::memory_order_acquire); }
    int32_t getState() const { return m_state.load(std::memory_order_acquire); }
    int32_t getIndex() const { return m_index; }

    // The body of the worker thread.
    void threadLoop();

private:
    _zvThread() = default;

    // Runs the task in the slot (or discards it when it cannot run), then
    // empties the slot. True when a task was run.
    bool runHeldTask(ClsTask* task);
    // Step when the exit flag is noticed: a task still held is cancelled.
    void cancelHeldTask();
    void logLine(const char* text, const char* detail = nullptr);

    uint32_t m_mark = kWorkerMark;
    _zvThreadPoolLogFile m_log;
    std::atomic<ClsTask*> m_task{nullptr};
    _zvWakeSignal m_wake;
    _zvWakeSignal* m_poolWake = nullptr;
    int32_t m_index = 0;
    std::atomic<bool> m_exit{false};
    std::atomic<bool> m_exited{false};
    std::atomic<bool> m_started{false};
    std::atomic<uint32_t> m_lastFinishTick{0};
    std::atomic<int32_t> m_state{0};
    std::thread m_thread;
};

}  // namespace zavora
