#pragma once
// Byte-rate limiter of one direction of a TCP socket.

#include <cstdint>

namespace zavora {

class LogBase;
class ProgressMonitor;

// Bytes counted in one bucket of a throttle's window: a start tick (0 = the
// bucket is free) and the bytes moved since.
class BandwidthBucket {
public:
    virtual ~BandwidthBucket() = default;

    void clear() {
        m_startTick = 0;
        m_byteCount = 0;
    }

    uint32_t m_startTick = 0;
    int64_t m_byteCount = 0;
};

// Limits the byte rate of one direction of a socket. Before each transfer the
// socket asks permission for N bytes; the throttle records them in the current
// bucket (each bucket covers up to one second, five buckets make the 5-second
// window) and sleeps as long as the rate over the window would exceed the
// limit. A tick count that goes backwards or a window whose five buckets are
// all busy restarts the measurement instead of sleeping.
//
// No lock: each throttle is used by the one thread that holds the socket's
// sending or receiving guard.
class BandwidthThrottle {
public:
    static constexpr uint32_t kNumBuckets = 5;
    static constexpr uint32_t kWindowMs = 5000;
    static constexpr uint32_t kBucketMs = 1000;
    static constexpr uint32_t kMaxSleepMs = 10000;
    static constexpr uint32_t kMinRateIntervalMs = 20;

    BandwidthThrottle() = default;
    virtual ~BandwidthThrottle() = default;

    // Bytes per second; 0 means no limit (a 32-bit value widened with its sign).
    void setLimit(int32_t bytesPerSec) { m_limit = bytesPerSec; }
    int64_t getLimit() const { return m_limit; }

    // Records n bytes and sleeps as long as the limit requires (at most 10 s).
    // With a monitor whose heartbeat is not 0 and a sleep of at least one
    // heartbeat, the sleep is cut into heartbeat slices with an abort check
    // after each. True only when the application aborted during such a sleep.
    bool throttle(int64_t n, ProgressMonitor* pm, LogBase& log);

    // Corrects the current bucket by delta once the real transfer size is
    // known; a count that would go negative becomes 0.
    void addBytes(int64_t delta);

    // Bytes per second over the window: the total of the buckets that started
    // within the last 5000 ms divided by the time since the oldest of them (at
    // least 20 ms). Buckets older than the window are freed here. Outputs: the
    // total and the oldest start tick (both 0 when the window is empty).
    int64_t currentRate(int64_t& totalBytes, uint32_t& oldestTick);

    const BandwidthBucket& bucket(uint32_t i) const { return m_buckets[i]; }
    uint32_t currentIndex() const { return m_current; }

private:
    void clearAll();

    BandwidthBucket m_buckets[kNumBuckets];
    uint32_t m_current = 0;
    int64_t m_limit = 0;
};

}  // namespace zavora
