/*
 * Holds back large uploads by sleeping or throttling before a send. beforeSend goes by the byte
 * count that addSent keeps, and noteWouldBlock moves it from fixed pacing to a measured limit once
 * the send buffer fills. Ticks are compared before they are subtracted, as the 32-bit counter can
 * wrap round.
 */
#include "net/socket/zvSockBulkSendBehavior.h"

#include "core/log/LogBase.h"
#include "core/os/Clock.h"

namespace zavora {

void _zvSockBulkSendBehavior::setBehavior(bool on, bool pacing) {
    if (m_on == on) {
        return;
    }
    if (on) {
        m_bytesSent = 0;
    }
    m_on = on;
    m_pacing = pacing;
}

bool _zvSockBulkSendBehavior::beforeSend(uint32_t chunk, ProgressMonitor* pm, LogBase& log) {
    uint32_t now = os::getTickCount();
    if (m_bytesSent == 0) {
        m_startTick = now;
    }
    const bool inPacingRange = m_bytesSent > kPacingFromBytes && m_bytesSent <= kPacingUntilBytes;
    if (inPacingRange && m_wouldBlockCount == 0 && m_pacing) {
        // A tick below the start means the counter wrapped, so no elapsed time can be had; the
        // behaviour turns itself off and lets the send go.
        if (now < m_startTick || m_startTick == 0) {
            m_on = false;
            return true;
        }
        // Hold the average to about 2 MB/s during the pacing phase.
        while (now == m_startTick ||
               m_bytesSent / static_cast<int64_t>(now - m_startTick) > kPacingBytesPerMs) {
            // With 131072 bytes sent, 63 ms gives 2080 and waits on; 64 ms gives 2048, not above
            // the cap, and the send goes.
            os::sleepMs(1);
            now = os::getTickCount();
            if (now < m_startTick) {
                break;
            }
        }
        return true;
    }
    if (m_bytesSent > kPacingFromBytes && m_throttle.getLimit() != 0) {
        if (m_lastIncreaseTick == 0 || now < m_lastIncreaseTick) {
            m_lastIncreaseTick = now;
        }
        if (now - m_lastIncreaseTick >= kRaiseEveryMs) {
            // One step takes 10485760 to 10663484.
            int64_t raised = m_throttle.getLimit() * 60 / 59;
            if (raised < kMinLimit) {
                raised = kMinLimit;
            }
            m_throttle.setLimit(raised > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(raised));
            m_lastIncreaseTick = now;
        }
        if (m_throttle.throttle(chunk, pm, log)) {
            log.logError("Aborted by application while upload throttling (1c)");
            return false;
        }
    }
    return true;
}

void _zvSockBulkSendBehavior::noteWouldBlock() {
    ++m_wouldBlockCount;
    if (m_bytesSent < kPacingFromBytes) {
        return;
    }
    const uint32_t now = os::getTickCount();
    if (now < m_startTick || m_startTick == 0) {
        m_on = false;
        return;
    }
    if (now == m_startTick) {
        return;
    }
    const int64_t rate = m_bytesSent / static_cast<int64_t>(now - m_startTick);
    if (rate > 128) {
        // rate is in bytes per ms, so the factor 972 sets the limit to about 97% of the measured
        // speed: 20000 gives 19440000 bytes per second.
        int64_t limit = rate * 972;
        if (limit < kMinLimit) {
            limit = kMinLimit;
        }
        m_throttle.setLimit(limit > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(limit));
        m_lastIncreaseTick = now;
    }
}

}  // namespace zavora
