/*
 * Runs a method of another object as a task on the thread pool and keeps its arguments, result and
 * status. Arguments are pushed and setTaskFunction loads the task; Run then queues it, and
 * callTaskFunction calls the method, which reads its arguments and stores a result through this
 * same object. The object's lock guards arguments, result and status changes, but is not held
 * while the method runs, so Cancel and the getters can get in. The caller is kept alive by a
 * reference from setTaskFunction and a second one for the length of the call.
 */
#include "task/pool/ClsTask.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "task/pool/zvThreadPool.h"

namespace zavora {

namespace {

// Only a count, with no other data published through it, so relaxed ordering is enough.
std::atomic<int32_t> g_liveTasks{0};

// Releases the references callTaskFunction holds for the length of the call.
class CallReferences {
public:
    CallReferences(ClsTask* task, ClsBase* caller) : m_task(task), m_caller(caller) {}
    // The task is released last, since that may be the final reference to it. The destructor runs
    // after the lock scopes inside callTaskFunction have closed, so the task's lock is not held at
    // that point.
    ~CallReferences() {
        if (m_caller != nullptr) {
            m_caller->decRefCountChecked();
        }
        m_task->decRefCount();
    }
    CallReferences(const CallReferences&) = delete;
    CallReferences& operator=(const CallReferences&) = delete;

private:
    ClsTask* m_task;
    ClsBase* m_caller;
};

}  // namespace

ClsTask::ClsTask() {
    // Arguments are allocated with new and belong to the list once appended; nothing else here
    // deletes them after that.
    m_args.m_deleteItems = true;
    g_liveTasks.fetch_add(1, std::memory_order_relaxed);
}

ClsTask* ClsTask::createNew() { return new (std::nothrow) ClsTask(); }

ClsTask::~ClsTask() {
    // Gives back the reference setTaskFunction took on the caller.
    if (isValidTask() && m_caller != nullptr) {
        m_caller->decRefCountChecked();
        m_caller = nullptr;
    }
    int32_t n = g_liveTasks.load(std::memory_order_relaxed);
    // Counts down but never below zero. If two threads both read 2, one stores 1; the other's
    // exchange fails, reloads n as 1, and then stores 0.
    while (n > 0 && !g_liveTasks.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
}

int32_t ClsTask::liveTaskCount() { return g_liveTasks.load(std::memory_order_relaxed); }

// Holds one reference on the caller however often the same one is set; a different caller swaps
// the reference. With a caller the status becomes loaded, the one state Run accepts. A null caller
// empties the task.
void ClsTask::setTaskFunction(ClsBase* caller, TaskFunction fn) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    if (caller != m_caller) {
        if (m_caller != nullptr) {
            m_caller->decRefCountChecked();
        }
        m_caller = caller;
        if (caller != nullptr) {
            caller->incRefCount();
        }
    }
    m_function = fn;
    if (m_caller != nullptr) {
        setStatus(taskStatusText(kTaskLoaded), kTaskLoaded);
    } else {
        setStatus(taskStatusText(kTaskEmpty), kTaskEmpty);
    }
}

void ClsTask::setCallbackRouter(ProgressEvent* router) { m_progress.setCallbackRouter(router); }

// Takes ownership of arg whatever the outcome: a failed append deletes it. The push methods
// therefore must not touch arg after this call.
bool ClsTask::appendArg(_zvTaskArg* arg) {
    if (arg == nullptr) {
        return false;
    }
    CritSecExitor lock(this);
    if (!m_args.appendObject(arg)) {
        delete arg;
        return false;
    }
    return true;
}

// The task gets its own XString, filled before the argument is appended, so a half-built argument
// does not enter the list. Position in the list is the index that getArgString and the other
// readers take.
bool ClsTask::pushStringArg(XString& text) {
    _zvTaskArg* arg = new (std::nothrow) _zvTaskArg();
    if (arg == nullptr) {
        return false;
    }
    arg->m_type = _zvTaskArg::kString;
    arg->m_text = new (std::nothrow) XString();
    if (arg->m_text == nullptr || !arg->m_text->copyFromX(text)) {
        delete arg;
        return false;
    }
    return appendArg(arg);
}

bool ClsTask::pushBytesArg(const DataBuffer& data) {
    _zvTaskArg* arg = new (std::nothrow) _zvTaskArg();
    if (arg == nullptr) {
        return false;
    }
    arg->m_type = _zvTaskArg::kBytes;
    arg->m_bytes = new (std::nothrow) DataBuffer();
    if (arg->m_bytes == nullptr || !arg->m_bytes->appendDb(data)) {
        delete arg;
        return false;
    }
    return appendArg(arg);
}

bool ClsTask::pushIntArg(int32_t value) {
    _zvTaskArg* arg = new (std::nothrow) _zvTaskArg();
    if (arg == nullptr) {
        return false;
    }
    arg->m_type = _zvTaskArg::kInt;
    arg->m_int = value;
    return appendArg(arg);
}

bool ClsTask::pushBoolArg(bool value) {
    _zvTaskArg* arg = new (std::nothrow) _zvTaskArg();
    if (arg == nullptr) {
        return false;
    }
    arg->m_type = _zvTaskArg::kBool;
    // Booleans share m_int with integers; the type tag alone tells them apart.
    arg->m_int = value ? 1 : 0;
    return appendArg(arg);
}

// Null is refused, so no argument is added and the indexes of later ones do not move up for it.
bool ClsTask::pushObjectArg(ClsBase* obj) {
    if (obj == nullptr) {
        return false;
    }
    _zvTaskArg* arg = new (std::nothrow) _zvTaskArg();
    if (arg == nullptr) {
        return false;
    }
    arg->m_type = _zvTaskArg::kObject;
    arg->m_object = _clsBaseHolder::createNew();
    if (arg->m_object == nullptr) {
        delete arg;
        return false;
    }
    arg->m_object->setClsBase(obj);
    return appendArg(arg);
}

int32_t ClsTask::getResultType() {
    if (!isValidTask()) {
        return _zvTaskArg::kEmpty;
    }
    CritSecExitor lock(this);
    return m_result.m_type;
}

// A boolean result reads as 1 or 0. Any other type also gives 0, so getResultType is needed to
// tell a real zero from a missing integer.
int32_t ClsTask::getResultInt() {
    if (!isValidTask()) {
        return 0;
    }
    CritSecExitor lock(this);
    return m_result.m_type == _zvTaskArg::kInt || m_result.m_type == _zvTaskArg::kBool
               ? m_result.m_int
               : 0;
}

// out is cleared before any check, so after a false return for an invalid task or another result
// type it is empty and holds no older text.
bool ClsTask::getResultString(XString& out) {
    out.clear();
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    if (m_result.m_type != _zvTaskArg::kString || m_result.m_text == nullptr) {
        return false;
    }
    return out.copyFromX(*m_result.m_text);
}

bool ClsTask::getResultBytes(DataBuffer& out) {
    // Needed on success too, since the bytes are appended to out.
    out.clear();
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    if (m_result.m_type != _zvTaskArg::kBytes || m_result.m_bytes == nullptr) {
        return false;
    }
    return out.appendDb(*m_result.m_bytes);
}

ClsBase* ClsTask::getResultObject() {
    if (!isValidTask()) {
        return nullptr;
    }
    CritSecExitor lock(this);
    if (m_result.m_type != _zvTaskArg::kObject || m_result.m_object == nullptr) {
        return nullptr;
    }
    return m_result.m_object->getClsBase();
}

// The type must match exactly; nothing is converted. The callers hold the task lock, which the
// list access relies on.
_zvTaskArg* ClsTask::argOfType(int32_t i, int32_t type) {
    auto* arg = static_cast<_zvTaskArg*>(m_args.elementAt(i));
    return (arg != nullptr && arg->m_type == type) ? arg : nullptr;
}

bool ClsTask::getArgString(int32_t i, XString& out) {
    out.clear();
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    _zvTaskArg* arg = argOfType(i, _zvTaskArg::kString);
    return arg != nullptr && arg->m_text != nullptr && out.copyFromX(*arg->m_text);
}

bool ClsTask::getArgBytes(int32_t i, DataBuffer& out) {
    out.clear();
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    _zvTaskArg* arg = argOfType(i, _zvTaskArg::kBytes);
    return arg != nullptr && arg->m_bytes != nullptr && out.appendDb(*arg->m_bytes);
}

// Stricter than getResultInt: an argument pushed with pushBoolArg(true) gives 0 here and has to be
// read with getArgBool.
int32_t ClsTask::getArgInt(int32_t i) {
    if (!isValidTask()) {
        return 0;
    }
    CritSecExitor lock(this);
    _zvTaskArg* arg = argOfType(i, _zvTaskArg::kInt);
    return arg != nullptr ? arg->m_int : 0;
}

bool ClsTask::getArgBool(int32_t i) {
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    _zvTaskArg* arg = argOfType(i, _zvTaskArg::kBool);
    return arg != nullptr && arg->m_int != 0;
}

ClsBase* ClsTask::getArgObject(int32_t i) {
    if (!isValidTask()) {
        return nullptr;
    }
    CritSecExitor lock(this);
    _zvTaskArg* arg = argOfType(i, _zvTaskArg::kObject);
    return (arg != nullptr && arg->m_object != nullptr) ? arg->m_object->getClsBase() : nullptr;
}

// Drops the old value before the new type is set, so a result never mixes two calls. The setters
// hold the lock around this and the storing of the value. If that storing fails, the type stays
// without a value, which the getters check for.
void ClsTask::beginResult(int32_t type, bool hasStatus, bool status) {
    m_result.clearValue();
    m_result.m_type = type;
    m_resultHasStatus = hasStatus;
    m_resultStatus = status ? 1 : 0;
}

void ClsTask::setResultInt(int32_t value) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    beginResult(_zvTaskArg::kInt, false, true);
    m_result.m_int = value;
}

