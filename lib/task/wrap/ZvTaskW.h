#pragma once
// Public wrapper of a task (wide-character form).

#include <cstdint>

#include "task/wrap/ZvWideCharBase.h"

namespace zavora {

class ClsTask;

// One asynchronous call. The application runs it, polls its status and
// percent done, may cancel it and reads its result once it is finished.
// Status values: 1 empty, 2 loaded, 3 queued, 4 running, 5 canceled,
// 6 aborted, 7 completed.
//
// Destroying the wrapper releases its reference only: a running task goes on
// to its end, the thread pool holding references of its own.
class ZvTaskW : public ZvWideCharBase {
public:
    // Holds a new empty task (status 1).
    ZvTaskW();
    ~ZvTaskW() override;

    // A new wrapper, or null when memory runs out.
    static ZvTaskW* createNew();
    // Holds the given task, taking over the caller's reference and releasing
    // the task held so far; a null task is ignored.
    void attachTask(ClsTask* task);

    // Queues the task on the thread pool.
    bool Run();
    // Cancels a queued task or asks a running one to stop.
    bool Cancel();
    bool Finished();
    uint32_t PercentDone();
    int32_t StatusValue();
    bool GetResultBool();

private:
    ClsTask* task();
};

}  // namespace zavora
