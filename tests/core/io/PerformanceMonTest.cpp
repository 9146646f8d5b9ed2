// The transfer-rate meter of a socket direction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/PerformanceMon.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/TestEvents.h"
#include "core/log/LogNull.h"

namespace zavora {
namespace {

using zvtest::FakeClock;
using zvtest::RecordingEvent;

using Lines = std::vector<std::string>;

// Checks how PerformanceMon turns byte counts and clock time into rates, and when it passes them
// on to the progress event. A test begins a chunk, moves the fake clock, feeds in bytes and
// compares the reported lines with exact numbers. Bytes and active time add up over the chunks of
// one meter, while reports are limited by the time since the last one. The bytes of a suppressed
// report are kept: 1000 + 1000 + 600 bytes over 900 ms give 2888 per second, rounded down.
TEST(PerformanceMon, ReportsRateAtMostEvery400Ms) {
    FakeClock clock(1000000);
    RecordingEvent ev;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    PerformanceMon meter;
    meter.m_direction = PerformanceMon::kDirectionReceive;
    meter.beginPerformanceChunk(log);
    clock.advance(500);
    meter.updatePerformance32(1000, holder.getPm(), log);  // first of the chunk: at once
    EXPECT_EQ(ev.rates, Lines{"recv 1000 2000"});
    EXPECT_EQ(ev.notes, (Lines{"RcvByteCount=1000", "RcvBytesPerSec=2000"}));
    clock.advance(399);
    meter.updatePerformance32(1000, holder.getPm(), log);  // 399 ms later: too soon
    EXPECT_EQ(ev.rates.size(), 1u);
    clock.advance(1);
    meter.updatePerformance32(600, holder.getPm(), log);  // 400 ms: due
    EXPECT_EQ(ev.rates, (Lines{"recv 1000 2000", "recv 2600 2888"}));
    EXPECT_EQ(meter.lastRate(), 2888);
    EXPECT_EQ(meter.lastBytes(), 2600);
}

TEST(PerformanceMon, SendDirectionAndTotalsAcrossChunks) {
    FakeClock clock(2000000);
    RecordingEvent ev;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    PerformanceMon meter;
    meter.m_direction = PerformanceMon::kDirectionSend;
    meter.beginPerformanceChunk(log);
    clock.advance(1000);
    meter.updatePerformance32(4000, holder.getPm(), log);
    // Ending a chunk forces a report past the 400 ms limit, but one that would repeat the last
    // byte count and rate is dropped.
    meter.endPerformanceChunk(holder.getPm(), log);  // same values: forced but silent
    clock.advance(5000);                             // idle time between chunks
    meter.beginPerformanceChunk(log);
    clock.advance(1000);
    meter.updatePerformance32(2000, holder.getPm(), log);
    // 6000 bytes over 2000 ms of chunks: the idle gap is not counted.
    EXPECT_EQ(ev.rates, (Lines{"send 4000 4000", "send 6000 3000"}));
    EXPECT_EQ(ev.notes, (Lines{"SendByteCount=4000", "SendBytesPerSec=4000", "SendByteCount=6000",
                               "SendBytesPerSec=3000"}));
}

TEST(PerformanceMon, ForcedEndWithNoElapsedTimeCountsOneMs) {
    FakeClock clock(3000000);
    RecordingEvent ev;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    PerformanceMon meter;
    // No direction is set here, and the report below still says "recv", so receiving is the
    // default.
    meter.beginPerformanceChunk(log);
    meter.updatePerformance32(5, holder.getPm(), log);  // now == chunk start: no report
    EXPECT_TRUE(ev.rates.empty());
    meter.endPerformanceChunk(holder.getPm(), log);
    // Taking zero elapsed time as 1 ms avoids a division by zero: 5 bytes in 1 ms are 5000 per
    // second.
    EXPECT_EQ(ev.rates, Lines{"recv 5 5000"});
}

TEST(PerformanceMon, BackwardsClockResets) {
    FakeClock clock(4000000);
    RecordingEvent ev;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    PerformanceMon meter;
    meter.beginPerformanceChunk(log);
    clock.advance(1000);
    meter.updatePerformance32(1000, holder.getPm(), log);
    ASSERT_EQ(ev.rates.size(), 1u);
    // The clock now stands before the start of the chunk, so an elapsed time would be negative.
    // The meter drops its totals, and the 1000 bytes of the next call are lost with them.
    clock.set(3000000);
    meter.updatePerformance32(1000, holder.getPm(), log);
    EXPECT_EQ(ev.rates.size(), 1u);
    EXPECT_EQ(meter.lastBytes(), 0);
    EXPECT_EQ(meter.lastRate(), 0);
}

TEST(PerformanceMon, WithoutEventOnlyRefreshes) {
    FakeClock clock(5000000);
    LogNull log;
    PerformanceMon meter;
    meter.beginPerformanceChunk(log);
    clock.advance(250);
    meter.updatePerformance32(1000, nullptr, log);
    EXPECT_EQ(meter.lastRate(), 4000);
    EXPECT_EQ(meter.lastBytes(), 1000);
    meter.endPerformanceChunk(nullptr, log);  // nothing without an event
    clock.advance(250);
    // Only 250 ms have passed since the last update, yet the values are refreshed, so the 400 ms
    // limit does not hold them back without an event. The end call changed nothing either: 2000
    // bytes over 500 ms are still 4000 per second.
    meter.updatePerformance32(1000, nullptr, log);
    EXPECT_EQ(meter.lastRate(), 4000);
    EXPECT_EQ(meter.lastBytes(), 2000);
}

TEST(PerformanceMon, RateAbove32BitsIsSkipped) {
    FakeClock clock(6000000);
    RecordingEvent ev;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    PerformanceMon meter;
    meter.beginPerformanceChunk(log);
    clock.advance(1);
    meter.updatePerformance32(0xFFFFFFFFu, holder.getPm(), log);  // ~4.3e12 B/s
    // A rate that does not fit is neither cut down nor reported, and lastRate keeps its earlier
    // value, here 0.
    EXPECT_TRUE(ev.rates.empty());
    EXPECT_EQ(meter.lastRate(), 0);
}

}  // namespace
}  // namespace zavora
