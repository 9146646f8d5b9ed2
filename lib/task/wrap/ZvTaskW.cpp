/*
 * Implements the wide-character task wrapper, which holds one counted ClsTask and forwards each
 * operation to the null-tolerant zvtask helpers.
 */
#include "task/wrap/ZvTaskW.h"

#include <new>

#include "task/pool/ClsTask.h"
#include "task/wrap/ZvTaskOps.h"

namespace zavora {

ZvTaskW::ZvTaskW() {
    ClsTask* t = ClsTask::createNew();
    // Both pointers name the same task but share a single reference, so they must change together,
    // as in attachTask.
    m_impl = t;
    m_base = t;
}

ZvTaskW::~ZvTaskW() { releaseImpl(); }

ZvTaskW* ZvTaskW::createNew() { return new (std::nothrow) ZvTaskW(); }

ClsTask* ZvTaskW::task() { return static_cast<ClsTask*>(m_base); }

void ZvTaskW::attachTask(ClsTask* t) {
    if (t == nullptr) {
        return;
    }
    // This clears both pointers, so the new task is stored only afterwards.
    releaseImpl();
    m_impl = t;
    m_base = t;
}

bool ZvTaskW::Run() { return zvtask::run(task()); }
bool ZvTaskW::Cancel() { return zvtask::cancel(task()); }
bool ZvTaskW::Finished() { return zvtask::finished(task()); }
uint32_t ZvTaskW::PercentDone() { return zvtask::percentDone(task()); }
int32_t ZvTaskW::StatusValue() { return zvtask::statusValue(task()); }
bool ZvTaskW::GetResultBool() { return zvtask::resultBool(task()); }

}  // namespace zavora
