/*
 * Implements the multibyte and UTF-16 task wrappers as thin shells around one counted ClsTask.
 * Each operation passes the held pointer to the zvtask helpers, which also accept null, while
 * error texts go through the wrapper's ring of results. Constructors and attachTask fill m_base,
 * and the destructors of the task classes give the reference back.
 */
#include "task/wrap/ZvTask.h"

#include "core/base/ClsBase.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "task/wrap/ZvTaskOps.h"

namespace zavora {

namespace {

// The object's last-error text into the slot, or the note for a wrapper
// without one.
void errorTextInto(ClsBase* base, XString& out) {
    if (base != nullptr) {
        base->getErrorLogText(out);
    } else {
        out.setFromUtf8("m_base is NULL.");
    }
}

void release(ClsBase*& base) {
    if (base != nullptr) {
        base->decRefCountChecked();
    }
    // Clearing the caller's pointer makes a second release do nothing.
    base = nullptr;
}

}  // namespace

ZvMultiByteBase::~ZvMultiByteBase() { m_mark = 0; }

const char* ZvMultiByteBase::lastErrorText() {
    ZvString* slot = m_results.next();
    if (slot == nullptr) {
        return nullptr;
    }
    errorTextInto(m_base, *slot->m_text);
    // The wrapper's own flag picks the encoding on each call; the slot's flag of the same name is
    // not consulted.
    return m_utf8 ? slot->m_text->getUtf8() : slot->m_text->getAnsi();
}

void ZvMultiByteBase::releaseImpl() { release(m_base); }

const char16_t* ZvUtf16Base::lastErrorText() {
    ZvString* slot = m_results.next();
    if (slot == nullptr) {
        return nullptr;
    }
    errorTextInto(m_base, *slot->m_text);
    return slot->m_text->getUtf16();
}

void ZvUtf16Base::releaseImpl() { release(m_base); }

ZvTask::ZvTask() { m_base = ClsTask::createNew(); }
// The release belongs here because the base destructor only clears the mark.
ZvTask::~ZvTask() { releaseImpl(); }
// The unchecked cast relies on m_base being set only from a ClsTask, as the constructor and
// attachTask do.
ClsTask* ZvTask::task() { return static_cast<ClsTask*>(m_base); }

void ZvTask::attachTask(ClsTask* t) {
    // Releasing the task already held could destroy it just before it is stored again.
    if (t == nullptr || t == m_base) {
        return;
    }
    releaseImpl();
    m_base = t;
}

bool ZvTask::Run() { return zvtask::run(task()); }
bool ZvTask::Cancel() { return zvtask::cancel(task()); }
bool ZvTask::Finished() { return zvtask::finished(task()); }
uint32_t ZvTask::PercentDone() { return zvtask::percentDone(task()); }
// Without a task this gives 6, the aborted status, so a polling caller does not wait for one that
// cannot run.
int32_t ZvTask::StatusValue() { return zvtask::statusValue(task()); }
bool ZvTask::GetResultBool() { return zvtask::resultBool(task()); }

ZvTaskU::ZvTaskU() { m_base = ClsTask::createNew(); }
ZvTaskU::~ZvTaskU() { releaseImpl(); }
ClsTask* ZvTaskU::task() { return static_cast<ClsTask*>(m_base); }

void ZvTaskU::attachTask(ClsTask* t) {
    if (t == nullptr) {
        return;
    }
    releaseImpl();
    m_base = t;
}

bool ZvTaskU::Run() { return zvtask::run(task()); }
bool ZvTaskU::Cancel() { return zvtask::cancel(task()); }
bool ZvTaskU::Finished() { return zvtask::finished(task()); }
uint32_t ZvTaskU::PercentDone() { return zvtask::percentDone(task()); }
int32_t ZvTaskU::StatusValue() { return zvtask::statusValue(task()); }
bool ZvTaskU::GetResultBool() { return zvtask::resultBool(task()); }

}  // namespace zavora
