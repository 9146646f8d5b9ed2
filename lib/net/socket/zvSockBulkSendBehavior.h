#pragma once
// Pacing of large uploads on one socket.

#include <cstdint>

#include "net/socket/BandwidthThrottle.h"

namespace zavora {

class LogBase;
class ProgressMonitor;

// Paces a large upload so that it does not flood a peer that cannot take it
// at full speed: while 64 to 256 KiB have been sent without the send buffer
// ever filling, sends are held to about 2 MB/s when the pacing byte is set;
// once the buffer has filled, the measured rate sets a limit (raised by a
// sixtieth every 5 s) on the behaviour's own throttle. The connection object
// switches it after each connect; the library's setting that turns it on is
// off, so the behaviour stays off unless a caller switches it on.
//
// Used by the one thread that holds the socket's sending guard.
class _zvSockBulkSendBehavior {
public:
    static constexpr int64_t kPacingFromBytes = 65536;
    static constexpr int64_t kPacingUntilBytes = 262144;
    static constexpr int64_t kPacingBytesPerMs = 2048;
    static constexpr int64_t kMinLimit = 10485760;
    static constexpr uint32_t kRaiseEveryMs = 5000;

    _zvSockBulkSendBehavior() = default;
    virtual ~_zvSockBulkSendBehavior() = default;

    // Nothing when already in the requested on/off state; switching on
    // restarts the byte count. Both flags are stored.
    void setBehavior(bool on, bool pacing);
    bool isOn() const { return m_on; }

    // Runs before each send of `chunk` bytes while the behaviour is on. False
    // when the application aborted during the behaviour's throttling (the
    // error "Aborted by application while upload throttling (1c)" is logged).
    bool beforeSend(uint32_t chunk, ProgressMonitor* pm, LogBase& log);
    // A send met a full buffer.
    void noteWouldBlock();
    // n more bytes were sent.
    void addSent(int64_t n) { m_bytesSent += n; }

    bool m_on = false;
    int64_t m_bytesSent = 0;
    uint32_t m_startTick = 0;
    BandwidthThrottle m_throttle;
    uint32_t m_lastIncreaseTick = 0;
    uint32_t m_wouldBlockCount = 0;
    bool m_pacing = false;
};

}  // namespace zavora
