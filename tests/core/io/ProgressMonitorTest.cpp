// Percent-done arithmetic, the heartbeat and the abort latch of a call's
// progress monitor.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/io/AsyncProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/TestEvents.h"
#include "core/log/LogNull.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::FakeClock;
using zvtest::RecordingEvent;

// Owns a monitor for one test.
struct Monitor {
    // Members are built in declaration order, so holder has to stay declared ahead of pm, whose
    // initializer calls holder.getPm(). The raw pointer is borrowed from holder and must not be
    // used once this struct is gone. The event is passed by pointer too, and the tests declare it
    // first so that it outlives the monitor.
    Monitor(ProgressEvent* ev, uint32_t pollMs, uint32_t scale, int64_t total)
        : holder(ev, pollMs, scale, total), pm(holder.getPm()) {}
    ProgressMonitorPtr holder;
    ProgressMonitor* pm;
};

// One percent of 1000 is 10 bytes. Bytes 1 to 9 round down to 0 percent and report nothing, byte
// 10 reports 1, and bytes 11 to 19 still give 1 and stay silent, so 1000 calls leave 100 events.
// The interval of 0 keeps abort queries out.
TEST(ProgressMonitor, SingleBytesFireEachPercentOnceAndNeverZero) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 1000);
    ASSERT_NE(m.pm, nullptr);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(m.pm->consumeProgress(1, log));
    }
    std::vector<uint32_t> expected;
    for (uint32_t p = 1; p <= 100; ++p) {
        expected.push_back(p);
    }
    EXPECT_EQ(ev.percents, expected);
    EXPECT_EQ(ev.abortQueries, 0);
}

// One percent of 10,000,000 is 100,000 bytes. After 99,999 the percentage still rounds down to 0,
// and the single byte that follows completes the first percent.
TEST(ProgressMonitor, LargeTotalsAreScaledDownByTens) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 10000000);
    EXPECT_FALSE(m.pm->consumeProgress(99999, log));
    EXPECT_TRUE(ev.percents.empty());
    EXPECT_FALSE(m.pm->consumeProgress(1, log));
    EXPECT_EQ(ev.percents, std::vector<uint32_t>{1});
}

TEST(ProgressMonitor, CalcPercentDoneTable) {
    struct Case {
        uint32_t scale;
        int64_t consumed;
        int64_t total;
        uint32_t expected;
    };
    // Multiplying this value by any scale in the table would overflow int64_t, so the last rows
    // hold only if the amounts are reduced before the multiplication. It is odd, so kMax / 2
    // rounds down to just under half, which is why 49999 is expected and not 50000.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const Case cases[] = {
        {100, 99999, 10000000, 0},
        {100, 100000, 10000000, 1},
        {100, 1499999, 3000000, 49},  // 149,999 of 300,000 after scaling down
        {100, 500, 1000, 50},
        {100, 5, 0, 100},  // unknown total reads as finished
        {100, 0, -7, 100},
        {100000, 999, 1000, 99900},
        {100000, kMax / 2, kMax, 49999},  // no overflow at the largest sizes
        {100, kMax, kMax, 100},
    };
    RecordingEvent ev;
    for (const Case& c : cases) {
        // The total of 0 given here has no influence, because calcPercentDone receives both
        // amounts as arguments and takes just the scale from the monitor.
        Monitor m(&ev, 0, c.scale, 0);
        EXPECT_EQ(m.pm->calcPercentDone(c.consumed, c.total), c.expected)
            << c.consumed << " of " << c.total << " at scale " << c.scale;
    }
}

TEST(ProgressMonitor, ScaleIsClamped) {
    struct Case {
        uint32_t given;
        uint32_t kept;
    };
    // A scale below 10 falls back to 100 and is not raised to 10, while one above 100000 is cut to
    // 100000. The cast of -1 gives 4294967295, so it lands on the upper limit.
    const Case cases[] = {{0, 100},
                          {5, 100},
                          {9, 100},
                          {10, 10},
                          {100000, 100000},
                          {100001, 100000},
                          {static_cast<uint32_t>(-1), 100000}};
    RecordingEvent ev;
    for (const Case& c : cases) {
        Monitor m(&ev, 0, c.given, 10);
        EXPECT_EQ(m.pm->percentScale(), c.kept) << c.given;
    }
}

