/*
 * Implements a counting wake-up on a condition variable, where the count and the number of waiters
 * change only under its lock.
 */
#include "task/pool/zvWakeSignal.h"

#include <new>

namespace zavora {

_zvWakeSignal* _zvWakeSignal::createNew() {
    _zvWakeSignal* s = new (std::nothrow) _zvWakeSignal();
    if (s != nullptr) {
        s->incRefCount();
    }
    return s;
}

uint64_t _zvWakeSignal::signal() {
    m_cond.lock();
    const uint64_t now = ++m_pending;
    m_cond.unlock();
    // The count was raised under the lock, so a waiter that has not yet gone to sleep still sees
    // it.
    m_cond.notifyOne();
    return now;
}

bool _zvWakeSignal::wait(uint32_t ms) {
    m_cond.lock();
    ++m_waiters;
    const bool signalled = m_cond.waitFor(
        ms, [](const void* ctx) { return *static_cast<const uint64_t*>(ctx) != 0; }, &m_pending);
    --m_waiters;
    if (signalled) {
        // After three signals one wait returns true and clears all three.
        m_pending = 0;
    }
    m_cond.unlock();
    return signalled;
}

uint64_t _zvWakeSignal::pending() {
    m_cond.lock();
    const uint64_t n = m_pending;
    m_cond.unlock();
    return n;
}

bool _zvWakeSignal::hasIdleWaiter() {
    m_cond.lock();
    const bool idle = m_waiters > 0 && m_pending == 0;
    m_cond.unlock();
    return idle;
}

}  // namespace zavora
