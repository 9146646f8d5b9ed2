// The recording logger's own lock: readers and path changes on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/log/zvLogger.h"
#include "core/text/StringBuffer.h"
#include "support/TempDir.h"

using namespace zavora;

// One thread writes 300 contexts into a shared log while a second keeps rendering that log and
// switching its debug path between a temporary file and the empty string, until the writer sets
// done. Once both threads are joined, the log is rendered a last time and its contexts are counted
// in the text.
TEST(ZvLoggerThreads, RenderAndChangeTheDebugPathWhileLogging) {
    zvtest::TempDir dir;
    std::string path = dir.file("debug.log");
    _zvLogger log;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            log.enterContext("Work", true);
            log.logInfo("step");
            log.logData("i", "value");
            log.leaveContext();
        }
        done = true;
    });
    std::thread other([&] {
        int n = 0;
        while (!done) {
            StringBuffer sb;
            log.getLogText(sb);
            // rfind from position 0 can match only at the very start, so a render taken in
            // mid-write must still open with the header.
            EXPECT_EQ(std::string(sb.getString()).rfind("ZavoraLog:\r\n", 0), 0u);
            log.setDebugLogPathUtf8((n++ % 2) == 0 ? path.c_str() : "");
        }
    });
    writer.join();
    other.join();
    StringBuffer sb;
    log.getLogText(sb);
    // 300 contexts of two entries each under the root, none lost or torn.
    std::string text = sb.getString();
    size_t count = 0;
    for (size_t pos = text.find("  --Work\r\n"); pos != std::string::npos;
         pos = text.find("  --Work\r\n", pos + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 300u);
}