// The clock moves 500 seconds in total, yet neither kind of event fires. calcPercentDone answers
// 100 for a total of 0, so consumeProgress must not report that figure as progress. With interval
// 0, pollAbort sends no query either, not even at its first call.
TEST(ProgressMonitor, UnknownTotalFiresNothingWithoutHeartbeat) {
    FakeClock clock(100000);
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 0);
    for (int i = 0; i < 50; ++i) {
        clock.advance(10000);
        EXPECT_FALSE(m.pm->consumeProgress(1000, log));
    }
    EXPECT_TRUE(ev.percents.empty());
    EXPECT_EQ(ev.abortQueries, 0);
    EXPECT_FALSE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 0);
}

TEST(ProgressMonitor, ConsumingPastTheTotalClamps) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 1000);
    m.pm->consumeProgress(-50, log);  // negative counts as nothing
    EXPECT_EQ(m.pm->amountConsumed(), 0);
    // The count is 0 here and gets cut to the total of 1000. Without that cut the next call would
    // add 5000 to the largest int64_t and overflow. That next call leaves the percentage at 100,
    // so no second event follows.
    m.pm->consumeProgress(std::numeric_limits<int64_t>::max(), log);
    m.pm->consumeProgress(5000, log);
    EXPECT_EQ(m.pm->amountConsumed(), 1000);
    EXPECT_EQ(ev.percents, std::vector<uint32_t>{100});
}

// The event at 20 percent answers with an abort, which the monitor keeps. At 30 percent the
// handler says continue again, but consumeProgress still returns true, and so do pollAbort and
// abortRequested, until progressReset clears the latch.
TEST(ProgressMonitor, AbortAnswerLatchesUntilReset) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 100);
    EXPECT_FALSE(m.pm->consumeProgress(10, log));
    ev.abortOnPercent = true;
    EXPECT_TRUE(m.pm->consumeProgress(10, log));
    ev.abortOnPercent = false;
    EXPECT_TRUE(m.pm->consumeProgress(10, log));
    EXPECT_TRUE(m.pm->pollAbort(log));
    EXPECT_TRUE(m.pm->abortRequested(log));
    // The reset also starts the count and the last percentage again from zero, so the 10 bytes
    // consumed below read as 10 percent and not 40.
    m.pm->progressReset(100, log);
    EXPECT_FALSE(m.pm->abortRequested(log));
    EXPECT_FALSE(m.pm->consumeProgress(10, log));
    EXPECT_EQ(m.pm->lastPercentDone(), 10u);
}

// RecordingEvent sets its abort flag to true before it throws, so these checks pass only if the
// monitor drops the flag along with the exception. The percentage is recorded ahead of the throw,
// hence one entry after the first call.
TEST(ProgressMonitor, ThrowingHandlerCountsAsContinue) {
    FakeClock clock(500000);
    RecordingEvent ev;
    ev.throwOnPercent = true;
    ev.throwOnQuery = true;
    LogNull log;
    Monitor m(&ev, 1000, 100, 100);
    EXPECT_FALSE(m.pm->consumeProgress(50, log));
    EXPECT_EQ(ev.percents.size(), 1u);
    EXPECT_FALSE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 1);
    // Starting from true shows that setAmountConsumed writes false itself and does not merely
    // leave the caller's variable alone.
    bool abort = true;
    m.pm->setAmountConsumed(60, abort, log);
    EXPECT_FALSE(abort);
    EXPECT_FALSE(m.pm->abortRequested(log));
}

// consumeProgress measures from the last event of either kind and fires only
// when strictly more than the interval passed.
TEST(ProgressMonitor, ConsumeHeartbeatNeedsMoreThanTheInterval) {
    FakeClock clock(10000);
    RecordingEvent ev;
    LogNull log;
    // With an unknown total no percentage can fire, so the heartbeat is the one source of events
    // and of the final abort answer.
    Monitor m(&ev, 1000, 100, 0);
    // The first interval runs from the monitor's construction at 10000. At 11000 exactly 1000 ms
    // have passed, which is not enough; 11001 fires and restarts the count, so 12001 is again one
    // tick early and 12002 fires.
    clock.set(11000);
    m.pm->consumeProgress(1, log);
    EXPECT_EQ(ev.abortQueries, 0);
    clock.set(11001);
    m.pm->consumeProgress(1, log);
    EXPECT_EQ(ev.abortQueries, 1);
    clock.set(12001);
    m.pm->consumeProgress(1, log);
    EXPECT_EQ(ev.abortQueries, 1);
    clock.set(12002);
    ev.abortOnQuery = true;
    EXPECT_TRUE(m.pm->consumeProgress(1, log));
    EXPECT_EQ(ev.abortQueries, 2);
}

