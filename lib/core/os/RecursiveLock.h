#pragma once
// The platform's recursive lock: what a Windows critical section is to the
// library. Kept opaque so that callers include no threading header.

#include <cstdint>

namespace zavora::os {

class RecursiveLock {
public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    // Blocks until the lock is free or already held by this thread.
    void lock();
    // Takes the lock only if it is free or already held by this thread.
    bool tryLock();
    // Takes the lock, waiting at most ms (by the monotonic clock) for
    // another thread to let it go; false when it did not. The wait is woken
    // by the holder's unlock, as lock()'s is.
    bool tryLockFor(uint32_t ms);
    void unlock();

    // Tests only: called by tryLockFor on a thread that found the lock held
    // by another thread, just before its timed wait, so that a test can let
    // the lock go once a timed take is known to wait. Null: none.
    using WaitHook = void (*)(const RecursiveLock* lock);
    static void setWaitHookForTest(WaitHook hook);

    // Only in the child of a fork() whose forking thread held this lock once
    // through the fork (a prepare handler took it): makes the lock free, as a
    // new lock. unlock() alone cannot do it: the child's thread has a new
    // identity that the lock does not know as its owner. Any other use breaks
    // the lock.
    void resetInForkedChild();

private:
    alignas(8) unsigned char m_storage[48];
};

}  // namespace zavora::os
