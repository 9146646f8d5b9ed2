// The thread pool's wake-up semaphore on one thread.
#include <gtest/gtest.h>

#include <memory>

#include "core/io/zvSemaphore.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// The factory returns a raw pointer that the caller must delete, so the tests hold it in a
// unique_ptr with this deleter and a failed ASSERT cannot leak it.
struct SemDeleter {
    void operator()(_zvSemaphore* s) const { delete s; }
};
using SemPtr = std::unique_ptr<_zvSemaphore, SemDeleter>;

TEST(zvSemaphore, InitialOneSatisfiesOneWaitOtherValuesNone) {
    struct Case {
        int32_t initial;
        bool firstWaitSucceeds;
    };
    // Only exactly 1 starts with a signal pending. An initial 2 does not give two signals; like 0
    // and -1 it starts at none.
    const Case cases[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        SemPtr sem(_zvSemaphore::createNewSemaphore(c.initial, log));
        ASSERT_NE(sem, nullptr);
        EXPECT_EQ(sem->pendingCount(), c.firstWaitSucceeds ? 1 : 0);
        // Preset to true so that a successful wait must clear it; before the second wait it is
        // preset to false so that a time-out must set it.
        bool timedOut = true;
        EXPECT_EQ(sem->waitSemaphore(10, timedOut, log), c.firstWaitSucceeds) << c.initial;
        EXPECT_EQ(timedOut, !c.firstWaitSucceeds);
        timedOut = false;
        EXPECT_FALSE(sem->waitSemaphore(10, timedOut, log));
        EXPECT_TRUE(timedOut);
        EXPECT_TRUE(log.lines.empty());  // a time-out logs nothing
    }
}

TEST(zvSemaphore, AtMostNineSignalsPileUp) {
    zvtest::RecordingLog log;
    SemPtr sem(_zvSemaphore::createNewSemaphore(0, log));
    ASSERT_NE(sem, nullptr);
    // The last three of the twelve calls add nothing at the cap of 9, yet still answer true, so a
    // caller cannot tell that a signal was merged.
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(sem->releaseSemaphore(log));
    }
    EXPECT_EQ(sem->pendingCount(), 9);
    bool timedOut = false;
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(sem->waitSemaphore(0, timedOut, log)) << i;
        EXPECT_FALSE(timedOut);
    }
    EXPECT_FALSE(sem->waitSemaphore(10, timedOut, log));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(sem->pendingCount(), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST(zvSemaphore, ConsumedSignalMakesRoomForAnother) {
    zvtest::RecordingLog log;
    SemPtr sem(_zvSemaphore::createNewSemaphore(0, log));
    // Ten releases leave nine pending, and the one wait below brings that to 8.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sem->releaseSemaphore(log));
    }
    bool timedOut = false;
    ASSERT_TRUE(sem->waitSemaphore(0, timedOut, log));
    EXPECT_EQ(sem->pendingCount(), 8);
    EXPECT_TRUE(sem->releaseSemaphore(log));  // 8 pending: signals again
    EXPECT_EQ(sem->pendingCount(), 9);
    int waits = 0;
    // The zero time-out makes the first empty wait fail at once, which ends the loop.
    while (sem->waitSemaphore(0, timedOut, log)) {
        ++waits;
    }
    EXPECT_EQ(waits, 9);
}

}  // namespace
}  // namespace zavora
