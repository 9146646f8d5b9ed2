#include "core/io/zvSemaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "core/log/LogBase.h"

namespace zavora {

// The counting semaphore underneath: a count guarded by a mutex, with a
// condition variable for the waiters.
struct _zvSemaphore::Counter {
    std::mutex mutex;
    std::condition_variable cv;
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
    {
        std::lock_guard<std::mutex> lock(m_handle->mutex);
        if (m_handle->count >= kMaxCount) {
            log.logError("Release semaphore failed.");
            return false;
        }
        ++m_handle->count;
        // Counted under the lock so that the waiter that consumes this signal
        // (it needs the lock) always decrements after this increment.
        m_pending.fetch_add(1);
    }
    m_handle->cv.notify_one();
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
    std::unique_lock<std::mutex> lock(m_handle->mutex);
    bool signalled = m_handle->cv.wait_for(lock, std::chrono::milliseconds(ms),
                                           [this] { return m_handle->count > 0; });
    if (!signalled) {
        timedOut = true;
        return false;
    }
    --m_handle->count;
    lock.unlock();
    m_pending.fetch_sub(1);
    return true;
}

}  // namespace zavora
