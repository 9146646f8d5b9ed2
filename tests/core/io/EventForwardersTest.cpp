// The HTTP object's event forwarder and a task's progress sink.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/base/ClsBase.h"
#include "core/io/AsyncProgressEvent.h"
#include "core/io/EventHistorian.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/TestEvents.h"
#include "core/log/LogNull.h"

namespace zavora {
namespace {

using zvtest::RecordingEvent;

// A router that reports its deletion.
class WatchedRouter : public RecordingEvent {
public:
    // Takes the address of a flag outside the object, because the flag is written by the
    // destructor and read afterwards. It must outlive the router.
    explicit WatchedRouter(bool* deleted) : m_deleted(deleted) {}
    ~WatchedRouter() override { *m_deleted = true; }

private:
    bool* m_deleted;
};

TEST(ProgressEvent, BaseHandlersClearOutFlagsAndFireNothing) {
    ProgressEvent ev;
    EXPECT_TRUE(ev.isEventValid());
    EXPECT_FALSE(ev.isAsync());
    // Set to true before each call, so that false afterwards can only come from the handler.
    bool flag = true;
    ev.PercentDone(5, &flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.AbortQuery(&flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.HttpRedirect("a", "b", &flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.AuxEvent18("t", 1, 2, 3, &flag);
    EXPECT_FALSE(flag);
    flag = true;
    ev.AuxEvent9(1, 2, true, &flag);  // its base handler leaves the flag alone
    EXPECT_TRUE(flag);
    // A null flag pointer must be accepted by the base handler.
    ev.PercentDone(5, nullptr);
}

TEST(ProgressEvent, InfoValuesAreDecimal) {
    RecordingEvent ev;
    // The largest 64-bit value shows that the number is treated as unsigned over its full range;
    // the zero below must give "0" and not an empty text.
    ev.infoUInt64("RcvByteCount", 18446744073709551615ULL);
    ev.infoUInt32("RcvBytesPerSec", 0);
    // A null value or a null event makes the call do nothing, so of these three calls just the
    // last one leaves a note.
    fireProgressNote(&ev, "a", nullptr);
    fireProgressNote(nullptr, "a", "b");
    fireProgressNote(&ev, "HttpStatusCode", "200");
    EXPECT_EQ(ev.notes, (std::vector<std::string>{"RcvByteCount=18446744073709551615",
                                                  "RcvBytesPerSec=0", "HttpStatusCode=200"}));
}

TEST(EventHistorian, WithoutWrappedEventAnswersTheAbortAnswer) {
    EventHistorian h;
    // Preset to the opposite of the expected answer here and before the second call, which shows
    // that the historian writes the flag in both directions.
    bool flag = true;
    h.PercentDone(10, &flag);
    EXPECT_FALSE(flag);
    h.setAbortAnswer(true);
    flag = false;
    h.AbortQuery(&flag);
    EXPECT_TRUE(flag);
}

TEST(EventHistorian, ForwardsToALiveWrappedEvent) {
    RecordingEvent target;
    EventHistorian h;
    // The historian gets a pointer to a local object. The target is declared first, so it is
    // destroyed after the historian that points to it.
    h.setWrappedEvent(&target);
    h.setAbortAnswer(true);  // not used while an event is wrapped
    LogNull log;
    // With a total of 4, each unit consumed is 25 percent. The report goes from the monitor to the
    // historian and on to the target, and the target's answer returns the same way as the result
    // of consumeProgress, where true means abort.
    ProgressMonitorPtr holder(&h, 0, 100, 4);
    ProgressMonitor* pm = holder.getPm();
    ASSERT_NE(pm, nullptr);
    EXPECT_FALSE(pm->consumeProgress(1, log));
    target.abortOnPercent = true;
    EXPECT_TRUE(pm->consumeProgress(1, log));
    EXPECT_EQ(target.percents, (std::vector<uint32_t>{25, 50}));
    h.ProgressNote("HttpInfo", "x");
    // A note with a null value is dropped; the target's list below holds just the one with "x".
    h.ProgressNote("HttpInfo", nullptr);
    h.SendRate(10, 20);
    bool flag = false;
    h.HttpRedirect("http://a/", "http://b/", &flag);
    EXPECT_TRUE(flag);
    h.AuxEvent11("t", 1, &flag);  // not forwarded
    EXPECT_EQ(target.aux11, 0);
    EXPECT_EQ(target.notes,
              (std::vector<std::string>{"HttpInfo=x", "redirect http://a/ http://b/"}));
    EXPECT_EQ(target.rates, std::vector<std::string>{"send 10 20"});
}

TEST(EventHistorian, ThrowingHandlerCountsAsContinue) {
    RecordingEvent target;
    target.throwOnPercent = true;
    EventHistorian h;
    h.setWrappedEvent(&target);
    bool flag = false;
    // The exception must end inside the historian: nothing here catches it, and the flag has to
    // come back as "go on".
    h.PercentDone(3, &flag);
    EXPECT_FALSE(flag);
}

TEST(EventHistorian, DeadWrappedEventGetsNothing) {
    // The object is built in raw storage so that its bytes stay in place after the explicit
    // destructor call and the historian still has a mark to look at.
    alignas(RecordingEvent) unsigned char storage[sizeof(RecordingEvent)];
    RecordingEvent* target = new (storage) RecordingEvent();
    target->~RecordingEvent();  // the event mark is cleared
    EventHistorian h;
    h.setWrappedEvent(target);
    // Differs from having no wrapped event, where the abort answer is written to the flag. Here
    // the flag is left alone, which is why one call starts with true and the other with false.
    bool flag = true;
    h.PercentDone(3, &flag);
    EXPECT_TRUE(flag);  // left as the caller set it
    flag = false;
    h.AbortQuery(&flag);
    EXPECT_FALSE(flag);
}

TEST(AsyncProgressEvent, StoresPercentAndAnswersTheCancelFlag) {
    AsyncProgressEvent sink;
    EXPECT_TRUE(sink.isAsync());
    EXPECT_EQ(sink.getPercentDone(), 0u);
    bool flag = true;
    sink.PercentDone(42, &flag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(sink.getPercentDone(), 42u);
    sink.setAbortRequested();
    // After the cancel request the sink answers "abort" but goes on storing the percentage, so 43
    // replaces 42.
    sink.PercentDone(43, &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(sink.getPercentDone(), 43u);
    flag = false;
    sink.AbortQuery(&flag);
    EXPECT_TRUE(flag);
}

TEST(AsyncProgressEvent, RouterMayAbortButCannotUndoACancel) {
    struct Case {
        bool cancelled;
        bool routerAborts;
        bool routerThrows;
        bool answer;
    };
    // The answer is true if the task was cancelled or the router asks to abort, and a router that
    // throws counts as not asking. In the fourth row the router throws, yet the cancel still gives
    // true; in the last row the same exception gives false.
    const Case cases[] = {
        {false, false, false, false}, {false, true, false, true},  {true, false, false, true},
        {true, false, true, true},    {false, false, true, false},
    };
    for (const Case& c : cases) {
        AsyncProgressEvent sink;
        RecordingEvent* router = new RecordingEvent();
        router->abortOnPercent = c.routerAborts;
        router->abortOnQuery = c.routerAborts;
        router->throwOnPercent = c.routerThrows;
        router->throwOnQuery = c.routerThrows;
        // The sink takes over the router, so the loop has no delete; the pointer may be used as
        // long as the sink lives.
        ASSERT_TRUE(sink.setCallbackRouter(router));
        if (c.cancelled) {
            sink.setAbortRequested();
        }
        // Preset to the wrong answer, so the sink has to write the flag in each row.
        bool flag = !c.answer;
        sink.PercentDone(7, &flag);
        EXPECT_EQ(flag, c.answer);
        flag = !c.answer;
        sink.AbortQuery(&flag);
        EXPECT_EQ(flag, c.answer);
        // The router hears of both events in every row, also after a cancel, so the sink may not
        // return early once it knows the answer.
        EXPECT_EQ(router->percents, std::vector<uint32_t>{7});
        EXPECT_EQ(router->abortQueries, 1);
    }
}

TEST(AsyncProgressEvent, ForwardsEveryOtherEventToTheRouter) {
    AsyncProgressEvent sink;
    RecordingEvent* router = new RecordingEvent();
    sink.setCallbackRouter(router);
    sink.ProgressNote("n", "v");
    sink.ReceiveRate(1, 2);
    // Unlike the historian, the sink passes this event on, and a null flag does not prevent it.
    sink.AuxEvent11("t", 1, nullptr);
    bool flag = false;
    sink.HttpRedirect("x", "y", &flag);
    EXPECT_TRUE(flag);
    EXPECT_EQ(router->notes, (std::vector<std::string>{"n=v", "redirect x y"}));
    EXPECT_EQ(router->rates, std::vector<std::string>{"recv 1 2"});
    EXPECT_EQ(router->aux11, 1);
}

TEST(AsyncProgressEvent, SetCallbackRouterReplacesAndOwns) {
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        AsyncProgressEvent sink;
        WatchedRouter* first = new WatchedRouter(&firstDeleted);
        sink.setCallbackRouter(first);
        // Setting the router already in use must not delete it first, or the sink would keep a
        // pointer to a destroyed object.
        sink.setCallbackRouter(first);  // the same router: kept
        EXPECT_FALSE(firstDeleted);
        // The old router is deleted during this call, not when the sink goes away.
        sink.setCallbackRouter(new WatchedRouter(&secondDeleted));
        EXPECT_TRUE(firstDeleted);
        EXPECT_FALSE(secondDeleted);
    }
    EXPECT_TRUE(secondDeleted);  // the sink's destructor deletes its router
}

// A router that records the tasks reported as ended.
class TaskRecorder : public ProgressEvent {
public:
    // Keeps the bare pointer and takes no reference, so the recorded tasks are valid only while
    // someone else holds them.
    void TaskEnded(ClsBase* task) override { tasks.push_back(task); }
    std::vector<ClsBase*> tasks;
};

TEST(AsyncProgressEvent, TaskEndedForwardsOnlyLivePublicObjects) {
    AsyncProgressEvent sink;
    // Comes before the router is set on purpose; the null task with a router present is covered by
    // the table below.
    sink.TaskEnded(nullptr);  // no router yet: nothing happens
    TaskRecorder* router = new TaskRecorder();
    sink.setCallbackRouter(router);

    // A destroyed task (its mark cleared) is refused by the same mark test;
    // it is not exercised here because the sanitizer's type check rejects a
    // member call on a destroyed object.
    ClsBase* live = new ClsBase();
    struct Case {
        ClsBase* task;
        bool forwarded;
    };
    const Case cases[] = {{nullptr, false}, {live, true}};
    for (const Case& c : cases) {
        // Emptied for each case so that the size reflects one call alone.
        router->tasks.clear();
        sink.TaskEnded(c.task);
        EXPECT_EQ(router->tasks.size(), c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            EXPECT_EQ(router->tasks[0], c.task);
        }
    }
    // The object is given up through its reference count instead of a delete. The router still
    // lists its address, so the list must not be followed after this.
    live->decRefCountChecked();
}

}  // namespace
}  // namespace zavora
