// The byte-rate limiter on a fake clock whose sleeps advance it.
#include <gtest/gtest.h>

#include <vector>

#include "core/io/ProgressMonitor.h"
#include "core/log/LogNull.h"
#include "net/socket/BandwidthThrottle.h"
#include "net/socket/NetTestUtil.h"

namespace zavora {
namespace {

using zvtest::SleepingFakeClock;

// The system has been up for a long time: the empty window compares the
// needed time with the whole tick count.
constexpr uint32_t kLongUptime = 50000000;

TEST(BandwidthThrottle, ZeroLimitOrZeroBytesNeverSleeps) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(t.throttle(1000000, nullptr, log));
    }
    t.setLimit(10);
    EXPECT_FALSE(t.throttle(0, nullptr, log));
    EXPECT_TRUE(clock.sleeps().empty());
    for (uint32_t i = 0; i < BandwidthThrottle::kNumBuckets; ++i) {
        EXPECT_EQ(t.bucket(i).m_startTick, 0u);
    }
}

TEST(BandwidthThrottle, FirstTransferAfterIdleComparesWithUptime) {
    LogNull log;
    {
        // Up for a long time: even a huge first transfer passes at once.
        SleepingFakeClock clock(kLongUptime);
        BandwidthThrottle t;
        t.setLimit(1000);
        EXPECT_FALSE(t.throttle(10000, nullptr, log));
        EXPECT_TRUE(clock.sleeps().empty());
        // More than 5 s later the window is empty again.
        clock.advance(5001);
        EXPECT_FALSE(t.throttle(10000, nullptr, log));
        EXPECT_TRUE(clock.sleeps().empty());
    }
    {
        // Up for 6 s: 10,000 bytes at 1000 B/s need 10 s, so 4 s are slept.
        SleepingFakeClock clock(6000);
        BandwidthThrottle t;
        t.setLimit(1000);
        EXPECT_FALSE(t.throttle(10000, nullptr, log));
        EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>{4000});
    }
}

TEST(BandwidthThrottle, OneSleepIsAtMostTenSeconds) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    t.setLimit(1000);
    EXPECT_FALSE(t.throttle(1000, nullptr, log));
    EXPECT_TRUE(clock.sleeps().empty());
    // 11,000 bytes in the window at 1000 B/s would need 11 s.
    EXPECT_FALSE(t.throttle(10000, nullptr, log));
    EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>{10000});
}

TEST(BandwidthThrottle, SustainedRateStaysNearTheLimit) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    t.setLimit(10000);
    for (int i = 0; i < 200; ++i) {
        EXPECT_FALSE(t.throttle(1000, nullptr, log));
    }
    // 200,000 bytes at 10,000 B/s: about 20 s of sleeping (the first
    // transfer of the burst passes free).
    EXPECT_GE(clock.totalSlept(), 18000u);
    EXPECT_LE(clock.totalSlept(), 21000u);
    for (uint32_t s : clock.sleeps()) {
        EXPECT_LE(s, BandwidthThrottle::kMaxSleepMs);
    }
}

TEST(BandwidthThrottle, NegativeCorrectionStopsAtZero) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    t.setLimit(100000);
    EXPECT_FALSE(t.throttle(4096, nullptr, log));
    const uint32_t cur = t.currentIndex();
    EXPECT_EQ(t.bucket(cur).m_byteCount, 4096);
    t.addBytes(100 - 4096);
    EXPECT_EQ(t.bucket(cur).m_byteCount, 100);
    t.addBytes(-1000000);
    EXPECT_EQ(t.bucket(cur).m_byteCount, 0);
    t.addBytes(7);
    EXPECT_EQ(t.bucket(cur).m_byteCount, 7);
}

TEST(BandwidthThrottle, HeartbeatSlicesTheSleepWithAbortChecks) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    zvtest::AbortingEvent ev;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 100, 100, 0);
    ASSERT_NE(pm, nullptr);
    BandwidthThrottle t;
    t.setLimit(1000);
    EXPECT_FALSE(t.throttle(1000, pm, log));
    clock.clearSleeps();
    // 2000 bytes in the window need 2 s, 1 s has passed: a 1000 ms sleep in
    // ten 100 ms slices, each followed by an abort check.
    clock.advance(1000);
    const int before = ev.queries.load();
    EXPECT_FALSE(t.throttle(1000, pm, log));
    EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>(10, 100));
    EXPECT_EQ(ev.queries.load() - before, 10);

    // An abort during the slices ends the sleep at once with true.
    clock.clearSleeps();
    ev.abortAfter.store(ev.queries.load() + 3);
    EXPECT_TRUE(t.throttle(5000, pm, log));
    EXPECT_EQ(clock.sleeps().size(), 4u);
    ZavoraObject::deleteObject(pm);
}

