#pragma once
// The state every task object shares: its mark, id, status and cancel flag.

#include <atomic>
#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/text/XString.h"

namespace zavora {

class LogBase;

// Task status values. A task is finished in kCanceled, kAborted and kCompleted.
enum TaskStatus : uint32_t {
    kTaskEmpty = 1,
    kTaskLoaded = 2,
    kTaskQueued = 3,
    kTaskRunning = 4,
    kTaskCanceled = 5,
    kTaskAborted = 6,
    kTaskCompleted = 7,
};

// The status name ("empty" ... "completed"); "" outside 1..7.
const char* taskStatusText(uint32_t status);
// The status's log name ("TASK_STATUS_EMPTY" ...); null outside 1..7.
const char* taskStatusLogName(uint32_t status);
// Logs name = the status's log name, or name = the number outside 1..7.
void logTaskStatus(const char* name, uint32_t status, LogBase& log);

// Base of the task object: a public object with a task mark, a task id, the
// status (value and name) and the cancel flag.
//
// The status value and the cancel flag are read by other threads without a
// lock (the application polls them): both are atomic. The status changes only
// under the task's lock (setStatus), and is published with release order so
// that a thread that reads a final status (acquire) also sees everything the
// task stored before it.
class _clsTaskBase : public ClsBase {
public:
    static constexpr uint32_t kTaskMark = 0xb92a11ceu;

    _clsTaskBase();
    // Clears the task mark.
    ~_clsTaskBase() override;

    // The run of the task body on a pool worker; the base has none (false).
    virtual bool callTaskFunction(LogBase& log);

    // True while the object carries both its public-object mark and its task mark.
    ZV_MARK_GUARDED bool isValidTask() const;

    // Under the task lock: the status name and value.
    void setStatus(const char* text, uint32_t value);
    // The status as published (acquire order).
    uint32_t statusNow() const { return m_status.load(std::memory_order_acquire); }
    // Under the task lock, a copy of the status name.
    void getStatusText(XString& out);

    bool isCancelFlagSet() const { return m_cancelFlag.load(std::memory_order_acquire); }
    void setCancelFlag() { m_cancelFlag.store(true, std::memory_order_release); }

    // nextUniqueId made non-negative.
    int32_t getTaskId() const { return m_taskId; }

protected:
    uint32_t m_taskMark = kTaskMark;
    int32_t m_taskId = 0;
    // Kept for the layout of the object; no operation uses it.
    XString m_spareText;
    XString m_statusText;
    std::atomic<uint32_t> m_status{kTaskEmpty};
    std::atomic<bool> m_cancelFlag{false};
};

}  // namespace zavora
