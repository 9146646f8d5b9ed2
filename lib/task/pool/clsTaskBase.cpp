/*
 * Maps task status numbers to their texts and keeps the state that tasks share: the mark, the id
 * and the status pair. A status change writes the text and then the number under the task's lock,
 * while statusNow reads the number alone without it.
 */
#include "task/pool/clsTaskBase.h"

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

struct StatusNames {
    const char* text;
    const char* logName;
};

// Ordered by status value from 1 to 7, because the lookups use status - 1 as the index:
// kTaskQueued (3) finds entry 2, "queued". A new status needs its entry at the matching place.
constexpr StatusNames kStatusNames[] = {
    {"empty", "TASK_STATUS_EMPTY"},         {"loaded", "TASK_STATUS_LOADED"},
    {"queued", "TASK_STATUS_QUEUED"},       {"running", "TASK_STATUS_RUNNING"},
    {"canceled", "TASK_STATUS_CANCELED"},   {"aborted", "TASK_STATUS_ABORTED"},
    {"completed", "TASK_STATUS_COMPLETED"},
};

}  // namespace

const char* taskStatusText(uint32_t status) {
    if (status < kTaskEmpty || status > kTaskCompleted) {
        return "";
    }
    return kStatusNames[status - 1].text;
}

const char* taskStatusLogName(uint32_t status) {
    if (status < kTaskEmpty || status > kTaskCompleted) {
        return nullptr;
    }
    return kStatusNames[status - 1].logName;
}

void logTaskStatus(const char* name, uint32_t status, LogBase& log) {
    const char* logName = taskStatusLogName(status);
    if (logName != nullptr) {
        log.logData(name, logName);
    } else {
        log.logDataUint32(name, status);
    }
}

_clsTaskBase::_clsTaskBase() {
    // Clearing the top bit keeps the id non-negative: 0x80000005 becomes 5.
    m_taskId = static_cast<int32_t>(nextUniqueId() & 0x7fffffffu);
    m_statusText.setFromUtf8(taskStatusText(kTaskEmpty));
}

// Volatile, so that the compiler keeps this store although the object's life is ending.
_clsTaskBase::~_clsTaskBase() { *static_cast<volatile uint32_t*>(&m_taskMark) = 0; }

bool _clsTaskBase::callTaskFunction(LogBase&) { return false; }

bool _clsTaskBase::isValidTask() const {
    return checkObjectValidity() &&
           *static_cast<const volatile uint32_t*>(&m_taskMark) == kTaskMark;
}

void _clsTaskBase::setStatus(const char* text, uint32_t value) {
    CritSecExitor lock(this);
    m_statusText.setFromUtf8(text);
    m_status.store(value, std::memory_order_release);
}

void _clsTaskBase::getStatusText(XString& out) {
    CritSecExitor lock(this);
    out.copyFromX(m_statusText);
}

}  // namespace zavora
