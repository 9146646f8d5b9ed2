/*
 * Counts signals under a mutex, so one sent before the wait begins is not lost.
 */
#include "http/client/zvWakeSignal.h"

#include <chrono>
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
    uint64_t now;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        now = ++m_pending;
    }
    m_cv.notify_one();
    return now;
}

bool _zvWakeSignal::wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_pending != 0; })) {
        return false;
    }
    // One wait takes all that is pending: after three signals the count drops from 3 to 0, and the
    // next wait blocks until a new signal or its timeout.
    m_pending = 0;
    return true;
}

uint64_t _zvWakeSignal::pending() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending;
}

}  // namespace zavora
