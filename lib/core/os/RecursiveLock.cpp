#include "core/os/RecursiveLock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

namespace zavora::os {

static_assert(sizeof(std::recursive_mutex) <= 48, "enlarge RecursiveLock storage");

static std::atomic<RecursiveLock::WaitHook> g_waitHook{nullptr};

static std::recursive_mutex& mtx(unsigned char* p) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(p));
}

RecursiveLock::RecursiveLock() { new (m_storage) std::recursive_mutex(); }
RecursiveLock::~RecursiveLock() { mtx(m_storage).~recursive_mutex(); }
void RecursiveLock::lock() { mtx(m_storage).lock(); }
bool RecursiveLock::tryLock() { return mtx(m_storage).try_lock(); }
void RecursiveLock::unlock() { mtx(m_storage).unlock(); }

bool RecursiveLock::tryLockFor(uint32_t ms) {
    std::recursive_mutex& m = mtx(m_storage);
    if (m.try_lock()) {
        return true;
    }
    if (WaitHook hook = g_waitHook.load(std::memory_order_acquire)) {
        hook(this);
    }
    // The timed wait on the same mutex (thread-checking tools know it): it
    // takes a deadline of the wall clock, which may be set meanwhile, so the
    // wait goes in slices, each measured against the monotonic clock.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            end - now < kSlice ? end - now : kSlice);
        timespec at{};
        ::clock_gettime(CLOCK_REALTIME, &at);
        const int64_t ns = static_cast<int64_t>(at.tv_nsec) + slice.count();
        at.tv_sec += static_cast<time_t>(ns / 1000000000);
        at.tv_nsec = static_cast<long>(ns % 1000000000);
        const int rc = ::pthread_mutex_timedlock(m.native_handle(), &at);
        if (rc == 0) {
            return true;
        }
        if (rc != ETIMEDOUT) {
            return false;
        }
    }
}

void RecursiveLock::setWaitHookForTest(WaitHook hook) {
    g_waitHook.store(hook, std::memory_order_release);
}

void RecursiveLock::resetInForkedChild() {
    // The unlock tells thread-checking tools that this thread let go; the C
    // library may refuse it (the owner it recorded is the parent's thread),
    // so the mutex is then made anew over its bytes. The old one is abandoned,
    // not destroyed: a recursive mutex owns no resource beyond its bytes.
    mtx(m_storage).unlock();
    new (m_storage) std::recursive_mutex();
}

}  // namespace zavora::os
