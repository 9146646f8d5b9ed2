// The thread pool's log file: line forms, local time stamps and the switch
// that turns it on and off.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "TaskTestUtil.h"
#include "task/pool/zvThreadPoolLogFile.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// The local time now in the log's form, made with the C library directly.
std::string localStampNow() {
    auto now = std::chrono::system_clock::now();
    // Seconds and milliseconds both come from the single reading in now. Two readings could fall
    // on either side of a second's end and give a stamp that is wrong by almost a second.
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    // Padding keeps the width fixed: 7 ms becomes ".007". With 19 characters for date and time the
    // stamp is 23 characters long, and comparing two stamps as text orders them by time.
    std::snprintf(out, sizeof(out), "%s.%03d", buf, static_cast<int>(ms.count()));
    return out;
}

class ThreadPoolLog : public zvtest::TempDirTest {
protected:
    // The log path belongs to the process, not to the fixture. A path left set would keep the log
    // on in the next test, and NothingWrittenWithoutAPath counts on starting with it off.
    void TearDown() override { threadPoolLogRelease(false); }
};

TEST_F(ThreadPoolLog, LineForms) {
    std::string path = tmp.file("pool.log");
    ASSERT_TRUE(setThreadPoolLogPath(path.c_str()));
    EXPECT_TRUE(threadPoolLogEnabled());
    std::string before = localStampNow();
    // The first argument picks the label: 0 gives "ThreadPool:", 3 gives "Thread 3:". An optional
    // third argument follows the text in parentheses.
    threadPoolLogLine(0, "---- Starting threadPool thread ----");
    threadPoolLogLine(3, "Calling task function...", "task 17");
    threadPoolLogLine(0, "Shutting down", "detail");
    threadPoolLogLine(12, "Exiting thread procedure.");
    threadPoolLogNameValue(4, "taskStatus", "completed");
    threadPoolLogNameInt(0, "numThreadsLeft", 11);
    threadPoolLogNameInt(0, "threadState", -1);
    // The sink's calls take no thread number, so its lines carry the "ThreadPool:" label. Errors,
    // infos and XML add a word of their own, a long value only its name.
    _zvThreadPoolLogFile sink;
    sink.logError("Failed to create semaphore.");
    sink.logInfo("Task already canceled.");
    sink.logXml("<x/>");
    sink.logDataLong("threadIndex", 7);
    sink.enterContext("ignored", true);  // other entries write nothing
    sink.leaveContext();
    std::string after = localStampNow();

    auto lines = zvtest::splitLines(zvtest::readFile(path));
    const std::vector<std::string> expected = {
        " ThreadPool: ---- Starting threadPool thread ----",
        " Thread 3: Calling task function... (task 17)",
        " ThreadPool: Shutting down (detail)",
        " Thread 12: Exiting thread procedure.",
        " Thread 4: taskStatus: completed",
        " ThreadPool: numThreadsLeft: 11",
        " ThreadPool: threadState: -1",
        " ThreadPool: Error: Failed to create semaphore.",
        " ThreadPool: Info: Task already canceled.",
        " ThreadPool: Xml: <x/>",
        " ThreadPool: threadIndex: 7",
    };
    // The loop below indexes expected by line number, so a different count has to end the test
    // here.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), 23u) << lines[i];
        std::string ts = lines[i].substr(0, 23);
        EXPECT_TRUE(zvtest::isPoolLogStamp(ts)) << lines[i];
        EXPECT_TRUE(zvtest::isPoolLogLine(lines[i])) << lines[i];
        // Local time, between the two readings of the C library's clock.
        EXPECT_LE(before, ts) << lines[i];
        EXPECT_LE(ts, after) << lines[i];
        EXPECT_EQ(lines[i].substr(23), expected[i]);
    }
}

TEST_F(ThreadPoolLog, NothingWrittenWithoutAPath) {
    std::string path = tmp.file("pool.log");
    threadPoolLogLine(0, "before any path");
    ASSERT_TRUE(setThreadPoolLogPath(path.c_str()));
    threadPoolLogLine(0, "one");
    ASSERT_TRUE(setThreadPoolLogPath(nullptr));
    EXPECT_FALSE(threadPoolLogEnabled());
    threadPoolLogLine(0, "two");
    // Setting the same path again must append. "one" was written before the log was switched off
    // and is still expected as the first line at the end.
    ASSERT_TRUE(setThreadPoolLogPath(path.c_str()));
    threadPoolLogLine(5, "three");
    ASSERT_TRUE(setThreadPoolLogPath(""));
    threadPoolLogLine(0, "four");
    threadPoolLogRelease(false);
    threadPoolLogLine(0, "five");

    auto lines = zvtest::splitLines(zvtest::readFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(23), " ThreadPool: one");
    EXPECT_EQ(lines[1].substr(23), " Thread 5: three");
}

TEST_F(ThreadPoolLog, UnwritablePathLosesTheLine) {
    // A folder cannot be opened for appending: the line is dropped quietly.
    ASSERT_TRUE(setThreadPoolLogPath(tmp.path().c_str()));
    threadPoolLogLine(0, "lost");
    std::string missing = tmp.file("no/such/folder/pool.log");
    // Setting a path succeeds even if it cannot be opened. The failure is met only when a line is
    // written, and threadPoolLogLine does not report it.
    ASSERT_TRUE(setThreadPoolLogPath(missing.c_str()));
    threadPoolLogLine(0, "lost too");
    EXPECT_EQ(zvtest::readFile(missing), "");
}

}  // namespace
