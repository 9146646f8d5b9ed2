#pragma once
// The wake-up call between the thread pool's manager and its workers.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/os/Condition.h"

namespace zavora {

// A wake-up call that is never lost. Every signal is counted (without a cap)
// until a wait consumes it, so a signal given while nobody waits still ends
// the next wait at once. A wait consumes every pending signal: the waiter then
// looks at the state it was woken for (a queue, a task slot, an exit flag),
// which the signalling thread changed before it signalled.
//
// Shared: the pool holds one reference to its own signal and every worker
// holds another, so that a worker that outlives the pool (left running at a
// shutdown) can still signal without touching freed memory. Workers' own
// signals live inside the worker object.
class _zvWakeSignal : public RefCountedObject {
public:
    _zvWakeSignal() = default;
    ~_zvWakeSignal() override = default;

    // A new signal with reference count 1 held by the caller; null when
    // memory runs out.
    static _zvWakeSignal* createNew();

    // Adds one signal and wakes a waiter. Returns the number now pending.
    uint64_t signal();
    // Waits up to `ms` milliseconds (real time) for a signal. True when at
    // least one was pending (all are consumed); false on a time-out.
    bool wait(uint32_t ms);
    // Signals not yet consumed.
    uint64_t pending();
    // True while a thread is inside wait with no signal pending: every
    // signal given so far was consumed by an earlier wait (tests).
    bool hasIdleWaiter();

private:
    os::Condition m_cond;
    uint64_t m_pending = 0;  // guarded by m_cond's lock
    int32_t m_waiters = 0;   // guarded by m_cond's lock
};

}  // namespace zavora
