/*
 * Limits a transfer rate by counting bytes in time buckets and sleeping before a transfer that
 * would exceed the limit. throttle first calls currentRate, which frees expired buckets and
 * returns the window's total, then records the new bytes and works out the sleep. addBytes later
 * adjusts the bucket that throttle last chose, so it belongs after that call.
 */
#include "net/socket/BandwidthThrottle.h"

#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"

namespace zavora {

void BandwidthThrottle::clearAll() {
    for (BandwidthBucket& b : m_buckets) {
        b.clear();
    }
}

int64_t BandwidthThrottle::currentRate(int64_t& totalBytes, uint32_t& oldestTick) {
    totalBytes = 0;
    oldestTick = 0;
    const uint32_t now = os::getTickCount();
    // Keeps now - kWindowMs below from wrapping under zero, which would make every bucket look
    // expired.
    if (now < kWindowMs) {
        return 0;
    }
    for (BandwidthBucket& b : m_buckets) {
        if (b.m_byteCount == 0 || b.m_startTick == 0) {
            continue;
        }
        if (b.m_startTick < now - kWindowMs) {
            b.clear();
            continue;
        }
        totalBytes += b.m_byteCount;
        if (oldestTick == 0 || b.m_startTick < oldestTick) {
            oldestTick = b.m_startTick;
        }
    }
    if (totalBytes == 0 || now < oldestTick) {
        return 0;
    }
    uint32_t interval = now - oldestTick;
    if (interval < kMinRateIntervalMs) {
        interval = kMinRateIntervalMs;
    }
    // Example: 3000 bytes since a bucket started 1500 ms ago give 2000 bytes per second.
    return totalBytes * 1000 / interval;
}

bool BandwidthThrottle::throttle(int64_t n, ProgressMonitor* pm, LogBase& log) {
    if (m_limit == 0 || n == 0) {
        return false;
    }
    int64_t total = 0;
    uint32_t oldest = 0;
    (void)currentRate(total, oldest);
    const uint32_t now = os::getTickCount();
    if (now < oldest) {
        // The tick counter wrapped: start measuring again.
        clearAll();
        return false;
    }

    // The current bucket is the first one started within the last second.
    int found = -1;
    for (uint32_t i = 0; i < kNumBuckets; ++i) {
        BandwidthBucket& b = m_buckets[i];
        if (b.m_startTick == 0) {
            continue;
        }
        if (b.m_startTick > now) {
            b.clear();
            continue;
        }
        if (now - b.m_startTick <= kBucketMs) {
            found = static_cast<int>(i);
            break;
        }
    }
    if (found < 0) {
        for (uint32_t i = 0; i < kNumBuckets; ++i) {
            if (m_buckets[i].m_startTick == 0) {
                m_buckets[i].m_startTick = now;
                m_buckets[i].m_byteCount = 0;
                found = static_cast<int>(i);
                break;
            }
        }
    }
    if (found < 0) {
        clearAll();
        return false;
    }
    // Recorded before the sleep, so the bytes count even when the wait is aborted.
    m_buckets[found].m_byteCount += n;
    m_current = static_cast<uint32_t>(found);

    // total was taken before n was recorded, so n is counted once. With a limit of 1000, total
    // 3000 and n 2000, needed is 5000 ms; if the oldest bucket started 2000 ms ago, the wait is
    // 3000 ms.
    const int64_t needed = (total + n) * 1000 / m_limit;
    // In an empty window oldest is 0, so elapsed is the whole tick count.
    const int64_t elapsed = static_cast<int64_t>(now - oldest);
    if (needed <= elapsed) {
        return false;
    }
    int64_t wait = needed - elapsed;
    uint32_t sleep = wait > kMaxSleepMs ? kMaxSleepMs : static_cast<uint32_t>(wait);

    const uint32_t heartbeat = pm != nullptr ? pm->abortPollMs() : 0;
    if (heartbeat != 0 && sleep >= heartbeat) {
        while (sleep > 0) {
            // The last slice is the remainder: 1000 ms with a heartbeat of 300 sleeps 300, 300,
            // 300 and 100.
            uint32_t slice = sleep < heartbeat ? sleep : heartbeat;
            os::sleepMs(slice);
            sleep -= slice;
            if (pm->pollAbort(log)) {
                return true;
            }
        }
        return false;
    }
    os::sleepMs(sleep);
    return false;
}

void BandwidthThrottle::addBytes(int64_t delta) {
    if (m_current >= kNumBuckets) {
        return;
    }
    BandwidthBucket& b = m_buckets[m_current];
    b.m_byteCount += delta;
    if (b.m_byteCount < 0) {
        b.m_byteCount = 0;
    }
}

}  // namespace zavora