void ClsTask::setResultBool(bool value) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    beginResult(_zvTaskArg::kBool, true, value);
    m_result.m_int = value ? 1 : 0;
}

void ClsTask::setResultString(bool success, XString& text) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    beginResult(_zvTaskArg::kString, true, success);
    // A failed call keeps the string type but no text, so getResultString returns false.
    if (!success) {
        return;
    }
    m_result.m_text = new (std::nothrow) XString();
    if (m_result.m_text != nullptr && !m_result.m_text->copyFromX(text)) {
        delete m_result.m_text;
        m_result.m_text = nullptr;
    }
}

void ClsTask::setResultBytes(bool success, const DataBuffer& data) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    beginResult(_zvTaskArg::kBytes, true, success);
    // Unlike a string, the data is stored whatever success says; GetResultBool consults the
    // recorded status, while getResultBytes does not.
    m_result.m_bytes = new (std::nothrow) DataBuffer();
    if (m_result.m_bytes != nullptr && !m_result.m_bytes->appendDb(data)) {
        delete m_result.m_bytes;
        m_result.m_bytes = nullptr;
    }
}

void ClsTask::setResultObject(ClsBase* obj) {
    if (!isValidTask()) {
        return;
    }
    CritSecExitor lock(this);
    // The status starts as failed and turns to success only once the holder has the object, so a
    // null object or a failed allocation needs no further step.
    beginResult(_zvTaskArg::kObject, true, false);
    if (obj == nullptr) {
        return;
    }
    m_result.m_object = _clsBaseHolder::createNew();
    if (m_result.m_object == nullptr) {
        return;
    }
    m_result.m_object->setClsBase(obj);
    m_resultStatus = 1;
    // The holder's reference replaces the one the producing method handed over.
    if (obj->getRefCount() == 2) {
        // An object that arrived with one reference stands at 2 with the holder's; dropping one
        // leaves 1, and the result alone keeps it alive.
        obj->decRefCount();
    }
}

