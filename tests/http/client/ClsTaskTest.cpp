// The task object on the calling thread: status names, arguments, results,
// the refusals of Run and Cancel, and the call a pool worker makes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TaskTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "task/pool/zvThreadPool.h"
#include "support/RecordingLog.h"

using namespace zavora;
using zvtest::FnCaller;
using zvtest::loadedTask;
using zvtest::logText;

namespace {

// A public object that reports its destruction.
class Tracked : public ClsBase {
public:
    // The flag belongs to the test and must outlive the object. After the last release the object
    // can't be read, so the destructor's write is how a test learns that the deletion happened.
    explicit Tracked(bool* deleted) : m_deleted(deleted) {}
    ~Tracked() override { *m_deleted = true; }

private:
    bool* m_deleted;
};

// A router that records the task-completed events it receives.
class RecordingRouter : public ProgressEvent {
public:
    // Takes the address of the test's own pointer variable, so the test can check which task was
    // reported without touching the router again once it has been handed to setCallbackRouter.
    explicit RecordingRouter(ClsBase** seen) : m_seen(seen) {}
    void TaskEnded(ClsBase* task) override { *m_seen = task; }

private:
    ClsBase** m_seen;
};

// Pins the numbers 1 to 7 to their texts, since the tests below compare getStatusValue with bare
// numbers. Renumbering a status breaks both this table and those checks.
TEST(ClsTaskStatus, NamesAndLogNames) {
    struct Row {
        uint32_t status;
        const char* text;
        const char* logName;
    };
    const Row rows[] = {
        {1, "empty", "TASK_STATUS_EMPTY"},         {2, "loaded", "TASK_STATUS_LOADED"},
        {3, "queued", "TASK_STATUS_QUEUED"},       {4, "running", "TASK_STATUS_RUNNING"},
        {5, "canceled", "TASK_STATUS_CANCELED"},   {6, "aborted", "TASK_STATUS_ABORTED"},
        {7, "completed", "TASK_STATUS_COMPLETED"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(taskStatusText(r.status), r.text);
        zvtest::RecordingLog log;
        logTaskStatus("st", r.status, log);
        EXPECT_EQ(log.text(), std::string("data: st = ") + r.logName);
    }
    // 0 and 8 sit just outside the valid range 1 to 7. The text is then empty, while the log falls
    // back to the number itself, so 8 logs "data: st = 8". The largest value must log as
    // 4294967295, that is unsigned and not as -1.
    for (uint32_t outside : {0u, 8u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(taskStatusText(outside), "");
        zvtest::RecordingLog log;
        logTaskStatus("st", outside, log);
        EXPECT_EQ(log.text(), "data: st = " + std::to_string(outside));
    }
}

TEST(ClsTask, NewTaskState) {
    // The live count covers the whole process, so the test compares against a starting value
    // instead of assuming zero. Two creations must raise it by exactly 2, and the two releases at
    // the end must bring it back.
    int32_t liveBefore = ClsTask::liveTaskCount();
    ClsTask* a = ClsTask::createNew();
    ClsTask* b = ClsTask::createNew();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ClsTask::liveTaskCount(), liveBefore + 2);
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(a->getStatusValue(), 1);
    XString text;
    a->getStatusText(text);
    EXPECT_STREQ(text.getUtf8(), "empty");
    EXPECT_FALSE(a->isFinished());
    EXPECT_EQ(a->getPercentDone(), 0u);
    EXPECT_FALSE(a->GetResultBool());
    EXPECT_FALSE(a->getTaskSuccess());
    EXPECT_GE(a->getTaskId(), 0);
    EXPECT_NE(a->getTaskId(), b->getTaskId());
    ASSERT_NE(a->getProgressEvent(), nullptr);
    EXPECT_TRUE(a->getProgressEvent()->isAsync());
    // A new task starts with one reference, held by its creator, so this single release destroys
    // it. The live count checked below would stay high if anything else still held the task.
    a->decRefCountChecked();
    b->decRefCountChecked();
    EXPECT_EQ(ClsTask::liveTaskCount(), liveBefore);
}

TEST(ClsTask, SetTaskFunctionHoldsOneReferenceToTheCaller) {
    FnCaller* c1 = FnCaller::createNew([](FnCaller&, ClsTask*) { return true; });
    FnCaller* c2 = FnCaller::createNew([](FnCaller&, ClsTask*) { return true; });
    ClsTask* t = ClsTask::createNew();
    ASSERT_TRUE(c1 && c2 && t);

    // Each caller starts at count 1, the test's own reference, and a task holding it adds one,
    // giving 2.
    t->setTaskFunction(c1, &FnCaller::taskFunction);
    EXPECT_EQ(t->getStatusValue(), 2);
    EXPECT_EQ(c1->getRefCount(), 2);
    // Setting the same caller again must leave the count at 2. Taking a new reference without
    // giving back the old one would make it 3, and the caller would then outlive its task.
    t->setTaskFunction(c1, &FnCaller::taskFunction);  // the same caller again
    EXPECT_EQ(c1->getRefCount(), 2);
    t->setTaskFunction(c2, &FnCaller::taskFunction);
    EXPECT_EQ(c1->getRefCount(), 1);
    EXPECT_EQ(c2->getRefCount(), 2);
    // A null caller unloads the task even though a function is passed along: the status goes from
    // 2 back to 1 and c2 drops from 2 to 1.
    t->setTaskFunction(nullptr, &FnCaller::taskFunction);
    EXPECT_EQ(t->getStatusValue(), 1);
    XString text;
    t->getStatusText(text);
    EXPECT_STREQ(text.getUtf8(), "empty");
    EXPECT_EQ(c2->getRefCount(), 1);

    t->setTaskFunction(c1, &FnCaller::taskFunction);
    t->decRefCountChecked();  // the task's release gives the caller back
    EXPECT_EQ(c1->getRefCount(), 1);
    c1->decRefCountChecked();
    c2->decRefCountChecked();
}

TEST(ClsTask, StringArgumentsAndTypeMismatches) {
    ClsTask* t = ClsTask::createNew();
    ASSERT_NE(t, nullptr);
    // The space must come back as a space, not as an escape, and the two-byte UTF-8 sequences must
    // survive the round trip byte for byte.
    XString url("https://example.test/a b"), path("/tmp/\xC3\xA9t\xC3\xA9.bin");
    ASSERT_TRUE(t->pushStringArg(url));
    ASSERT_TRUE(t->pushStringArg(path));
    // Changing the source after the push shows that the task holds its own copy, so a caller may
    // reuse or free its string before the task runs.
    url.setFromUtf8("changed afterwards");

    XString out("stale");
    ASSERT_TRUE(t->getArgString(0, out));
    EXPECT_STREQ(out.getUtf8(), "https://example.test/a b");
    ASSERT_TRUE(t->getArgString(1, out));
    EXPECT_STREQ(out.getUtf8(), "/tmp/\xC3\xA9t\xC3\xA9.bin");
    // With two arguments the valid indexes are 0 and 1, so 2 is the first one past the end. A
    // failed read must also empty the output, or a caller that ignores the return value would go
    // on with the stale text.
    for (int32_t i : {-1, 2, 100}) {
        out.setFromUtf8("stale");
        EXPECT_FALSE(t->getArgString(i, out)) << i;
        EXPECT_STREQ(out.getUtf8(), "") << i;
    }
    // A string argument is none of the other types.
    DataBuffer bytes;
    // The buffer is filled first so that the size of 0 below proves the failed read cleared it.
    ASSERT_TRUE(bytes.append("xy", 2));
    EXPECT_FALSE(t->getArgBytes(0, bytes));
    EXPECT_EQ(bytes.getSize(), 0u);
    EXPECT_EQ(t->getArgInt(0), 0);
    EXPECT_FALSE(t->getArgBool(0));
    EXPECT_EQ(t->getArgObject(0), nullptr);
    EXPECT_EQ(t->getArgObject(5), nullptr);
    t->decRefCountChecked();
}

// Int, bool and bytes arguments: each is read back by its own type only, the
// bytes as a copy made when pushed (NUL and high bytes kept), an empty block
// as an empty block.
TEST(ClsTask, IntBoolAndBytesArguments) {
    ClsTask* t = ClsTask::createNew();
    ASSERT_NE(t, nullptr);
    DataBuffer data;
    // The length is passed explicitly because the data has a NUL in the middle. Measured as a C
    // string it would end after "a", which is also why the check below uses memcmp with length 3.
    ASSERT_TRUE(data.append("a\0\xff", 3));
    ASSERT_TRUE(t->pushIntArg(-443));
    ASSERT_TRUE(t->pushBoolArg(true));
    ASSERT_TRUE(t->pushBoolArg(false));
    ASSERT_TRUE(t->pushBytesArg(data));
    ASSERT_TRUE(t->pushIntArg(0));
    DataBuffer empty;
    ASSERT_TRUE(t->pushBytesArg(empty));
    data.clear();

    EXPECT_EQ(t->getArgInt(0), -443);
    EXPECT_TRUE(t->getArgBool(1));
    EXPECT_FALSE(t->getArgBool(2));
    DataBuffer out;
    ASSERT_TRUE(t->getArgBytes(3, out));
    ASSERT_EQ(out.getSize(), 3u);
    EXPECT_EQ(std::memcmp(out.getData(), "a\0\xff", 3), 0);
    EXPECT_EQ(t->getArgInt(4), 0);
    ASSERT_TRUE(t->getArgBytes(5, out));
    EXPECT_EQ(out.getSize(), 0u);

    // Each read of another type finds nothing: an int is not a bool, a bool
    // not an int, bytes not a string.
    EXPECT_FALSE(t->getArgBool(0));
    // Argument 1 is the bool true, so a conversion would give 1 here. The 0 shows that types are
    // matched and not converted, and that a mismatch looks the same as a stored 0, as in argument
    // 4.
    EXPECT_EQ(t->getArgInt(1), 0);
    XString text("stale");
    EXPECT_FALSE(t->getArgString(3, text));
    EXPECT_STREQ(text.getUtf8(), "");
    // The previous successful read left the buffer empty, so a byte is added to make the clearing
    // by the next, failing read visible.
    ASSERT_TRUE(out.append("z", 1));
    EXPECT_FALSE(t->getArgBytes(0, out));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(t->getArgObject(3), nullptr);
    EXPECT_FALSE(t->getArgBool(6));
    EXPECT_EQ(t->getArgInt(6), 0);
    t->decRefCountChecked();
}

// Every result kind, as a task function leaves it, read back as a bool.
TEST(ClsTask, GetResultBoolForEveryResultKind) {
    struct Row {
        const char* name;
        // Stores the result the way a task function would. Some rows capture the text and data
        // above by reference, so both must stay alive until the loop has finished.
        std::function<void(ClsTask*)> set;
        bool expected;
    };
    XString text("the text");
    DataBuffer data;
    ASSERT_TRUE(data.append("\x00\x01", 2));
    const Row rows[] = {
        {"nothing", [](ClsTask*) {}, false},
        {"int 5", [](ClsTask* t) { t->setResultInt(5); }, true},
        {"int -1", [](ClsTask* t) { t->setResultInt(-1); }, true},
        {"int 0", [](ClsTask* t) { t->setResultInt(0); }, false},
        {"bool true", [](ClsTask* t) { t->setResultBool(true); }, true},
        {"bool false", [](ClsTask* t) { t->setResultBool(false); }, false},
        {"string ok", [&](ClsTask* t) { t->setResultString(true, text); }, true},
        {"empty string ok",
         [](ClsTask* t) {
             // An empty string with a true flag still counts as success: for strings the flag
             // decides, not the content.
             XString empty;
             t->setResultString(true, empty);
         },
         true},
        {"string failed", [&](ClsTask* t) { t->setResultString(false, text); }, false},
        {"bytes ok", [&](ClsTask* t) { t->setResultBytes(true, data); }, true},
        // The bytes are kept, but they are not a success.
        {"bytes failed", [&](ClsTask* t) { t->setResultBytes(false, data); }, false},
        // A new object handed over by its producer; the task then owns it.
        {"object", [](ClsTask* t) { t->setResultObject(FnCaller::createNew(nullptr)); }, true},
        {"null object", [](ClsTask* t) { t->setResultObject(nullptr); }, false},
        {"bool after string",
         [&](ClsTask* t) {
             // The later result replaces the earlier one. If the successful string still counted,
             // the row would read true.
             t->setResultString(true, text);
             t->setResultBool(false);
         },
         false},
    };
    for (const Row& r : rows) {
        ClsTask* t = ClsTask::createNew();
        ASSERT_NE(t, nullptr);
        r.set(t);
        EXPECT_EQ(t->GetResultBool(), r.expected) << r.name;
        EXPECT_NE(logText(*t).find("GetResultBool:"), std::string::npos) << r.name;
        t->decRefCountChecked();
    }
}

TEST(ClsTask, ObjectResultTakesOverTheProducersReference) {
    bool deleted = false;
    Tracked* fresh = new Tracked(&deleted);  // count 1: the producer's
    ClsTask* t = ClsTask::createNew();
    ASSERT_NE(t, nullptr);
    t->setResultObject(fresh);
    // The count stays at 1 because the task takes over the producer's reference instead of adding
    // its own. The producer must therefore not release the object afterwards, and this test
    // doesn't.
    EXPECT_EQ(fresh->getRefCount(), 1);  // the holder's only
    EXPECT_TRUE(t->GetResultBool());
    t->decRefCountChecked();
    EXPECT_TRUE(deleted);

    // An object someone else also holds keeps that reference.
    bool sharedDeleted = false;
    Tracked* shared = new Tracked(&sharedDeleted);
    shared->incRefCount();  // count 2 before the hand-over
    t = ClsTask::createNew();
    ASSERT_NE(t, nullptr);
    t->setResultObject(shared);
    // With a count above 1 at the hand-over the task adds a reference of its own: 2 becomes 3, and
    // falls back to 2 when the task goes. Both earlier references are still owed, hence the two
    // releases below.
    EXPECT_EQ(shared->getRefCount(), 3);
    t->decRefCountChecked();
    EXPECT_EQ(shared->getRefCount(), 2);
    shared->decRefCountChecked();
    shared->decRefCountChecked();
    EXPECT_TRUE(sharedDeleted);
}

TEST(ClsTask, RunRefusedUnlessLoaded) {
    ClsTask* t = ClsTask::createNew();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->Run());
    std::string log = logText(*t);
    EXPECT_NE(log.find("  Run:"), std::string::npos) << log;
    EXPECT_NE(log.find("runTask:"), std::string::npos) << log;
    EXPECT_NE(log.find("initialTaskStatus: TASK_STATUS_EMPTY"), std::string::npos) << log;
    EXPECT_NE(log.find("A task can only be run when it is in the loaded state."), std::string::npos)
        << log;
    EXPECT_NE(log.find("taskState: empty"), std::string::npos) << log;
    EXPECT_EQ(t->getStatusValue(), 1);
    // Refused before the pool is looked at.
    EXPECT_FALSE(threadPoolExists());
    // This holds only if no pool exists in the process when the test starts, so it depends on what
    // ran earlier in the same process.
    EXPECT_EQ(threadPoolLiveThreads(), 0);

    // A cancel flag refuses a loaded task as well.
    FnCaller* c = FnCaller::createNew([](FnCaller&, ClsTask*) { return true; });
    t->setTaskFunction(c, &FnCaller::taskFunction);
    // The flag leaves the status at loaded, as the log check below shows, so Run has to test the
    // flag separately from the status.
    t->setCancelFlag();
    EXPECT_FALSE(t->Run());
    log = logText(*t);
    EXPECT_NE(log.find("initialTaskStatus: TASK_STATUS_LOADED"), std::string::npos) << log;
    EXPECT_NE(log.find("This task has already been canceled."), std::string::npos) << log;
    EXPECT_FALSE(threadPoolExists());
    EXPECT_EQ(c->calls.load(), 0);
    t->decRefCountChecked();
    c->decRefCountChecked();
}

TEST(ClsTask, CancelRefusedUnlessQueuedOrRunning) {
    FnCaller* c = FnCaller::createNew([](FnCaller&, ClsTask*) { return true; });
    ClsTask* t = ClsTask::createNew();
    ASSERT_TRUE(c && t);
    EXPECT_FALSE(t->Cancel());
    EXPECT_NE(logText(*t).find("currentTaskStatus: TASK_STATUS_EMPTY"), std::string::npos);
    t->setTaskFunction(c, &FnCaller::taskFunction);
    EXPECT_FALSE(t->Cancel());
    EXPECT_NE(logText(*t).find("currentTaskStatus: TASK_STATUS_LOADED"), std::string::npos);
    // A refused Cancel must leave no trace: the status, the cancel flag and the abort request are
    // all unchanged. A leftover flag would make a later Run of this loaded task fail.
    EXPECT_EQ(t->getStatusValue(), 2);
    EXPECT_FALSE(t->isCancelFlagSet());
    EXPECT_FALSE(t->getProgressEvent()->abortRequested());
    t->decRefCountChecked();
    c->decRefCountChecked();
}

// What a pool worker does, called here on the test's thread.
TEST(ClsTask, CallTaskFunctionRecordsTheOutcome) {
    uint32_t seenStatus = 0;
    // The lambda captures locals by reference. That works because callTaskFunction runs it on this
    // thread, before those locals go out of scope.
    FnCaller* c = FnCaller::createNew([&](FnCaller& self, ClsTask* t) {
        seenStatus = static_cast<uint32_t>(t->getStatusValue());
        // Starts as true so that the check below proves PercentDone writes false when no abort was
        // requested, rather than leaving the variable alone.
        bool abort = true;
        t->getProgressEvent()->PercentDone(42, &abort);
        EXPECT_FALSE(abort);
        self.getLog().clearLog();
        self.getLog().logError("The server refused the request.");
        self.setLastMethodOk(false);
        XString partial("partial");
        t->setResultString(false, partial);
        return true;
    });
    ClsTask* t = loadedTask(c);
    ASSERT_TRUE(c && t);
    ClsBase* seenByRouter = nullptr;
    t->setCallbackRouter(new RecordingRouter(&seenByRouter));
    zvtest::RecordingLog workerLog;
    // The "About to call task function..." line appears in this verbose log, while the second call
    // below uses a log with default settings and must leave it empty.
    workerLog.m_verboseLogging = true;

    EXPECT_TRUE(t->callTaskFunction(workerLog));
    EXPECT_EQ(seenStatus, 4u);
    EXPECT_EQ(t->getStatusValue(), 7);
    EXPECT_TRUE(t->isFinished());
    // The last reported percentage is kept. Completion doesn't raise it to 100.
    EXPECT_EQ(t->getPercentDone(), 42u);
    EXPECT_FALSE(t->getTaskSuccess());  // the caller's flag
    EXPECT_FALSE(t->GetResultBool());
    XString err;
    t->getCallerErrorText(err);
    EXPECT_NE(std::string(err.getUtf8()).find("The server refused the request."),
              std::string::npos);
    EXPECT_EQ(seenByRouter, t);
    EXPECT_EQ(workerLog.text(), "info: About to call task function...");
    // One reference is the test's and one belongs to the task, which keeps its caller after the
    // call has ended.
    EXPECT_EQ(c->getRefCount(), 2);  // the call's references are given back
    EXPECT_EQ(t->getRefCount(), 1);

    // A bool result decides the success flag, whatever the caller's flag says.
    FnCaller* c2 = FnCaller::createNew([](FnCaller& self, ClsTask* t2) {
        self.setLastMethodOk(false);
        t2->setResultBool(true);
        return false;
    });
    ClsTask* t2 = loadedTask(c2);
    zvtest::RecordingLog quiet;
    // A false return is passed on to the worker but doesn't change how the task ends: the status
    // is still 7, and success comes from the bool result.
    EXPECT_FALSE(t2->callTaskFunction(quiet));  // the task function's result
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(t2->getStatusValue(), 7);
    EXPECT_TRUE(t2->getTaskSuccess());
    EXPECT_TRUE(t2->GetResultBool());

    t->decRefCountChecked();
    t2->decRefCountChecked();
    c->decRefCountChecked();
    c2->decRefCountChecked();
}

TEST(ClsTask, CancelDuringTheCallEndsAborted) {
    bool cancelResult = false;
    uint32_t statusAfterCancel = 0;
    FnCaller* c = FnCaller::createNew([&](FnCaller&, ClsTask* t) {
        // Cancelling from inside the function gives a running task without a second thread. Cancel
        // returns at once and merely requests the abort; the status stays 4 until the function
        // returns and then becomes 6.
        cancelResult = t->Cancel();
        statusAfterCancel = static_cast<uint32_t>(t->getStatusValue());
        // The reverse of the previous test: it starts as false, so PercentDone itself must set it
        // to true.
        bool abort = false;
        t->getProgressEvent()->PercentDone(10, &abort);
        EXPECT_TRUE(abort);  // the method learns it must stop
        t->setResultBool(false);
        return true;
    });
    ClsTask* t = loadedTask(c);
    zvtest::RecordingLog log;
    EXPECT_TRUE(t->callTaskFunction(log));
    EXPECT_TRUE(cancelResult);
    EXPECT_EQ(statusAfterCancel, 4u);  // still running
    // Cancelling a running task works through its progress event, not through the cancel flag,
    // which is what stops a task before its function is called.
    EXPECT_FALSE(t->isCancelFlagSet());
    EXPECT_EQ(t->getStatusValue(), 6);
    XString text;
    t->getStatusText(text);
    EXPECT_STREQ(text.getUtf8(), "aborted");
    EXPECT_FALSE(t->Cancel());  // ended
    t->decRefCountChecked();
    c->decRefCountChecked();
}

TEST(ClsTask, CallTaskFunctionSkipsACancelledTask) {
    // Returns false so that the true expected from callTaskFunction can't have come from this
    // function. The call count of 0 confirms that it was skipped.
    FnCaller* c = FnCaller::createNew([](FnCaller&, ClsTask*) { return false; });
    ClsTask* t = loadedTask(c);
    t->setCancelFlag();
    zvtest::RecordingLog log;
    EXPECT_TRUE(t->callTaskFunction(log));
    EXPECT_EQ(c->calls.load(), 0);
    EXPECT_EQ(log.text(), "info: Task already canceled.");
    t->decRefCountChecked();
    c->decRefCountChecked();
}

// A call that cannot be made ends the task instead of leaving it queued.
TEST(ClsTask, CallWithoutAFunctionEndsAborted) {
    FnCaller* c = FnCaller::createNew(nullptr);
    ClsTask* t = ClsTask::createNew();
    // A caller without a function still counts as loaded, unlike a null caller, so the gap is
    // noticed when the call is made. The task then ends as 6 and counts as finished, so code
    // waiting on isFinished doesn't wait forever.
    t->setTaskFunction(c, nullptr);
    EXPECT_EQ(t->getStatusValue(), 2);
    zvtest::RecordingLog log;
    EXPECT_FALSE(t->callTaskFunction(log));
    EXPECT_EQ(log.text(), "error: Internal error -- missing caller object or async function.");
    EXPECT_EQ(t->getStatusValue(), 6);
    EXPECT_TRUE(t->isFinished());
    EXPECT_FALSE(t->getTaskSuccess());
    t->decRefCountChecked();
    c->decRefCountChecked();
}

}  // namespace