TEST(ProgressMonitor, PercentEventRestartsTheHeartbeatInterval) {
    FakeClock clock(10000);
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 1000, 100, 1000);
    clock.set(10900);
    m.pm->consumeProgress(10, log);  // PercentDone(1) at 10900
    ASSERT_EQ(ev.percents.size(), 1u);
    // Measured from construction at 10000, 1500 ms would have passed and a query would be due;
    // measured from the percent event at 10900 it is not. The next step at 11901 is 1001 ms after
    // that event. Consumption stays at 1 percent throughout, so no new percent event interferes.
    clock.set(11500);
    m.pm->consumeProgress(1, log);  // 600 ms since that event: no heartbeat
    EXPECT_EQ(ev.abortQueries, 0);
    clock.set(11901);
    m.pm->consumeProgress(1, log);
    EXPECT_EQ(ev.abortQueries, 1);
}

// pollAbort fires at its first call and then once at least the interval has
// passed since its own last heartbeat.
TEST(ProgressMonitor, PollAbortFiresAtFirstCallAndAtTheInterval) {
    FakeClock clock(50000);
    RecordingEvent ev;
    LogNull log;
    // The first poll fires although no time has passed since construction, unlike consumeProgress,
    // which waits out its first interval.
    Monitor m(&ev, 1000, 100, 0);
    EXPECT_FALSE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 1);
    EXPECT_FALSE(m.pm->pollAbort(log));  // same tick
    clock.set(50999);
    EXPECT_FALSE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 1);
    // Exactly 1000 ms after the poll at 50000 is enough here, where consumeProgress would need
    // 1001.
    clock.set(51000);
    ev.abortOnQuery = true;
    EXPECT_TRUE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 2);
    // Latched: no further events, still true.
    clock.set(60000);
    EXPECT_TRUE(m.pm->pollAbort(log));
    EXPECT_EQ(ev.abortQueries, 2);
}

// Each step of 1000 ms is far past the 10 ms interval, so plain consumeProgress would have queried
// at these calls.
TEST(ProgressMonitor, SuppressedHeartbeatNeverQueries) {
    FakeClock clock(10000);
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 10, 100, 0);
    for (int i = 0; i < 5; ++i) {
        clock.advance(1000);
        m.pm->consumeProgressNoHeartbeat(1, log);
    }
    EXPECT_EQ(ev.abortQueries, 0);
}

// After 40 of 100, consumeRemaining takes the other 60 in one step and reports 100 without the
// percentages between.
TEST(ProgressMonitor, ConsumeRemainingFinishesUnlessPaused) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 100);
    m.pm->consumeProgress(40, log);
    m.pm->consumeRemaining(log);
    EXPECT_EQ(ev.percents, (std::vector<uint32_t>{40, 100}));

    RecordingEvent ev2;
    Monitor paused(&ev2, 0, 100, 100);
    paused.pm->consumeProgress(40, log);
    // While this flag is set, neither call below changes the amount or reports anything, so the
    // monitor stays at 40 even though the event could still receive reports.
    paused.pm->m_pausePercent = true;
    paused.pm->consumeRemaining(log);
    paused.pm->consumeProgress(30, log);  // not counted while paused
    EXPECT_EQ(ev2.percents, std::vector<uint32_t>{40});
    EXPECT_EQ(paused.pm->amountConsumed(), 40);
}

TEST(ProgressMonitor, ResetAppliesPresetClampedToTheTotal) {
    struct Case {
        int64_t preset;
        int64_t total;
        std::vector<uint32_t> fired;
        int64_t presetAfter;
    };
    const std::vector<Case> cases = {
        {2000, 1000, {100}, 1000},
        {500, 1000, {50}, 500},
        {-5, 1000, {}, 0},
    };
    LogNull log;
    for (const Case& c : cases) {
        RecordingEvent ev;
        ev.abortOnPercent = true;  // the answer to the preset report is discarded
        // The monitor starts with total 0, and progressReset brings in the real total and then
        // applies the preset. The preset is first limited to 0..total and written back to the
        // field: 2000 of 1000 becomes 1000 and reports 100, while -5 becomes 0 and reports
        // nothing, since 0 percent is no event.
        Monitor m(&ev, 0, 100, 0);
        m.pm->m_presetConsumed64 = c.preset;
        m.pm->progressReset(c.total, log);
        EXPECT_EQ(ev.percents, c.fired) << c.preset;
        EXPECT_EQ(m.pm->m_presetConsumed64, c.presetAfter);
        EXPECT_EQ(m.pm->totalAmount(), c.total);
    }
}