// Points at a member, so it is valid only as long as the task is.
ProgressEvent* ClsTask::getProgressEvent() {
    if (!isValidTask()) {
        return nullptr;
    }
    return &m_progress;
}

// Only queues the task; true does not mean the method has run or succeeded. The task lock is held
// from the state check to queueTask, so two calls cannot both find the task loaded and queue it at
// once. The pool's pointer lock is taken second, inside the task lock.
bool ClsTask::Run() {
    if (!isValidTask() || m_inCallback.load()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Run");
    LogContextExitor inner(m_log, "runTask");
    uint32_t status = statusNow();
    logTaskStatus("initialTaskStatus", status, m_log);
    // Tested before the state, so a canceled task gets its own message in the log instead of the
    // general one about the loaded state.
    if (isCancelFlagSet()) {
        m_log.logError("This task has already been canceled.");
        return false;
    }
    if (status != kTaskLoaded) {
        m_log.logError("A task can only be run when it is in the loaded state.");
        m_log.logDataX("taskState", m_statusText);
        return false;
    }
    // The pointer lock keeps the pool from being deleted while this task is
    // queued on it.
    CritSecExitor gate(threadPoolPointerLock());
    _zvThreadPool* pool = startupThreadPool(m_log);
    if (pool == nullptr) {
        m_log.logError("Failed to get thread pool.");
        return false;
    }
    return pool->queueTask(this, m_log);
}

// True means the request was recorded, not that the task has stopped. A queued task ends at once
// as canceled. A running one only gets the abort request, and callTaskFunction gives it the
// aborted status when the method returns.
bool ClsTask::Cancel() {
    if (!isValidTask() || m_inCallback.load()) {
        return false;
    }
    // The lock makes the change from queued to canceled exclusive with the
    // worker's change from queued to running: a task that has started is
    // never marked canceled (a finished state) while its method still runs.
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Cancel");
    uint32_t status = statusNow();
    logTaskStatus("currentTaskStatus", status, m_log);
    if (status != kTaskQueued && status != kTaskRunning) {
        return false;
    }
    m_progress.setAbortRequested();
    if (status == kTaskQueued) {
        // callTaskFunction looks at this flag under the same lock and then skips the method, even
        // if the pool still hands it the task.
        setCancelFlag();
        setStatus(taskStatusText(kTaskCanceled), kTaskCanceled);
    }
    return true;
}

// Called with the task lock held. Success is cleared before the status turns final, so a reader
// that sees the end does not find a stale success.
void ClsTask::endUnrunnable() {
    m_success.store(false, std::memory_order_release);
    setStatus(taskStatusText(kTaskAborted), kTaskAborted);
}

bool ClsTask::callTaskFunction(LogBase& log) {
    if (!isValidTask()) {
        return false;
    }
    ClsBase* caller;
    TaskFunction fn;
    {
        CritSecExitor lock(this);
        caller = m_caller;
        fn = m_function;
        if (caller != nullptr) {
            // Checked before any reference is taken, so this return has nothing to release.
            if (!caller->checkObjectValidity()) {
                // Ended rather than left queued for ever.
                endUnrunnable();
                return false;
            }
            caller->incRefCount();
        }
        // Keeps the task alive until refs goes out of scope, even if its other owners release it
        // while the method runs.
        incRefCount();
    }
    CallReferences refs(this, caller);
    if (log.m_verboseLogging) {
        log.logInfo("About to call task function...");
    }
    // Cleared before the cancel check, so a task that is skipped does not show the success of an
    // earlier run.
    m_success.store(false, std::memory_order_release);
    {
        // The lock was released after the first block, so Cancel may have come in between. Testing
        // the flag and setting the running status under one lock leaves no gap for it.
        CritSecExitor lock(this);
        if (isCancelFlagSet()) {
            log.logInfo("Task already canceled.");
            // A canceled task counts as handled; its status was already set by Cancel.
            return true;
        }
        if (caller == nullptr || fn == nullptr) {
            log.logError("Internal error -- missing caller object or async function.");
            endUnrunnable();
            return false;
        }
        setStatus(taskStatusText(kTaskRunning), kTaskRunning);
    }
    // Runs without the task lock: the method may take long, and Cancel must be able to reach the
    // abort flag meanwhile.
    bool result = fn(caller, this);

    // Everything a reader of the final status may look at is stored first.
    XString callerError;
    // Fetched before the task lock is taken, so the caller is not asked for its log while the task
    // is locked.
    caller->getErrorLogText(callerError);
    {
        CritSecExitor lock(this);
        // A boolean result is itself the verdict: setResultBool(false) makes the task
        // unsuccessful. For other types the caller's last-method status decides.
        bool success = (m_result.m_type == _zvTaskArg::kBool) ? (m_result.m_int != 0)
                                                              : caller->getLastMethodOk();
        m_success.store(success, std::memory_order_release);
        m_callerErrorText.copyFromX(callerError);
        // An abort request wins even if the method reached its end; m_success and the result keep
        // what the method left.
        if (m_progress.abortRequested()) {
            setStatus(taskStatusText(kTaskAborted), kTaskAborted);
        } else {
            setStatus(taskStatusText(kTaskCompleted), kTaskCompleted);
        }
    }
    // Comes after the final status and outside the lock, so code reached from here finds a
    // finished task. refs still keeps the task alive.
    m_progress.TaskEnded(this);
    return result;
}

// Integers and booleans count as true when nonzero. For the other types it tells whether a usable
// result is there: a value must be held and its recorded status must be success.
bool ClsTask::GetResultBool() {
    if (!isValidTask()) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "GetResultBool");
    switch (m_result.m_type) {
        case _zvTaskArg::kInt:
        case _zvTaskArg::kBool:
            return m_result.m_int != 0;
        case _zvTaskArg::kString:
        case _zvTaskArg::kBytes:
        case _zvTaskArg::kObject:
            // Bytes are kept after a failure too; the recorded status says
            // whether they are a result.
            return m_result.holdsValue() && (!m_resultHasStatus || m_resultStatus != 0);
        default:
            return false;
    }
}

// An invalid task counts as finished, so a loop that polls it ends. The status is read without the
// lock.
bool ClsTask::isFinished() const {
    if (!isValidTask()) {
        return true;
    }
    uint32_t s = statusNow();
    return s == kTaskCanceled || s == kTaskAborted || s == kTaskCompleted;
}

uint32_t ClsTask::getPercentDone() const {
    if (!isValidTask()) {
        return 0;
    }
    return m_progress.getPercentDone();
}

int32_t ClsTask::getStatusValue() const {
    if (!isValidTask()) {
        // Agrees with isFinished, which also treats an invalid task as ended.
        return kTaskAborted;
    }
    return static_cast<int32_t>(statusNow());
}

// Filled after the method has returned and before the final status is set. A task canceled while
// queued, or one that could not run, leaves the text as it was.
void ClsTask::getCallerErrorText(XString& out) {
    CritSecExitor lock(this);
    out.copyFromX(m_callerErrorText);
}

}  // namespace zavora
