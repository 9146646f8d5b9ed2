#pragma once
// The platform's condition: a plain lock with a condition to wait on under
// it, what the library's wake-up semaphore is built from. Kept opaque so that
// callers include no threading header.

#include <cstdint>

namespace zavora::os {

class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // The lock guarding the state the waiters test. Not recursive.
    void lock();
    void unlock();

    // With the lock held by this thread: returns true at once when ready(ctx)
    // holds; otherwise releases the lock, waits for a notify, and tests again
    // with the lock held, until ready(ctx) holds (true) or `ms` milliseconds
    // have passed (false). The lock is held again on return either way.
    // timedOut (when given) tells whether the wait ran out its time rather
    // than ending by a notify (or spuriously) with ready(ctx) holding.
    bool waitFor(uint32_t ms, bool (*ready)(const void* ctx), const void* ctx,
                 bool* timedOut = nullptr);

    // Wakes one waiter / every waiter; the lock need not be held.
    void notifyOne();
    void notifyAll();

    // Tests only: called on a thread just before it blocks, either on the
    // lock held by another thread (LockHeld) or in waitFor once ready(ctx)
    // is false (Waiting, the lock still held), so that a test can act at
    // that moment instead of after a guessed delay. Null: none.
    enum class BlockPoint { LockHeld, Waiting };
    using BlockHook = void (*)(const Condition* cond, BlockPoint point);
    static void setBlockHookForTest(BlockHook hook);

private:
    alignas(8) unsigned char m_storage[96];
};

}  // namespace zavora::os