TEST(BandwidthThrottle, ShortSleepWithHeartbeatIsOneSleep) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    zvtest::AbortingEvent ev;
    ProgressMonitor* pm = ProgressMonitor::createNew(&ev, 2000, 100, 0);
    ASSERT_NE(pm, nullptr);
    BandwidthThrottle t;
    t.setLimit(1000);
    EXPECT_FALSE(t.throttle(1000, pm, log));
    EXPECT_FALSE(t.throttle(200, pm, log));  // 1.2 s needed, none passed, shorter than a beat
    EXPECT_EQ(clock.sleeps(), std::vector<uint32_t>{1200});
    ZavoraObject::deleteObject(pm);
}

TEST(BandwidthThrottle, WrappedTickCountRestartsTheMeasurement) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    t.setLimit(1000);
    EXPECT_FALSE(t.throttle(500, nullptr, log));
    clock.set(kLongUptime - 10);  // the counter went backwards
    EXPECT_FALSE(t.throttle(100000, nullptr, log));
    EXPECT_TRUE(clock.sleeps().empty());
    for (uint32_t i = 0; i < BandwidthThrottle::kNumBuckets; ++i) {
        EXPECT_EQ(t.bucket(i).m_startTick, 0u);
    }
}

TEST(BandwidthThrottle, BucketsAreOneSecondEachAndAllBusyRestarts) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    t.setLimit(1000000000);
    for (uint32_t i = 0; i < BandwidthThrottle::kNumBuckets; ++i) {
        EXPECT_FALSE(t.throttle(1, nullptr, log));
        EXPECT_EQ(t.currentIndex(), i);
        EXPECT_EQ(t.bucket(i).m_startTick, clock.now());
        clock.advance(1001);
    }
    // Buckets emptied by a correction stay in use but are not counted; with
    // all five started and none within the last second, everything restarts.
    BandwidthThrottle u;
    u.setLimit(1000000000);
    for (uint32_t i = 0; i < BandwidthThrottle::kNumBuckets; ++i) {
        EXPECT_FALSE(u.throttle(1, nullptr, log));
        u.addBytes(-1);
        clock.advance(1001);
    }
    EXPECT_FALSE(u.throttle(1, nullptr, log));
    for (uint32_t i = 0; i < BandwidthThrottle::kNumBuckets; ++i) {
        EXPECT_EQ(u.bucket(i).m_startTick, 0u);
    }
}

TEST(BandwidthThrottle, CurrentRateOverTheWindow) {
    SleepingFakeClock clock(kLongUptime);
    LogNull log;
    BandwidthThrottle t;
    int64_t total = -1;
    uint32_t oldest = 1;
    EXPECT_EQ(t.currentRate(total, oldest), 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(oldest, 0u);
    t.setLimit(1000000000);
    const uint32_t start = clock.now();
    EXPECT_FALSE(t.throttle(3000, nullptr, log));
    // At least 20 ms count as the interval.
    EXPECT_EQ(t.currentRate(total, oldest), 3000 * 1000 / 20);
    EXPECT_EQ(total, 3000);
    EXPECT_EQ(oldest, start);
    clock.advance(1500);
    EXPECT_FALSE(t.throttle(3000, nullptr, log));
    EXPECT_EQ(t.currentRate(total, oldest), 6000 * 1000 / 1500);
    // Buckets older than 5 s leave the window.
    clock.advance(4000);
    EXPECT_EQ(t.currentRate(total, oldest), 3000 * 1000 / 4000);
    EXPECT_EQ(oldest, start + 1500);
    // Below a tick count of 5000 nothing is examined.
    clock.set(4999);
    EXPECT_EQ(t.currentRate(total, oldest), 0);
    EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace zavora
