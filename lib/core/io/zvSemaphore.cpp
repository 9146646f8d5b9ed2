#include "core/io/zvSemaphore.h"

#include <new>

#include "core/log/LogBase.h"
#include "core/os/Condition.h"

namespace zavora {

// The counting semaphore underneath: a count guarded by the platform's
// condition lock, with its condition for the waiters.
struct _zvSemaphore::Counter {
    os::Condition cond;
    int32_t count = 0;
};

_zvSemaphore* _zvSemaphore::createNewSemaphore(int32_t initial, LogBase& log) {
    _zvSemaphore* sem = new (std::nothrow) _zvSemaphore();
    if (sem == nullptr) {
        return nullptr;
    }
    int32_t count = (initial == 1) ? 1 : 0;
    sem->m_handle = new (std::nothrow) Counter();
    if (sem->m_handle == nullptr) {
        log.logLastWindowsError();
        log.logError("Failed to create semaphore.");
        delete sem;
        return nullptr;
    }
    sem->m_handle->count = count;
    sem->m_pending.store(count);
    return sem;
}

_zvSemaphore::~_zvSemaphore() {
    if (!isValid()) {
        return;
    }
    delete m_handle;
    m_handle = nullptr;
    *static_cast<volatile uint32_t*>(&m_mark) = 0;
}

bool _zvSemaphore::releaseSemaphore(LogBase& log) {
    if (!isValid()) {
        return false;
    }
    // Not one atomic step with the release below: a burst of concurrent
    // releases may leave a few more than nine pending, which is harmless.
    if (m_pending.load() > kPendingCap) {
        return true;
    }
    if (m_handle == nullptr) {
        log.logError("No semaphore.");
        return false;
    }
    m_handle->cond.lock();
    if (m_handle->count >= kMaxCount) {
        m_handle->cond.unlock();
        log.logError("Release semaphore failed.");
        return false;
    }
    ++m_handle->count;
    // Counted under the lock so that the waiter that consumes this signal
    // (it needs the lock) always decrements after this increment.
    m_pending.fetch_add(1);
    m_handle->cond.unlock();
    m_handle->cond.notifyOne();
    return true;
}

bool _zvSemaphore::waitSemaphore(uint32_t ms, bool& timedOut, LogBase& log) {
    if (!isValid()) {
        return false;
    }
    timedOut = false;
    if (m_handle == nullptr) {
        log.logError("No semaphore.");
        return false;
    }
    Counter& c = *m_handle;
    c.cond.lock();
    bool signalled = c.cond.waitFor(
        ms, [](const void* ctx) { return static_cast<const Counter*>(ctx)->count > 0; }, &c);
    if (!signalled) {
        c.cond.unlock();
        timedOut = true;
        return false;
    }
    --c.count;
    c.cond.unlock();
    m_pending.fetch_sub(1);
    return true;
}

}  // namespace zavora
