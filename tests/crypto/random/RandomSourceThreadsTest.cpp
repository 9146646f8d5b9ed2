// The global random source used by many threads at once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "crypto/random/RandomSource.h"
#include "support/Hex.h"

using namespace zavora;

namespace {

TEST(RandomSourceThreadsTest, IdsAndBytesStayUniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::vector<std::vector<uint32_t>> ids(kThreads);
    std::vector<std::vector<std::string>> draws(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &ids, &draws] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(nextUniqueId());
                DataBuffer out;
                ASSERT_TRUE(genRandomBytes(16, out));
                draws[t].push_back(zvtest::toHex(out.getData(), out.getSize()));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    std::set<uint32_t> allIds;
    std::set<std::string> allDraws;
    for (int t = 0; t < kThreads; ++t) {
        allIds.insert(ids[t].begin(), ids[t].end());
        allDraws.insert(draws[t].begin(), draws[t].end());
        for (size_t i = 1; i < ids[t].size(); ++i) {
            EXPECT_GT(ids[t][i], ids[t][i - 1]);
        }
    }
    EXPECT_EQ(allIds.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(allIds.count(0), 0u);
    EXPECT_EQ(allDraws.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
