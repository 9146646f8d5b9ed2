// The response cache across threads: waiting for a locked entry path,
// giving up after 5 seconds, waiters released by the clean-up, and 8 threads
// writing and reading 20 shared entries through caches of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/Condition.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "http/cache/ClsCache.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Tells when a thread that marked itself as watched blocks in a condition's
// wait (the table's wait for a locked path), for as long as it lives.
thread_local bool t_watched = false;
std::atomic<bool> g_watchedWaits{false};

class WatchWaits {
public:
    WatchWaits() {
        g_watchedWaits.store(false);
        os::Condition::setBlockHookForTest([](const os::Condition*, os::Condition::BlockPoint p) {
            if (t_watched && p == os::Condition::BlockPoint::Waiting) {
                g_watchedWaits.store(true);
            }
        });
    }
    ~WatchWaits() { os::Condition::setBlockHookForTest(nullptr); }
    WatchWaits(const WatchWaits&) = delete;
    WatchWaits& operator=(const WatchWaits&) = delete;
    // Waits until the watched thread waits.
    bool waited() {
        return zvtest::waitUntil([] { return g_watchedWaits.load(); });
    }
};

TEST(ClsCacheThreads, SecondLockerGetsThePathAfterTheUnlock) {
    const char* path = "/cache-test/waits-for-unlock.dat";
    LogNull log;
    ASSERT_TRUE(ClsCache::lockCacheFile(path, log));
    std::atomic<bool> locked{false};
    std::atomic<int64_t> waitedMs{-1};
    WatchWaits watch;
    const auto start = Clock::now();
    std::thread second([&] {
        t_watched = true;
        zvtest::RecordingLog own;
        locked = ClsCache::lockCacheFile(path, own);
        waitedMs = msSince(start);
        EXPECT_TRUE(own.lines.empty()) << own.text();
    });
    EXPECT_TRUE(watch.waited()) << "the second locker never waited";
    EXPECT_FALSE(locked.load());
    // Another path is free meanwhile.
    EXPECT_TRUE(ClsCache::lockCacheFile("/cache-test/other.dat", log));
    EXPECT_TRUE(ClsCache::unlockCacheFile("/cache-test/other.dat", log));
    // The path stays held for 300 ms in all, so that the wait shows in the
    // second locker's time.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    EXPECT_FALSE(locked.load());
    ASSERT_TRUE(ClsCache::unlockCacheFile(path, log));
    const int64_t unlockedAt = msSince(start);
    second.join();
    EXPECT_TRUE(locked.load());
    EXPECT_GE(waitedMs.load(), 300);
    EXPECT_LT(waitedMs.load() - unlockedAt, 1000);
    // The second thread holds it now.
    zvtest::RecordingLog rec;
    EXPECT_TRUE(ClsCache::unlockCacheFile(path, rec));
    EXPECT_TRUE(ClsCache::lockCacheFile(path, rec));
    EXPECT_TRUE(ClsCache::unlockCacheFile(path, rec));
}

TEST(ClsCacheThreads, LockerGivesUpAfterFiveSeconds) {
    const char* path = "/cache-test/held.dat";
    LogNull log;
    ASSERT_TRUE(ClsCache::lockCacheFile(path, log));
    zvtest::RecordingLog rec;
    bool got = true;
    int64_t waited = 0;
    std::thread second([&] {
        const auto start = Clock::now();
        got = ClsCache::lockCacheFile(path, rec);
        waited = msSince(start);
    });
    second.join();
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 4990);
    EXPECT_LT(waited, 7000);
    EXPECT_EQ(rec.text(), "error: Cache file locked.\ndata: cacheFilePath = /cache-test/held.dat");
    EXPECT_TRUE(ClsCache::unlockCacheFile(path, log));
}

TEST(ClsCacheThreads, CleanUpReleasesAWaiter) {
    // The clean-up is process-wide and final, so it runs in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char* path = "/cache-test/finalized.dat";
            LogNull log;
            bool ok = ClsCache::lockCacheFile(path, log);
            zvtest::RecordingLog rec;
            bool got = true;
            int64_t waited = 0;
            WatchWaits watch;
            std::thread waiter([&] {
                t_watched = true;
                const auto start = Clock::now();
                got = ClsCache::lockCacheFile(path, rec);
                waited = msSince(start);
            });
            ok = watch.waited() && ok;
            ClsCache::finalizeCacheLocks();
            waiter.join();
            ok = ok && !got && waited < 3000 && !rec.lines.empty() &&
                 rec.lines[0] == "error: Cannot lock cache file -- already finalized.";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The data of an entry version: a first line naming entry, writer and
// sequence number, then bytes that follow from them, of a length that
// follows from them too.
std::string entryData(int entry, int writer, int seq) {
    std::string head =
        std::to_string(entry) + " " + std::to_string(writer) + " " + std::to_string(seq) + "\n";
    const size_t n = 500 + static_cast<size_t>((entry * 7919 + writer * 104729 + seq * 31) % 20000);
    std::string data = head;
    uint32_t x = static_cast<uint32_t>(entry * 1000003 + writer * 7 + seq * 65537) | 1u;
    while (data.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data += static_cast<char>(x);
    }
    return data;
}

std::string etagOf(int writer, int seq) {
    return "\"w" + std::to_string(writer) + "-s" + std::to_string(seq) + "\"";
}

TEST(ClsCacheThreads, EightThreadsShareTwentyEntries) {
    zvtest::TempDir tmp;
    constexpr int kThreads = 8;
    constexpr int kEntries = 20;
    constexpr int kRounds = 60;
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own cache on the shared roots, so the
            // table of locked paths is what keeps the files whole.
            ClsCache* cache = ClsCache::createNew();
            XString r1((tmp.path() + "/a").c_str());
            XString r2((tmp.path() + "/b").c_str());
            LogNull log;
            if (cache == nullptr || !cache->AddRoot(r1) || !cache->AddRoot(r2)) {
                ++failures;
                return;
            }
            cache->setLevels(2);
            for (int round = 0; round < kRounds; ++round) {
                const int entry = (round * 7 + t * 3) % kEntries;
                const std::string url = "https://example.com/entry/" + std::to_string(entry);
                if ((round + t) % 3 == 0) {
                    XString u(url.c_str());
                    const std::string e = etagOf(t, round);
                    XString etag(e.c_str());
                    const std::string data = entryData(entry, t, round);
                    DataBuffer db;
                    ZavoraSysTime expire;
                    expire.getCurrentGmt();
                    if (!db.append(data.data(), static_cast<uint32_t>(data.size())) ||
                        !cache->saveToCache(u, expire, etag, db, log)) {
                        ++failures;
                    }
                    continue;
                }
                DataBuffer out;
                if (!cache->fetchFromCache(url.c_str(), out, log)) {
                    continue;  // not written yet
                }
                ++reads;
                const std::string got(reinterpret_cast<const char*>(out.getData()), out.getSize());
                int e = -1, w = -1, s = -1;
                StringBuffer etag;
                if (std::sscanf(got.c_str(), "%d %d %d", &e, &w, &s) != 3 || e != entry ||
                    got != entryData(e, w, s) || !cache->getLastEtag(etag) ||
                    std::string(etag.getString()) != etagOf(w, s)) {
                    ++torn;
                }
            }
            cache->decRefCountChecked();
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zavora
