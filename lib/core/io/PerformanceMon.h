#pragma once
// Transfer-rate meter of one direction of one socket.

#include <cstdint>

#include "core/base/ValidityMark.h"

namespace zavora {

class LogBase;
class ProgressEvent;
class ProgressMonitor;

// Measures the rate of one direction of a socket (each socket owns one for
// sending and one for receiving) and reports it through SendRate/ReceiveRate
// and the progress values "SendByteCount"/"SendBytesPerSec" or
// "RcvByteCount"/"RcvBytesPerSec", at most every 400 ms and once more, forced,
// at the end of each chunk (a send or receive burst). Totals accumulate
// across chunks until a reset; a tick count that goes backwards resets the
// meter instead of producing a negative interval.
//
// Used by the one thread that sends or receives on the socket.
class PerformanceMon {
public:
    static constexpr uint32_t kMinIntervalMs = 400;
    static constexpr uint32_t kDirectionSend = 1;
    static constexpr uint32_t kDirectionReceive = 2;

    PerformanceMon();
    virtual ~PerformanceMon() = default;

    // Starts a chunk now.
    void beginPerformanceChunk(LogBase& log);
    // Counts n bytes of the current chunk; reports when the monitor has an
    // event and the interval passed, otherwise only refreshes the rate.
    void updatePerformance32(uint32_t n, ProgressMonitor* pm, LogBase& log);
    // Forces a report and folds the chunk into the totals (nothing without a
    // monitor event).
    void endPerformanceChunk(ProgressMonitor* pm, LogBase& log);
    // Reports the rate to `event` when forced or when at least 400 ms passed
    // since the last report of this chunk; fires only when the byte count or
    // the rate changed since the last report.
    ZV_MARK_GUARDED void checkFireEvent(bool force, ProgressEvent* event, LogBase& log);
    // Recomputes the rate without reporting it.
    void refreshRate();
    // Zeroes every counter and starts a chunk now.
    void resetPerformanceMon(LogBase& log);

    int64_t lastBytes() const { return m_lastBytes; }
    int64_t lastRate() const { return m_lastRate; }

    // 1 send, 2 receive, 0 not set; set by the owning socket.
    uint32_t m_direction = 0;

private:
    // Bytes per second over the finished chunks and the current one; false
    // when the rate does not fit 32 bits.
    bool computeRate(uint32_t now, int64_t& rate) const;
    void resetCounters(uint32_t now);

    int64_t m_totalMs = 0;
    int64_t m_totalBytes = 0;
    uint32_t m_chunkStartTick = 0;
    int64_t m_chunkBytes = 0;
    uint32_t m_lastFireTick = 0;
    int64_t m_lastBytes = 0;
    int64_t m_lastRate = 0;
    uint32_t m_minIntervalMs = kMinIntervalMs;
};

}  // namespace zavora
