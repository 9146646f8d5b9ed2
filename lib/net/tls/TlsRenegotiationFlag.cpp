#include "net/tls/TlsRenegotiationFlag.h"

namespace zavora {

TlsRenegotiationFlag& TlsRenegotiationFlag::operator=(bool running) {
    // Stored under the condition's lock, so that a waiter that found the
    // flag up is already waiting when the drop notifies.
    m_dropped.lock();
    m_running.store(running, std::memory_order_release);
    m_dropped.unlock();
    if (!running) {
        m_dropped.notifyAll();
    }
    return *this;
}

bool TlsRenegotiationFlag::waitUntilDown(uint32_t ms) {
    if (!load()) {
        return true;
    }
    m_dropped.lock();
    const bool down = m_dropped.waitFor(
        ms, [](const void* ctx) { return !static_cast<const TlsRenegotiationFlag*>(ctx)->load(); },
        this);
    m_dropped.unlock();
    return down;
}

}  // namespace zavora
