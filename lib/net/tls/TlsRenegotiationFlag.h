#pragma once
// The flag a TLS engine raises while a renegotiation started by the peer runs
// on the receiving thread, and the event a sending thread waits on until it
// drops. It is a fact apart from the engine's record state: the sending
// thread reads it without the engine's lock, which the renegotiation holds.

#include <atomic>
#include <cstdint>

#include "core/os/Condition.h"

namespace zavora {

class TlsRenegotiationFlag {
public:
    TlsRenegotiationFlag() = default;
    TlsRenegotiationFlag(const TlsRenegotiationFlag&) = delete;
    TlsRenegotiationFlag& operator=(const TlsRenegotiationFlag&) = delete;

    // Raises (true) or drops (false) the flag; a drop wakes every waiter.
    TlsRenegotiationFlag& operator=(bool running);
    bool load() const { return m_running.load(std::memory_order_acquire); }

    // True as soon as the flag is down (at once when it is); false when it is
    // still up after ms milliseconds (0: tested once).
    bool waitUntilDown(uint32_t ms);

private:
    std::atomic<bool> m_running{false};
    os::Condition m_dropped;
};

}  // namespace zavora
