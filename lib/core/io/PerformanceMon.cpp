/*
 * Turns byte counts into a transfer rate using tick counts. A chunk is opened by
 * beginPerformanceChunk, grown by updatePerformance32 and folded into the totals by
 * endPerformanceChunk; the rate covers the totals and the open chunk together. With a live event
 * the updates go through checkFireEvent, which limits how often handlers run; without one,
 * refreshRate just stores the figures.
 */
#include "core/io/PerformanceMon.h"

#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/os/Clock.h"

namespace zavora {

namespace {

// Handlers take the rate as 32 bits; computeRate refuses more, so the cast in checkFireEvent cuts
// nothing off.
constexpr int64_t kMaxRate = 0xFFFFFFFFLL;

// The monitor's event when it is alive, else null.
ZV_MARK_GUARDED ProgressEvent* eventOf(ProgressMonitor* pm) {
    if (pm == nullptr) {
        return nullptr;
    }
    ProgressEvent* event = pm->getEventCallback();
    if (event == nullptr || !event->isEventValid()) {
        return nullptr;
    }
    return event;
}

}  // namespace

PerformanceMon::PerformanceMon() : m_chunkStartTick(os::getTickCount()) {}

void PerformanceMon::resetCounters(uint32_t now) {
    m_totalMs = 0;
    m_totalBytes = 0;
    m_chunkBytes = 0;
    m_lastFireTick = 0;
    m_lastBytes = 0;
    m_lastRate = 0;
    m_chunkStartTick = now;
}

void PerformanceMon::resetPerformanceMon(LogBase&) { resetCounters(os::getTickCount()); }

void PerformanceMon::beginPerformanceChunk(LogBase&) {
    m_lastFireTick = 0;
    m_chunkBytes = 0;
    m_chunkStartTick = os::getTickCount();
}

bool PerformanceMon::computeRate(uint32_t now, int64_t& rate) const {
    int64_t ms = m_totalMs + static_cast<int64_t>(static_cast<uint32_t>(now - m_chunkStartTick));
    // Keeps the division from meeting zero when no tick has passed: 500 bytes then give 500000.
    if (ms == 0) {
        ms = 1;
    }
    // Multiplying first keeps the precision: 1500 bytes in 400 ms give 3750, while dividing first
    // would give 3000.
    int64_t r = (m_totalBytes + m_chunkBytes) * 1000 / ms;
    if (r > kMaxRate) {
        return false;
    }
    rate = r;
    return true;
}

void PerformanceMon::updatePerformance32(uint32_t n, ProgressMonitor* pm, LogBase& log) {
    if (n == 0) {
        return;
    }
    m_chunkBytes += n;
    ProgressEvent* event = eventOf(pm);
    if (event != nullptr) {
        checkFireEvent(false, event, log);
    } else {
        refreshRate();
    }
}

void PerformanceMon::endPerformanceChunk(ProgressMonitor* pm, LogBase& log) {
    ProgressEvent* event = eventOf(pm);
    if (event == nullptr) {
        return;
    }
    checkFireEvent(true, event, log);
    // Read anew after the report, so time spent in the handler counts towards the chunk.
    uint32_t now = os::getTickCount();
    if (now >= m_chunkStartTick && now >= m_lastFireTick) {
        m_totalMs += now - m_chunkStartTick;
        m_totalBytes += m_chunkBytes;
        // The folded span and bytes must leave the open chunk, or computeRate would count them
        // twice.
        m_chunkStartTick = now;
        m_lastFireTick = 0;
        m_chunkBytes = 0;
    } else {
        resetCounters(now);
    }
}

void PerformanceMon::checkFireEvent(bool force, ProgressEvent* event, LogBase&) {
    if (event == nullptr || !event->isEventValid()) {
        return;
    }
    uint32_t now = os::getTickCount();
    if (!force) {
        if (now < m_chunkStartTick || now < m_lastFireTick) {
            resetCounters(now);
            return;
        }
        // A new chunk has m_lastFireTick at 0, so its first update normally passes. After a report
        // at tick 1000, one at 1399 is held back and one at 1400 goes on.
        if (now - m_lastFireTick < m_minIntervalMs) {
            return;
        }
    }
    // Set before the checks below, so an attempt that sends nothing also starts a new interval.
    m_lastFireTick = now;
    if (now == m_chunkStartTick && !force) {
        return;
    }
    int64_t rate = 0;
    if (!computeRate(now, rate)) {
        return;
    }
    int64_t totalBytes = m_totalBytes + m_chunkBytes;
    if (totalBytes != m_lastBytes || rate != m_lastRate) {
        uint64_t bytes = static_cast<uint64_t>(totalBytes);
        uint32_t bytesPerSec = static_cast<uint32_t>(rate);
        try {
            if (m_direction == kDirectionSend) {
                event->SendRate(bytes, bytesPerSec);
                event->infoUInt64("SendByteCount", bytes);
                event->infoUInt32("SendBytesPerSec", bytesPerSec);
            } else {
                event->ReceiveRate(bytes, bytesPerSec);
                event->infoUInt64("RcvByteCount", bytes);
                event->infoUInt32("RcvBytesPerSec", bytesPerSec);
            }
        } catch (...) {
            // An application handler that throws is ignored.
        }
    }
    // Stored even when the handler threw, so the same figures are not offered again.
    m_lastBytes = totalBytes;
    m_lastRate = rate;
}

void PerformanceMon::refreshRate() {
    uint32_t now = os::getTickCount();
    if (now < m_chunkStartTick || (m_lastFireTick != 0 && now < m_lastFireTick)) {
        resetCounters(now);
        return;
    }
    if (now == m_chunkStartTick) {
        return;
    }
    int64_t rate = 0;
    if (computeRate(now, rate)) {
        m_lastRate = rate;
        m_lastBytes = m_totalBytes + m_chunkBytes;
    }
}

}  // namespace zavora
