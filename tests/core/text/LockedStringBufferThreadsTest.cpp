#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/CritSecExitor.h"
#include "core/text/LockedStringBuffer.h"

namespace zavora {
namespace {

// Four threads append and trim concurrently; every line must come out whole.
TEST(LockedStringBufferThreads, ConcurrentAppendsStayWhole) {
    LockedStringBuffer lsb;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lsb, t] {
            std::string line = "thread" + std::to_string(t) + "\n";
            for (int i = 0; i < 500; ++i) {
                ASSERT_TRUE(lsb.append(line.c_str()));
                ASSERT_TRUE(lsb.append("tmp"));
                // Only this thread's "tmp" can be last while it holds no lock
                // across calls, so test and trim under the buffer's own lock.
                CritSecExitor guard(&lsb.lock());
                if (lsb.endsWith("tmp")) {
                    lsb.shorten(3);
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    CritSecExitor guard(&lsb.lock());
    StringBuffer& sb = lsb.buffer();
    std::string text(sb.getString(), sb.getSize());
    size_t lines = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos);
        // A "tmp" left by another thread may precede a line; strip those.
        while (line.rfind("tmp", 0) == 0) {
            line = line.substr(3);
        }
        EXPECT_EQ(line.rfind("thread", 0), 0u) << line;
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace zavora
