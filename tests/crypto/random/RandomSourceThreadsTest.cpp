// The global random source used by many threads at once.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/os/Entropy.h"
#include "crypto/random/RandomSource.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/WaitUntil.h"

using namespace zavora;

namespace {

// How long a child may take to draw before it counts as hung. A child that
// hangs never ends, so the limit only has to outlast a slow one: a loaded
// machine (the suite beside builds and other suites) can leave a child
// unscheduled for many seconds.
constexpr int kChildLimitMs = 60000;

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

std::string childDraw() {
    DataBuffer out;
    if (!genRandomBytes(64, out)) {
        return "failed";
    }
    return zvtest::toHex(out.getData(), out.getSize());
}

// Forks while four threads draw without pause, so that the source's lock is
// often held by another thread at the moment of the fork: every child must
// draw (no inherited held lock) within its time limit, and no two children
// and no parent draw may share bytes.
//
// The drawing threads use no heap: the address sanitizer's allocator is not
// fork-safe in this toolchain (a child can inherit one of its locks held by
// a thread that was allocating), which would hang children for reasons
// outside the library. The C library's allocator takes its locks around
// fork(), so ordinary builds have no such limit.
TEST(RandomSourceThreadsTest, ForksWhileOtherThreadsDrawNeverHang) {
    constexpr size_t kKept = 2000;
    using Draw = std::array<uint8_t, 64>;
    std::atomic<bool> stop{false};
    std::vector<std::vector<Draw>> drawn(4, std::vector<Draw>(kKept));
    std::vector<size_t> kept(4, 0);
    std::vector<std::thread> drawers;
    for (int t = 0; t < 4; ++t) {
        drawers.emplace_back([t, &stop, &drawn, &kept] {
            Draw d;
            while (!stop.load()) {
                if (genRandomFill(64, d.data()) && kept[t] < kKept) {
                    drawn[t][kept[t]++] = d;
                }
            }
        });
    }
    std::set<std::string> children;
    int finished = 0;
    // Eight children alive at a time, so that their exits overlap.
    for (int i = 0; i < 200; i += 8) {
        std::vector<std::unique_ptr<zvtest::ChildProcess>> batch;
        for (int k = 0; k < 8; ++k) {
            batch.push_back(std::make_unique<zvtest::ChildProcess>(childDraw, kChildLimitMs));
        }
        for (auto& child : batch) {
            zvtest::ChildResult r = child->collect();
            if (r.finished && r.exitCode == 0 && r.output.size() == 128) {
                ++finished;
                children.insert(r.output);
            }
        }
    }
    stop.store(true);
    for (auto& th : drawers) {
        th.join();
    }
    EXPECT_EQ(finished, 200);
    EXPECT_EQ(children.size(), 200u);
    for (int t = 0; t < 4; ++t) {
        for (size_t i = 0; i < kept[t]; ++i) {
            EXPECT_EQ(children.count(zvtest::toHex(drawn[t][i].data(), 64)), 0u);
        }
    }
}

// A system entropy source that stalls its first caller until released, so
// that a test can fork while another thread is inside the random source.
std::atomic<int> g_stallState{0};  // 0 idle, 1 a caller is stalled, 2 released
long stallingEntropy(void* buf, size_t n) {
    int idle = 0;
    if (g_stallState.compare_exchange_strong(idle, 1)) {
        while (g_stallState.load() != 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto* p = static_cast<uint8_t*>(buf);
    static std::atomic<uint32_t> counter{1};
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(counter.fetch_add(1) * 2654435761u >> 24);
    }
    return static_cast<long>(n);
}

// The reseed holds the source's lock while it reads system entropy; a fork at
// that moment waits for the lock and the child can draw. (Without the fork
// handlers the child inherits the lock held by a thread it does not have and
// its first draw never returns.)
TEST(RandomSourceThreadsTest, ForkWhileAnotherThreadHoldsTheLock) {
    DataBuffer warm;
    ASSERT_TRUE(genRandomBytes(16, warm));
    os::setEntropySourceForTest(&stallingEntropy);
    g_stallState.store(0);
    std::thread holder([] {
        DataBuffer empty;
        (void)randomSourceReseed(empty);  // system entropy under the lock
    });
    while (g_stallState.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The holder is released once the fork waits for the source's lock (the
    // only section anyone holds meanwhile).
    static std::atomic<bool> forkWaits;
    forkWaits.store(false);
    ZavoraCritSec::setContentionHookForTest([](const ZavoraCritSec*) { forkWaits.store(true); });
    std::thread releaser([] {
        EXPECT_TRUE(zvtest::waitUntil([] { return forkWaits.load(); }));
        g_stallState.store(2);
    });
    zvtest::ChildResult r = zvtest::runInChild(childDraw, kChildLimitMs);
    holder.join();
    releaser.join();
    ZavoraCritSec::setContentionHookForTest(nullptr);
    os::setEntropySourceForTest(nullptr);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.output.size(), 128u) << r.output;
}

}  // namespace