// An event needs a percentage above both the previous amount's and the last one reported. With
// total 200, amount 100 reports 50; 50 lowers the amount to 25 percent silently; 90 is 45 percent,
// still silent; 150 and 200 report 75 and 100.
TEST(ProgressMonitor, SetAmountConsumedReportsGrowthOnly) {
    RecordingEvent ev;
    LogNull log;
    Monitor m(&ev, 0, 100, 200);
    bool abort = true;
    m.pm->setAmountConsumed(100, abort, log);
    EXPECT_FALSE(abort);
    m.pm->setAmountConsumed(50, abort, log);  // lower: nothing
    m.pm->setAmountConsumed(90, abort, log);  // 45 grew from 25 but is below the last 50
    m.pm->setAmountConsumed(150, abort, log);
    ev.abortOnPercent = true;
    m.pm->setAmountConsumed(200, abort, log);
    EXPECT_TRUE(abort);
    EXPECT_EQ(ev.percents, (std::vector<uint32_t>{50, 75, 100}));
    EXPECT_TRUE(m.pm->abortRequested(log));

    RecordingEvent ev2;
    Monitor unknown(&ev2, 0, 100, 0);
    unknown.pm->setAmountConsumed(10, abort, log);
    EXPECT_TRUE(ev2.percents.empty());
}

// RecordingEvent builds strings straight from both pointers, so the monitor has to drop a note
// with a null name or value before it gets there. Numbers arrive through the same callback as
// decimal text, and -9000000000 does not fit in 32 bits.
TEST(ProgressMonitor, NotesNeedNameAndValue) {
    RecordingEvent ev;
    Monitor m(&ev, 0, 100, 0);
    m.pm->progressNote("HttpInfo", "Begin reading response");
    m.pm->progressNote("HttpInfo", nullptr);
    m.pm->progressNote(nullptr, "x");
    m.pm->progressNoteInt64("Big", -9000000000LL);
    m.pm->progressNoteInt("HttpStatusCode", 200);
    m.pm->progressNoteInt64(nullptr, 1);
    EXPECT_EQ(ev.notes, (std::vector<std::string>{"HttpInfo=Begin reading response",
                                                  "Big=-9000000000", "HttpStatusCode=200"}));
}

// Without an event the holder has no monitor, so callers must check getPm() for null, yet
// consumeRemaining on the holder itself may still be called. A negative total is stored as 0,
// meaning unknown.
TEST(ProgressMonitorPtr, NoEventMeansNoMonitor) {
    ProgressMonitorPtr none(nullptr, 1000, 100, 10);
    EXPECT_EQ(none.getPm(), nullptr);
    LogNull log;
    none.consumeRemaining(log);

    RecordingEvent ev;
    ProgressMonitorPtr holder(&ev, 0, 100, -20);
    ASSERT_NE(holder.getPm(), nullptr);
    EXPECT_EQ(holder.getPm()->totalAmount(), 0);
    EXPECT_EQ(holder.getPm()->getEventCallback(), &ev);
    EXPECT_FALSE(holder.getPm()->inBackgroundTask());
}

TEST(ProgressMonitor, PoolFinalizingStopsOnlyBackgroundCalls) {
    AsyncProgressEvent sink;
    RecordingEvent plain;
    zvtest::RecordingLog log;
    Monitor background(&sink, 0, 100, 0);
    Monitor foreground(&plain, 0, 100, 0);
    ASSERT_TRUE(background.pm->inBackgroundTask());
    // The flag is not tied to one monitor: both could see it, but pollAbort heeds it just for the
    // one whose event is an AsyncProgressEvent. That poll also writes the single log line checked
    // below.
    setThreadPoolFinalizing(true);
    EXPECT_TRUE(background.pm->pollAbort(log));
    EXPECT_FALSE(foreground.pm->pollAbort(log));
    // The flag outlives this test, so it has to be cleared here or background monitors in later
    // tests would be told to stop.
    setThreadPoolFinalizing(false);
    EXPECT_FALSE(background.pm->pollAbort(log));
    EXPECT_EQ(log.text(),
              "info: Aborting async method call because the thread pool is being finalized.");
    // The latch was not set by it.
    EXPECT_FALSE(background.pm->abortRequested(log));
}

// Interval 0 rules out a heartbeat, so pollAbort must learn of the cancel from the sink directly
// and not from the answer to an AbortQuery.
TEST(ProgressMonitor, CancelledSinkStopsPollWithoutAnEvent) {
    AsyncProgressEvent sink;
    LogNull log;
    Monitor m(&sink, 0, 100, 0);
    EXPECT_FALSE(m.pm->pollAbort(log));
    sink.setAbortRequested();
    EXPECT_TRUE(m.pm->pollAbort(log));
}

}  // namespace
}  // namespace zavora
