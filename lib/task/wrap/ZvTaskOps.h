#pragma once
// The task operations the three task wrappers share.

#include <cstdint>

#include "task/pool/ClsTask.h"

namespace zavora::zvtask {

// Clears the task's last-method-succeeded flag, queues it and stores the
// outcome in the flag.
inline bool run(ClsTask* t) {
    if (t == nullptr) {
        return false;
    }
    t->setLastMethodOk(false);
    bool ok = t->Run();
    t->setLastMethodOk(ok);
    return ok;
}
inline bool cancel(ClsTask* t) { return t != nullptr && t->Cancel(); }
inline bool finished(ClsTask* t) { return t != nullptr && t->isFinished(); }
inline uint32_t percentDone(ClsTask* t) { return t != nullptr ? t->getPercentDone() : 0; }
inline int32_t statusValue(ClsTask* t) { return t != nullptr ? t->getStatusValue() : 6; }
inline bool resultBool(ClsTask* t) { return t != nullptr && t->GetResultBool(); }

}  // namespace zavora::zvtask
