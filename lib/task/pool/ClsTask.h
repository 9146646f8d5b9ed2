#pragma once
// One asynchronous call of a library method, run on the thread pool.

#include <atomic>
#include <cstdint>

#include "core/containers/ExtPtrArray.h"
#include "core/io/AsyncProgressEvent.h"
#include "task/pool/clsTaskBase.h"
#include "task/pool/zvTaskArg.h"

namespace zavora {

class DataBuffer;
class ProgressEvent;

// A task holds the public object whose method is to run (the caller, with a
// reference), the task function that performs the call, the call's
// arguments and result, a status the application polls, and its own progress
// sink, through which the running method reports its percent done and learns
// that it must stop.
//
// Life: 1 empty -> 2 loaded (setTaskFunction with a caller) -> 3 queued (Run
// puts it on the thread pool) -> 4 running (a pool worker calls
// callTaskFunction) -> 7 completed, or 6 aborted when it was cancelled while
// running. Cancel on a queued task makes it 5 canceled, and the pool discards
// it without running it; a task the pool's shutdown takes off the queue ends
// in 5 as well.
//
// Threads: the application reads the status, the percent and the finished
// state without a lock while a worker changes them; they are atomics. The
// worker stores the result, the success flag and the caller's last-error
// text before it publishes the final status (release), so a thread that
// reads 5, 6 or 7 (acquire) reads them too. Every other operation takes the
// task's lock. Lock order: a task's lock, then the pool-pointer lock, then
// the pool's lock (Run); the pool never takes a task's lock while it holds
// its own, except for the task Run is queueing.
//
// Reference counting: the creator holds the first reference (a wrapper); the
// pool's queue or worker holds one while the task waits or runs, and the
// running call holds one more. The last release deletes the task.
class ClsTask : public _clsTaskBase {
public:
    // The task function: performs the call of `caller`'s method with the
    // task's arguments, stores the result in the task, and returns whether it
    // could make the call.
    using TaskFunction = bool (*)(ClsBase* caller, ClsTask* task);

    // A new task in status 1 holding one reference for the caller; null when
    // memory runs out. Adds 1 to the live-task count.
    static ClsTask* createNew();
    // Releases the caller and subtracts 1 from the live-task count.
    ~ClsTask() override;

    // Holds `caller` with a reference of its own (releasing a different
    // previous caller) and stores the function. Status 2 when a caller is
    // set, else 1.
    void setTaskFunction(ClsBase* caller, TaskFunction fn);
    // The progress sink takes ownership of the router (a previous one is
    // deleted); the sink passes every event on to it.
    void setCallbackRouter(ProgressEvent* router);

    // Appends a string argument holding a copy of the text; false when
    // memory runs out.
    bool pushStringArg(XString& text);
    // Appends a bytes argument holding a copy of the data, an int argument,
    // or a bool argument (kept as 0 or 1); false when memory runs out.
    bool pushBytesArg(const DataBuffer& data);
    bool pushIntArg(int32_t value);
    bool pushBoolArg(bool value);
    // Appends an object argument holding a reference of its own to `obj`
    // (the task functions of methods that fill or read an object take these);
    // false for null or when memory runs out.
    bool pushObjectArg(ClsBase* obj);
    // Copies argument i when it has the string (bytes) type; otherwise false
    // with the output cleared.
    bool getArgString(int32_t i, XString& out);
    bool getArgBytes(int32_t i, DataBuffer& out);
    // Argument i when it has the int (bool, object) type; 0, false or null
    // otherwise. The object keeps the reference the argument holds.
    int32_t getArgInt(int32_t i);
    bool getArgBool(int32_t i);
    ClsBase* getArgObject(int32_t i);

    // Result setters, called by the task function. A result that records a
    // success status (bool, string, bytes, object) is what GetResultBool
    // reads.
    void setResultInt(int32_t value);
    void setResultBool(bool value);
    // Keeps a copy of the text only when success is true.
    void setResultString(bool success, XString& text);
    // Always keeps a copy of the bytes; the success status goes with them.
    void setResultBytes(bool success, const DataBuffer& data);
    // Holds the object through a holder with a reference of its own (status
    // 1); when the object's count is then 2, the reference the producing
    // method handed over is released. Null records a failure (status 0).
    void setResultObject(ClsBase* obj);

    // The progress event to pass to the called method (the task's sink).
    ProgressEvent* getProgressEvent();

    // Queues the task on the thread pool, starting the pool on first use.
    // Refused (false) while the task-completed callback runs, for a cancelled
    // task ("This task has already been canceled.") and in any status but 2
    // ("A task can only be run when it is in the loaded state.").
    bool Run();
    // A queued task becomes 5 canceled and will never run; a running task is
    // asked to stop (its method sees the request at its next progress report
    // and the task ends as 6 aborted). False for a task that is not queued or
    // running, and while the task-completed callback runs.
    bool Cancel();
    // Run by a pool worker with the worker's log: makes the call and records
    // its outcome, then fires the sink's task-completed event. Returns the
    // task function's result (true without a call for a cancelled task).
    bool callTaskFunction(LogBase& log) override;

    // The result as a bool: an int or bool that is not 0; a string, bytes or
    // object value that is held and was not recorded as a failure. False
    // otherwise.
    bool GetResultBool();
    // The stored result's type (0 none, 1 int, 4 bool, 5 string, 6 bytes,
    // 7 object) and copies of its value: false (output cleared) when the
    // result is not of that type or holds no value. The object keeps the
    // reference the task holds.
    int32_t getResultType();
    // The int (or bool) result's value; 0 for any other result.
    int32_t getResultInt();
    bool getResultString(XString& out);
    bool getResultBytes(DataBuffer& out);
    ClsBase* getResultObject();
    // Status 5, 6 or 7, or the task lacks its mark. No lock.
    ZV_MARK_GUARDED bool isFinished() const;
    // The last percent the sink stored (0 for an invalid task). No lock.
    ZV_MARK_GUARDED uint32_t getPercentDone() const;
    // The status (6 for an invalid task). No lock.
    ZV_MARK_GUARDED int32_t getStatusValue() const;

    // Set by the callback router while the application's task-completed
    // callback runs; Run and Cancel are refused meanwhile.
    void setInTaskCompletedCallback(bool on) { m_inCallback.store(on); }
    // Whether the call succeeded: a bool result's value, else the caller's
    // last-method-succeeded flag.
    bool getTaskSuccess() const { return m_success.load(std::memory_order_acquire); }
    // The caller's last-error text as copied when the call ended.
    void getCallerErrorText(XString& out);

    // The number of task objects alive in the process.
    static int32_t liveTaskCount();

private:
    ClsTask();

    // The argument at i when it has the type; null otherwise. Under the task
    // lock.
    _zvTaskArg* argOfType(int32_t i, int32_t type);
    // Appends the argument under the task lock, deleting it when it cannot be
    // kept; false for null or when memory runs out.
    bool appendArg(_zvTaskArg* arg);
    // Empties the result and gives it a type and a recorded status. Under the
    // task lock.
    void beginResult(int32_t type, bool hasStatus, bool status);
    // Ends a call that could not be made: success false, status 6.
    void endUnrunnable();

    ClsBase* m_caller = nullptr;
    TaskFunction m_function = nullptr;
    ExtPtrArray m_args;
    _zvTaskArg m_result;
    XString m_callerErrorText;
    std::atomic<bool> m_success{false};
    AsyncProgressEvent m_progress;
    std::atomic<bool> m_inCallback{false};
    bool m_resultHasStatus = false;
    uint8_t m_resultStatus = 1;
};

}  // namespace zavora
