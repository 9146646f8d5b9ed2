// Folders created by several threads at once: a folder made by another
// thread between the look and the creation is not a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/FileHelpers.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

TEST(EnsureDirThreads, EightThreadsCreateTheSameFolders) {
    zvtest::TempDir tmp;
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string file = tmp.path() + "/r" + std::to_string(round) + "/a/b/c/d/e.dat";
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                StringBuffer scratch;
                LogNull log;
                if (!ensureFile(file.c_str(), scratch, &log)) {
                    ++failed;
                }
            });
        }
        for (std::thread& th : threads) {
            th.join();
        }
        ASSERT_EQ(failed.load(), 0) << round;
    }
}

}  // namespace
}  // namespace zavora
