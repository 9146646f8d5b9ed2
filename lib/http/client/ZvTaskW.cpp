/*
 * Forwards a task wrapper's calls to the ClsTask behind it. The constructor makes a task of its
 * own, attachTask puts another in its place, and the forwarding methods return a fixed value when
 * there is no task.
 */
#include "http/client/ZvTaskW.h"

#include <new>

#include "http/client/ClsTask.h"

namespace zavora {

ZvTaskW::ZvTaskW() {
    ClsTask* t = ClsTask::createNew();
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
    // Released while the wrapper still holds the old pointers; once they are overwritten the old
    // task could no longer be reached.
    releaseImpl();
    m_impl = t;
    m_base = t;
}

bool ZvTaskW::Run() {
    ClsTask* t = task();
    if (t == nullptr) {
        return false;
    }
    // Cleared first so that an earlier success does not show while Run is under way.
    t->setLastMethodOk(false);
    bool ok = t->Run();
    t->setLastMethodOk(ok);
    return ok;
}

bool ZvTaskW::Cancel() {
    ClsTask* t = task();
    return t != nullptr && t->Cancel();
}

bool ZvTaskW::Finished() {
    ClsTask* t = task();
    return t != nullptr && t->isFinished();
}

uint32_t ZvTaskW::PercentDone() {
    ClsTask* t = task();
    return t != nullptr ? t->getPercentDone() : 0;
}

int32_t ZvTaskW::StatusValue() {
    ClsTask* t = task();
    return t != nullptr ? t->getStatusValue() : 6;
}

bool ZvTaskW::GetResultBool() {
    ClsTask* t = task();
    return t != nullptr && t->GetResultBool();
}

}  // namespace zavora
